/*
 * Checks the pairing messages at three levels: bodies as plain byte vectors, the length-prefixed
 * frames that carry them, and one frame sent over a QUIC connection on loopback. Body tests encode
 * a message and decode it again, or write malformed bytes by hand with bin::Writer. Frame tests
 * run read_frame and write_frame against FakeRecv and FakeSend, in-memory stream halves that
 * record what they were asked to do and can fail on demand. PairFrameTest owns the runtime that
 * drives those coroutines, so its tests read as synchronous code. Many expectations compare whole
 * error texts, so rewording an error breaks tests here.
 */
#include "net/pairing/wire.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "net/endpoint.h"
#include "net/pairing/bin.h"
#include "net/pairing/wire_io.h"
#include "net/runtime.h"

namespace qor::wire {
namespace {

// A body that decodes when it should not gives "decoded Announce" or the like, which can match no
// expected error, so the failed comparison names the message that slipped through.
std::string decode_error(const Bytes& body) {
  auto m = PairMsg::decode(body);
  if (m) return "decoded " + std::string(m->name());
  return m.error().display();
}

Bytes body_of(std::initializer_list<uint8_t> head) { return Bytes(head); }

// A Seed body up to and including its epoch.
Bytes seed_head() {
  // Tag 7 is Seed. The head is 29 bytes: the tag, 20 seed bytes holding 0 to 19, and the epoch 9
  // as eight bytes. Tests append member and tombstone lists to it, or cut it short.
  Bytes b{7};
  bin::Writer w(b);
  for (uint8_t i = 0; i < 20; ++i) w.u8(i);
  w.u64(9);
  return b;
}

// The second value stays empty because it is not sent: a decoded entry comes back with an empty
// subnet, and the round-trip comparison would fail with anything else here.
roster::RosterEntry member(std::string key, std::optional<Json> address) {
  return {std::move(key), "", "laptop", "m-1", std::move(address), "1700000000", 3};
}

// ---------------------------------------------------------------------------------------------
// Bodies.

TEST(PairWireTest, EveryMessageRoundTripsAndNamesItself) {
  Tag tag{};
  for (size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<uint8_t>(i * 7);
  Seed seed{};
  seed[0] = 0xaa;
  seed[19] = 0x55;
  // The three members cover the three states of an address: a JSON object, none, and a JSON null
  // that is present. The last two must not collapse into each other.
  const std::vector<roster::RosterEntry> members = {
      member("k1", Json::parse(R"({"id":"ab","addrs":[{"Ip":"127.0.0.1:1"}]})")),
      member("k2", std::nullopt), member("k3", Json(nullptr))};
  const std::vector<roster::Tombstone> tombstones = {{"k9", "", "1699999999"}};

  struct Case {
    Bytes body;
    PairMsg expected;
    std::string_view name;
  };
  const Case cases[] = {
      {encode_abort(2, 77), {PairMsg::Abort{2, 77}}, "Abort"},
      {encode_hello("home", 56666666, std::nullopt), {PairMsg::Hello{"home", 56666666, {}}},
       "Hello"},
      {encode_hello("hé", 1, Intro{"desk", "m-2"}), {PairMsg::Hello{"hé", 1, Intro{"desk", "m-2"}}},
       "Hello"},
      {encode_announce(5), {PairMsg::Announce{5}}, "Announce"},
      {encode_spake1(Bytes(33, 0x41)), {PairMsg::Spake1{Bytes(33, 0x41)}}, "Spake1"},
      {encode_spake2(Bytes(33, 0x42), tag), {PairMsg::Spake2{Bytes(33, 0x42), tag}}, "Spake2"},
      {encode_confirm(tag), {PairMsg::Confirm{tag}}, "Confirm"},
      {encode_done(true), {PairMsg::Done{true}}, "Done"},
      {encode_done(false), {PairMsg::Done{false}}, "Done"},
      {encode_seed(seed, 4, members, tombstones),
       {PairMsg::Seed{seed, 4, members, tombstones}}, "Seed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first byte of a body is the index of its alternative in the PairMsg variant, Abort being
    // 0 and Seed 7. Reordering the alternatives would therefore change the wire format.
    EXPECT_EQ(c.body[0], c.expected.body.index());
    auto m = PairMsg::decode(c.body);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(*m, c.expected);
    EXPECT_EQ(m->name(), c.name);
    // Trailing bytes after the last field are ignored, whatever the message.
    Bytes longer = c.body;
    // Hello and Seed are left out because their tails are optional. A byte after a Hello's step is
    // taken as the start of an intro, so an extra 0xff there would be an error and not padding.
    if (c.name != "Hello" && c.name != "Seed") {
      longer.push_back(0xff);
      auto again = PairMsg::decode(longer);
      ASSERT_TRUE(again) << again.error().display();
      EXPECT_EQ(*again, c.expected);
    }
  }
}

TEST(PairWireTest, ExactLayoutOfHelloAndSeed) {
  // Hello: tag, lp(subnet), step, lp(label), lp(machine id).
  EXPECT_EQ(encode_hello("ab", 0x0102, Intro{"L", ""}),
            (Bytes{1, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 1, 'L', 0, 0, 0, 0}));
  // Empty lists still write both zero counts.
  Bytes expected = seed_head();
  // Two 32-bit zeros, the member count and then the tombstone count.
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 0});
  Seed seed{};
  for (uint8_t i = 0; i < 20; ++i) seed[i] = i;
  EXPECT_EQ(encode_seed(seed, 9, {}, {}), expected);
  // A member address is its compact JSON text; no address is an empty byte string.
  Bytes one = encode_seed(seed, 9, std::vector{member("k", Json::parse(R"({"a": [1, 2]})"))}, {});
  const std::string text(one.begin(), one.end());
  // The compact text {"a":[1,2]} is 11 bytes long, hence the length 0x0b before it; the spaces of
  // the parsed input are gone. The explicit size of 15 (4 + 11) is needed because the literal
  // starts with NUL bytes, which would otherwise end the string at once.
  EXPECT_NE(text.find(std::string("\0\0\0\x0b{\"a\":[1,2]}", 15)), std::string::npos);
}

TEST(PairWireTest, DecodeRefusals) {
  Bytes hello_intro_cut = encode_hello("home", 3, std::nullopt);
  hello_intro_cut.push_back(0);  // one byte of an intro: its label's length is cut short

  // Tag 3 is Spake1, whose single field gets a length one above 65536.
  Bytes long_field{3};
  bin::Writer(long_field).u32(65537);
  long_field.resize(long_field.size() + 70000);  // the bytes are there: the length is refused

  Bytes bad_utf8_subnet{1, 0, 0, 0, 1, 0xff};
  bin::Writer(bad_utf8_subnet).u64(1);
  Bytes bad_intro_label = encode_hello("home", 3, Intro{"x", "y"});
  // The index skips the subnet's length (4), "home" (4), the tag (1), the step (8) and the label's
  // length (4), so byte 21 is the "x". A longer subnet name would move it.
  bad_intro_label[4 + 4 + 1 + 8 + 4] = 0xc0;  // label "x" -> lone lead byte
  Bytes bad_intro_machine = encode_hello("home", 3, Intro{"x", "y"});
  // The machine id is the last field, so its only character, "y", is the last byte. 0x80 is a
  // continuation byte with no lead byte before it.
  bad_intro_machine.back() = 0x80;

  Seed seed{};
  auto seed_with_members = [&](std::vector<roster::RosterEntry> ms) {
    return encode_seed(seed, 1, ms, {});
  };
  Bytes members_only = seed_with_members({member("k", std::nullopt)});
  // With no tombstones the body ends in their four-byte zero count. A Seed may stop right after
  // its epoch, but once members are present the tombstone count is required.
  members_only.resize(members_only.size() - 4);  // the tombstone count is missing

  Bytes huge_count = seed_head();
  // The count promises 4294967295 members and no byte follows. The decoder has to fail on the
  // first missing field, so it must not size anything by the count alone.
  bin::Writer(huge_count).u32(std::numeric_limits<uint32_t>::max());

  Bytes not_json = seed_head();
  {
    // A member is written as key, label, machine id, address, last-seen stamp and a 64-bit number.
    // Only the address is wrong here, so the refusal can come from nothing else.
    bin::Writer w(not_json);
    w.u32(1);
    w.lp("k");
    w.lp("l");
    w.lp("m");
    w.lp("{nope");
    w.lp("1");
    w.u64(1);
    w.u32(0);
  }
  // Exactly one text is bad per call, so each refusal must name that field. The last-seen stamp is
  // handled apart from the other three because the address, empty here, lies between them on the
  // wire.
  auto member_field_bad = [&](size_t field) {  // field 0..3 of the texts gets a bad byte
    Bytes b = seed_head();
    bin::Writer w(b);
    w.u32(1);
    const std::string_view texts[] = {"k", "l", "m"};
    for (size_t i = 0; i < 3; ++i) {
      if (i == field) {
        w.lp(Bytes{0xfe});
      } else {
        w.lp(texts[i]);
      }
    }
    w.lp("");
    if (field == 3) {
      w.lp(Bytes{0xfe});
    } else {
      w.lp("1");
    }
    w.u64(1);
    w.u32(0);
    return b;
  };
  auto tombstone_bad = [&](bool stamp) {
    Bytes b = seed_head();
    bin::Writer w(b);
    // No members, then one tombstone, which is a key followed by a stamp. With a bad key the stamp
    // is valid, and the other way round.
    w.u32(0);
    w.u32(1);
    if (stamp) {
      w.lp("k");
      w.lp(Bytes{0xfe});
    } else {
      w.lp(Bytes{0xfe});
      w.lp("1");
    }
    return b;
  };

  Bytes spake2_short = encode_spake2(Bytes(33), Tag{});
  // Drops the last byte of the tag, leaving the 33-byte field before it whole.
  spake2_short.pop_back();
  Bytes seed_short = seed_head();
  // Leaves seven of the epoch's eight bytes.
  seed_short.pop_back();

  const std::string P = "pairing wire protocol error: ";
  struct Case {
    const char* what;
    Bytes body;
    std::string error;
  };
  const Case cases[] = {
      {"empty body", {}, P + "frame truncated"},
      {"announce without epoch", body_of({2}), P + "frame truncated"},
      {"tag 8", body_of({8}), P + "unknown frame tag 8"},
      {"tag 255", body_of({255}), P + "unknown frame tag 255"},
      {"abort cut", body_of({0, 1, 0, 0}), P + "frame truncated"},
      {"hello with one extra byte", hello_intro_cut, P + "frame truncated"},
      {"field length 65537", long_field, P + "field length out of range"},
      {"spake2 tag short", spake2_short, P + "frame truncated"},
      {"seed epoch short", seed_short, P + "frame truncated"},
      {"subnet not utf-8", bad_utf8_subnet, P + "subnet name not utf-8"},
      {"intro label not utf-8", bad_intro_label, P + "intro label not utf-8"},
      {"intro machine id not utf-8", bad_intro_machine, P + "intro machine id not utf-8"},
      {"roster pubkey", member_field_bad(0), P + "roster pubkey not utf-8"},
      {"roster label", member_field_bad(1), P + "roster label not utf-8"},
      {"roster machine_id", member_field_bad(2), P + "roster machine_id not utf-8"},
      {"roster last_seen", member_field_bad(3), P + "roster last_seen not utf-8"},
      {"tombstone pubkey", tombstone_bad(false), P + "tombstone pubkey not utf-8"},
      {"tombstone stamp", tombstone_bad(true), P + "tombstone stamp not utf-8"},
      {"address not json", not_json, P + "roster address not json"},
      {"roster ends after members", members_only, P + "frame truncated"},
      {"member count 2^32-1", huge_count, P + "frame truncated"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_error(c.body), c.error) << c.what;
  }
}

TEST(PairWireTest, DoneReadsAnyNonZeroByteAsTrue) {
  for (uint8_t b : {1, 2, 0x80, 0xff}) {
    auto m = PairMsg::decode(Bytes{6, b});
    ASSERT_TRUE(m);
    // The cast makes a failure print the byte as a number and not as a character.
    EXPECT_TRUE(m->get_if<PairMsg::Done>()->ok) << int(b);
  }
  EXPECT_FALSE(PairMsg::decode(Bytes{6, 0})->get_if<PairMsg::Done>()->ok);
}

TEST(PairWireTest, SeedEndingAtEpochHasEmptyLists) {
  auto m = PairMsg::decode(seed_head());
  ASSERT_TRUE(m) << m.error().display();
  const auto* s = m->get_if<PairMsg::Seed>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->epoch, 9u);
  EXPECT_EQ(s->seed[19], 19);
  EXPECT_TRUE(s->members.empty());
  EXPECT_TRUE(s->tombstones.empty());
}

TEST(PairWireTest, MemberAddressNullIsPresentAndMissingIsAbsent) {
  Seed seed{};
  // A null address travels as the JSON text "null", while a missing one is an empty byte string,
  // and this is how the decoder tells them apart.
  auto m = PairMsg::decode(encode_seed(
      seed, 1, std::vector{member("a", Json(nullptr)), member("b", std::nullopt)}, {}));
  ASSERT_TRUE(m);
  const auto& members = m->get_if<PairMsg::Seed>()->members;
  ASSERT_EQ(members.size(), 2u);
  ASSERT_TRUE(members[0].address.has_value());
  EXPECT_TRUE(members[0].address->is_null());
  EXPECT_FALSE(members[1].address.has_value());
  // The subnet is not on the wire: the receiver fills it in.
  EXPECT_EQ(members[0].subnet, "");
}

TEST(PairWireTest, DeeplyNestedPeerAddressIsRefusedNotRecursedInto) {
  Bytes b = seed_head();
  bin::Writer w(b);
  w.u32(1);
  w.lp("k");
  w.lp("l");
  w.lp("m");
  // The text is 40000 bytes, short enough to pass the field length check, so it is the nesting
  // that gets it refused. A parser that recursed once per bracket could exhaust the stack on 20000
  // levels.
  w.lp(std::string(20000, '[') + std::string(20000, ']'));
  w.lp("1");
  w.u64(1);
  w.u32(0);
  EXPECT_EQ(decode_error(b), "pairing wire protocol error: roster address not json");
}

// ---------------------------------------------------------------------------------------------
// Ceremony helpers and error texts.

TEST(PairWireTest, AbortReasonsAsTheJoinerReadsThem) {
  struct Case {
    uint8_t reason;
    uint64_t value;
    PairError error;
    std::string text;
  };
  const std::string confirm = "key confirmation failed — pairing aborted";
  // The value appears only in the text for reason 2, as the seconds to wait, and the subnet name
  // only in that for reason 4. Reasons outside 1 to 6, here 0, 7 and 255, become protocol errors
  // that quote the number.
  const Case cases[] = {
      {1, 0, PairError::refused(ratelimit::PairRefusal::busy()),
       "pairing refused: a pairing ceremony is already active for this subnet"},
      {2, 42, PairError::refused(ratelimit::PairRefusal::rate_limited(42)),
       "pairing refused: pairing rate-limited — retry in 42s"},
      {3, 0, PairError::totp_window(), "pairing rejected: TOTP step outside the ±1 window"},
      {4, 0, PairError::unknown_subnet("home"), "pairing rejected: unknown subnet home"},
      {5, 0, PairError::responder_failed(),
       "responder could not complete the pairing (a failure on its side, not a wrong code)"},
      {6, 0, PairError::from_spake(spake::SpakeError::confirmation_failed()), confirm},
      {0, 0, PairError::protocol("unknown abort reason 0"),
       "pairing wire protocol error: unknown abort reason 0"},
      {7, 1, PairError::protocol("unknown abort reason 7"),
       "pairing wire protocol error: unknown abort reason 7"},
      {255, 1, PairError::protocol("unknown abort reason 255"),
       "pairing wire protocol error: unknown abort reason 255"},
  };
  for (const Case& c : cases) {
    const PairError e = abort_error(c.reason, c.value, "home");
    EXPECT_EQ(e, c.error) << int(c.reason);
    EXPECT_EQ(e.display(), c.text) << int(c.reason);
  }
}

TEST(PairWireTest, OtherErrorTexts) {
  EXPECT_EQ(PairError::io("read len: eof").display(), "pairing wire io: read len: eof");
  EXPECT_EQ(PairError::from_spake(spake::SpakeError::handshake("bad side")).display(),
            "SPAKE2 handshake failed: bad side");
  auto seed = PairMsg::decode(seed_head());
  ASSERT_TRUE(seed);
  // The first argument is the message the caller was waiting for, the second the one that came;
  // its name is taken from the message itself.
  EXPECT_EQ(expected_error("Announce", *seed).display(),
            "pairing wire protocol error: expected Announce, got Seed");
}

TEST(PairWireTest, RemoteKeyParsesTheIdOrSaysWhy) {
  auto key = identity::generate_identity().public_key();
  auto ok = remote_key(key.bytes());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, key);
  // y = 2 has no x on the curve.
  Bytes not_point(32, 0);
  // The encoding is little-endian, so a 2 in the first byte and zeros after it give y = 2.
  not_point[0] = 2;
  auto bad = remote_key(not_point);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "pairing wire protocol error: invalid remote id: invalid ed25519 public key");
  // One byte short of a key: refused for its length, whatever the bytes are.
  EXPECT_FALSE(remote_key(Bytes(31, 0)));
}

