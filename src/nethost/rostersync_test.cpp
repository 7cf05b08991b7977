/*
 * Exercises the codecs, the held-seed map and the frame limit as plain functions, with no stream
 * or peer. Small helpers build wire bytes by hand, so the layout is compared with something other
 * than the encoder's own output. Valid messages go to bytes and back, and damaged ones must be
 * refused whole. Each test makes its own data, so they can run in any order.
 */
#include "nethost/rostersync.h"

#include <gtest/gtest.h>

#include <limits>

namespace qor::seedproofx {
namespace {

// The machine id of 64 'm' letters is not hex, yet it round-trips: the codec asks of a text only
// that it is UTF-8.
RosterEntry member(std::string label, std::optional<Json> address) {
  return RosterEntry{std::string(64, 'a'), "home", std::move(label), std::string(64, 'm'),
                     std::move(address), "1700000000", 3};
}

// Uses shifts rather than put_u32_be, so a wrong byte order in the shared helper would show up.
// 258 gives 00 00 01 02.
Bytes u32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes lp(std::string_view s) {
  return cat({u32(static_cast<uint32_t>(s.size())), Bytes(s.begin(), s.end())});
}

TEST(ByteCursorTest, ReadsAreBoundedByTheBodyAndFailWithoutMoving) {
  // Eleven bytes: a whole string, then a length with nothing behind it. After "abc" the cursor is
  // at 7, and the oversized take leaves it there. read_bytes then uses up the last four bytes as
  // its length before it fails, which is why the cursor ends at 11.
  const Bytes body = cat({u32(3), Bytes{'a', 'b', 'c'}, u32(0xFFFFFFFF)});
  ByteCursor c(body);
  EXPECT_EQ(c.read_string(), "abc");
  EXPECT_FALSE(c.take(std::numeric_limits<size_t>::max()));  // position + n would overflow
  EXPECT_FALSE(c.read_bytes());                              // a length past the end
  EXPECT_FALSE(c.read_u64());                                // only 0 bytes left after the u32
  EXPECT_TRUE(c.at_end());

  const Bytes bad = cat({u32(1), Bytes{0xFF}});
  EXPECT_FALSE(ByteCursor(bad).read_string());
}

TEST(RosterMsgTest, RoundTripsEveryFieldAndAnAbsentAddressAsEmpty) {
  std::vector<RosterEntry> members{member("with", Json::parse(R"({"id":"ab","addrs":[]})")),
                                   member("without", std::nullopt)};
  std::vector<Tombstone> tombstones{{std::string(64, 'b'), "home", "1700000001"}};
  Bytes body = RosterMsg::encode(members, tombstones);
  auto got = RosterMsg::decode(body);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->members, members);
  EXPECT_EQ(got->tombstones, tombstones);

  // Field order on the wire is the table's, not the JSON record's: the first member starts
  // pubkey, subnet, label, machine_id, then its address text.
  Bytes head = cat({u32(2), lp(std::string(64, 'a')), lp("home"), lp("with"),
                    lp(std::string(64, 'm')), lp(R"({"id":"ab","addrs":[]})")});
  ASSERT_GE(body.size(), head.size());
  EXPECT_EQ(Bytes(body.begin(), body.begin() + static_cast<ptrdiff_t>(head.size())), head);