// ---------------------------------------------------------------------------------------------
// Frames.

// A receiving half over fixed bytes that counts what it was asked for.
struct FakeRecv {
  Bytes data;
  size_t pos = 0;
  std::vector<size_t> asked;

  rt::Task<Result<Bytes>> read_exact(size_t n) {
    // Noted before the size check, so a read that fails is counted too.
    asked.push_back(n);
    if (data.size() - pos < n) {
      // A short read uses up what was left, so a later read finds no bytes either. As pos never
      // passes data.size(), the subtraction above cannot wrap.
      pos = data.size();
      co_return io_error(ErrorKind::UnexpectedEof, "stream ended early");
    }
    Bytes out(data.begin() + static_cast<ptrdiff_t>(pos),
              data.begin() + static_cast<ptrdiff_t>(pos + n));
    pos += n;
    co_return out;
  }
};

// A sending half that keeps what it was given, or fails from the given write on.
struct FakeSend {
  Bytes sent;
  int writes = 0;
  // Number of writes that succeed before failures begin: 0 fails the first, 1 lets one through,
  // and -1 turns failing off.
  int fail_from = -1;

  rt::Task<Status> write_all(Bytes b) {
    // A failed write is not counted, so writes stays at fail_from and later writes fail as well.
    if (fail_from >= 0 && writes >= fail_from) {
      co_return io_error(ErrorKind::BrokenPipe, "stopped by peer");
    }
    ++writes;
    sent.insert(sent.end(), b.begin(), b.end());
    co_return Status{};
  }
};

// The length is given apart from the body so that a test can make the two disagree, as with 3
// bytes announced as 9.
Bytes framed(const Bytes& body, uint32_t len) {
  Bytes out;
  out.reserve(4 + body.size());
  bin::Writer w(out);
  w.u32(len);
  w.raw(body);
  return out;
}

class PairFrameTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*rt::Runtime::build(1, "frame-test")); }

  // Blocks until the coroutine is done, so the reference to the caller's fake stays valid for as
  // long as it is used.
  PairResult<PairMsg> read(FakeRecv& r) { return rt_->block_on(read_frame(r)); }
  PairResult<void> write(FakeSend& s, Bytes body) {
    return rt_->block_on(write_frame(s, std::move(body)));
  }

  std::unique_ptr<rt::Runtime> rt_;
};

TEST_F(PairFrameTest, LengthBoundsAreCheckedBeforeTheBodyIsRead) {
  struct Case {
    uint32_t len;
    std::string error;  // empty: the body is read
  };
  // Accepted lengths run from 1 to 65536, both included. The table has each end, its refused
  // neighbour, and the largest value the prefix can hold.
  const Case cases[] = {
      {0, "pairing wire protocol error: frame length 0 out of range"},
      {1, ""},
      {65536, ""},
      {65537, "pairing wire protocol error: frame length 65537 out of range"},
      {std::numeric_limits<uint32_t>::max(),
       "pairing wire protocol error: frame length 4294967295 out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    // A Done body padded to the length: trailing bytes are ignored.
    Bytes body = encode_done(true);
    // Only accepted lengths are padded. For a refused one the body stays short, since the reader
    // must stop at the prefix.
    if (c.len >= 2 && c.error.empty()) body.resize(c.len, 0);
    FakeRecv r{framed(c.len == 1 ? Bytes{6} : body, c.len), 0, {}};
    auto m = read(r);
    if (c.error.empty()) {
      // Exactly two reads: four bytes of length, then the whole body at once.
      ASSERT_EQ(r.asked, (std::vector<size_t>{4, c.len}));
      // One byte is only the Done tag: the decoder runs and finds it short.
      if (c.len == 1) {
        EXPECT_EQ(m.error().display(), "pairing wire protocol error: frame truncated");
      } else {
        ASSERT_TRUE(m) << m.error().display();
        EXPECT_TRUE(m->get_if<PairMsg::Done>()->ok);
      }
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().display(), c.error);
      // No second read was made, so a peer's false length cannot make the reader wait for a body
      // or make room for one.
      EXPECT_EQ(r.asked, (std::vector<size_t>{4}));
    }
  }
}