  // Two counts of zero, four bytes each.
  EXPECT_EQ(RosterMsg::encode({}, {}), Bytes(8, 0));
}

TEST(RosterMsgTest, RefusesWholeMessages) {
  const std::string key(64, 'a');
  // The eight zero bytes are the lease epoch and the last u32 is the tombstone count.
  auto one_member = [&](std::string address) {
    return cat({u32(1), lp(key), lp("home"), lp("l"), lp("m"), lp(address), lp("1"),
                Bytes(8, 0), u32(0)});
  };
  // The same builder must first give a body that decodes, or the refusals below would prove
  // nothing about the part that was damaged.
  auto empty_address = RosterMsg::decode(one_member(""));
  ASSERT_TRUE(empty_address);
  ASSERT_EQ(empty_address->members.size(), 1u);
  EXPECT_FALSE(empty_address->members[0].address);

  Bytes trailing = RosterMsg::encode({member("x", std::nullopt)}, {});
  Bytes cut = one_member("");
  // The last four bytes are the tombstone count, so cutting six also takes two from the lease
  // epoch and leaves six of its eight.
  cut.resize(cut.size() - 6);
  trailing.push_back(0);
  struct Case {
    const char* what;
    Bytes body;
  };
  const Case refused[] = {
      {"address that is not JSON", one_member("{not json")},
      {"address with two values", one_member("1 2")},
      {"one trailing byte", trailing},
      {"member count 4294967295 and no members", cat({u32(0xFFFFFFFF), u32(0)})},
      {"tombstone count without tombstones", cat({u32(0), u32(1)})},
      {"label that is not UTF-8",
       cat({u32(1), lp(key), lp("home"), u32(1), Bytes{0xC0}, lp("m"), lp(""), lp("1"),
            Bytes(8, 0), u32(0)})},
      {"cut inside lease_epoch", cut},
      {"empty body", {}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(RosterMsg::decode(c.body));
  }
}

TEST(SeedUpdateMsgTest, RoundTripsAndRefusesBadNamesAndTrailingBytes) {
  // The second update has an empty seed and epoch 0: the codec sets no minimum for either.
  std::vector<SeedUpdate> updates{{"home", Bytes(20, 7), 7}, {"work", {}, 0}};
  EXPECT_EQ(SeedUpdateMsg::decode(SeedUpdateMsg::encode(updates)), updates);
  // No updates is a 4-byte body of zeros, which decodes to no updates.
  EXPECT_EQ(SeedUpdateMsg::encode({}), Bytes(4, 0));
  EXPECT_EQ(SeedUpdateMsg::decode(Bytes(4, 0)), std::vector<SeedUpdate>{});

  Bytes trailing = SeedUpdateMsg::encode(updates);
  trailing.push_back(0);
  // ED A0 begins an encoded surrogate, which UTF-8 forbids. Its length of 2 is right, so the text
  // check is what refuses it.
  const Bytes not_utf8 = cat({u32(1), u32(2), Bytes{0xED, 0xA0}, lp("s"), Bytes(8, 0)});
  for (const Bytes& body : {trailing, not_utf8, cat({u32(0xFFFFFFFF)}), Bytes{0, 0, 0}}) {
    EXPECT_FALSE(SeedUpdateMsg::decode(body));
  }
}

TEST(HeldSeedsTest, LaterEntryWinsAndUpdatesCarryTheCurrentSeedOnly) {
  // The previous seed of the second "home" entry, 9 at epoch 6, must not turn up in the updates
  // below.
  std::vector<MeshSeed> list{{"home", Bytes{1}, 1, std::nullopt},
                             {"home", Bytes{2}, 7, std::pair{Bytes{9}, uint64_t{6}}},
                             {"work", Bytes{3}, 2, std::nullopt}};
  HeldSeeds held = held_seeds(list);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held.at("home"), list[1]);

  // The map would list home before work, so this result shows that the order asked for is kept.
  EXPECT_EQ(seed_updates_for({"work", "gone", "home"}, held),
            (std::vector<SeedUpdate>{{"work", Bytes{3}, 2}, {"home", Bytes{2}, 7}}));
  EXPECT_TRUE(seed_updates_for({}, held).empty());
}

TEST(FrameLengthTest, ZeroAndAboveTheLimitAreRefused) {
  EXPECT_FALSE(frame_length_ok(0, SEEDPROOF_MSG_MAX));
  EXPECT_TRUE(frame_length_ok(1, SEEDPROOF_MSG_MAX));
  EXPECT_TRUE(frame_length_ok(65536, SEEDPROOF_MSG_MAX));
  EXPECT_FALSE(frame_length_ok(65537, SEEDPROOF_MSG_MAX));
}

}  // namespace
}  // namespace qor::seedproofx