TEST_F(PairFrameTest, StreamFailuresAreIoWithTheStreamsText) {
  FakeRecv no_len{Bytes{0, 0}, 0, {}};
  EXPECT_EQ(read(no_len).error(), PairError::io("read len: stream ended early"));
  // The prefix promises 9 bytes and 3 are there, so the length is read and the body read fails.
  FakeRecv short_body{framed(Bytes{2, 0, 0}, 9), 0, {}};
  EXPECT_EQ(read(short_body).error(), PairError::io("read body: stream ended early"));

  FakeSend len_fails{{}, 0, 0};
  EXPECT_EQ(write(len_fails, encode_done(true)).error(),
            PairError::io("write len: stopped by peer"));
  // The first write, the length, goes through and the second, the body, fails. This relies on
  // write_frame making two separate writes in that order.
  FakeSend body_fails{{}, 0, 1};
  EXPECT_EQ(write(body_fails, encode_done(true)).error(),
            PairError::io("write body: stopped by peer"));
}

TEST_F(PairFrameTest, WriterSendsWhatTheReaderTakesAndRefusesWhatItWouldNot) {
  FakeSend s;
  ASSERT_TRUE(write(s, encode_announce(11)));
  ASSERT_TRUE(write(s, encode_confirm(Tag{})));
  // Both frames lie back to back in one buffer, so the second read works only if the first took
  // exactly its own bytes.
  FakeRecv r{s.sent, 0, {}};
  EXPECT_EQ(*read(r), PairMsg{PairMsg::Announce{11}});
  EXPECT_EQ(*read(r), PairMsg{PairMsg::Confirm{}});

  // A roster too large for one frame: nothing of it goes out.
  std::vector<roster::RosterEntry> many(2000, member(std::string(64, 'a'), std::nullopt));
  Bytes big = encode_seed(Seed{}, 1, many, {});
  // The keys alone take 2000 × 64 = 128000 bytes. The check guards the test itself: with a body
  // that fitted, the refusal below would prove nothing.
  ASSERT_GT(big.size(), PAIR_FRAME_MAX);
  FakeSend refused;
  // Taken before the move, after which big can no longer be asked for its size.
  const size_t size = big.size();
  EXPECT_EQ(write(refused, std::move(big)).error().display(),
            "pairing wire protocol error: frame length " + std::to_string(size) +
                " out of range");
  // The size is checked before the prefix is written. A prefix sent without its body would leave
  // the reader waiting in the middle of a frame.
  EXPECT_TRUE(refused.sent.empty());
  EXPECT_TRUE(write(refused, Bytes{}).error().display().find("frame length 0") !=
              std::string::npos);
}

// Both ends use this same value: the endpoints are bound with it and send_one dials with it. ALPN
// needs a protocol common to both sides.
Bytes pair_alpn() {
  const std::string_view label = "qor-core/pair/0";
  return Bytes(label.begin(), label.end());
}

// The frame functions run on the QUIC stream halves themselves.
rt::Task<PairResult<PairMsg>> serve_one(endpoint::Endpoint ep) {
  auto in = co_await endpoint::accept(ep);
  if (!in) co_return std::unexpected(PairError::io("no incoming"));
  auto connecting = in->accept();
  if (!connecting) co_return std::unexpected(PairError::io(connecting.error().message));
  auto conn = co_await connecting->handshake();
  if (!conn) co_return std::unexpected(PairError::io(conn.error().message));
  // A QUIC peer learns of a stream from the first frame sent on it, so this waits until send_one
  // has written something; opening the stream is not enough.
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return std::unexpected(PairError::io(bi.error().message));
  // The pair is sending half first, receiving half second; send_one writes to the first of its own
  // pair.
  auto msg = co_await read_frame(bi->second);
  co_return msg;
}

rt::Task<PairResult<void>> send_one(endpoint::Endpoint ep, endpoint::NetAddr to, Bytes body) {
  auto conn = co_await endpoint::connect(ep, to, pair_alpn());
  if (!conn) co_return std::unexpected(PairError::io(conn.error().text()));
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::unexpected(PairError::io(bi.error().message));
  auto st = co_await write_frame(bi->first, std::move(body));
  if (!st) co_return st;
  (void)bi->first.finish();
  // Keeps the connection and both stream halves alive until the connection has ended. Returning
  // right after the write would drop them while the frame may still be on its way.
  co_await conn->closed();
  co_return PairResult<void>{};
}

TEST_F(PairFrameTest, AFrameCrossesARealPairingStream) {
  // Replaces the runtime made by SetUp before anything is bound to it.
  rt_ = std::move(*rt::Runtime::build(2, "frame-quic"));
  // Throws because gtest's ASSERT macros work only in functions that return void. Each call
  // generates a new identity, so server and client have different ids.
  auto bind = [&] {
    auto ep = rt_->block_on(endpoint::bind(identity::generate_identity(),
                                           endpoint::RelaySetting::Disabled(), true,
                                           {pair_alpn()}, endpoint::BindMode::Loopback()));
    if (!ep) throw std::runtime_error(ep.error().text());
    return *ep;
  };
  auto server = bind();
  auto client = bind();
  // Both sides must be running at once, since the dial and the accept wait for each other; hence
  // two spawned tasks and not two block_on calls in a row.
  auto served = rt_->spawn("serve", serve_one(server));
  auto sent = rt_->spawn("send", send_one(client, endpoint::own_addr(server),
                                          encode_hello("home", 7, Intro{"desk", "m"})));
  auto got = rt_->block_on(served.join());
  // Two layers are checked: first that join gave a result, then that the result holds a message
  // and not a PairError.
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << (*got).error().display();
  EXPECT_EQ(**got, (PairMsg{PairMsg::Hello{"home", 7, Intro{"desk", "m"}}}));
  // The endpoints are closed before the sender is joined because send_one returns only once its
  // connection is closed.
  rt_->block_on(endpoint::close(server));
  rt_->block_on(endpoint::close(client));
  (void)rt_->block_on(sent.join());
}

}  // namespace
}  // namespace qor::wire
