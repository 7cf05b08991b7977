/*
 * Exercises the mDNS reader and writer from two sides. Messages built by `advertisement`, `query`
 * and `response_to` are passed through `write` and `parse` in several tests before their contents
 * or sightings are compared, so both directions of the wire format are checked together. Irregular
 * packets are assembled byte by byte from small helpers, and there the offsets matter: the header
 * takes 12 bytes, so the first name starts at offset 12 and the compression pointers are worked
 * out from that. The tests share helpers and constants but no changing state, so they do not
 * depend on their order.
 */
#include "net/mdns_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::mdns {
namespace {

// Ids with different fills share their first byte and differ from the second on, so their instance
// and host labels differ too. For fill 0x22 the hex text starts with "ab2222".
identity::PublicKeyBytes id_of(uint8_t fill) {
  identity::PublicKeyBytes id{};
  id.fill(fill);
  id[0] = 0xAB;
  return id;
}

// The twelve bytes after the address stay zero. That matters because the defaulted comparisons of
// IpPort and Record look at the whole 16-byte array, also for IPv4.
IpPort v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  IpPort out;
  out.ip[0] = a;
  out.ip[1] = b;
  out.ip[2] = c;
  out.ip[3] = d;
  out.port = port;
  return out;
}

IpPort v6_loopback(uint16_t port) {
  IpPort out;
  out.v6 = true;
  out.ip[15] = 1;
  out.port = port;
  return out;
}

TEST(MdnsWire, AnAdvertisementReadsBackAndNamesEveryAddressOfTheEndpoint) {
  const auto id = id_of(0x11);
  const std::vector<IpPort> addrs = {v4(127, 0, 0, 1, 4000), v6_loopback(4001),
                                     v4(192, 0, 2, 2, 4000)};
  // Three addresses on two ports give two host names: the one for 4000 carries both IPv4
  // addresses, the one for 4001 the IPv6 address.
  Message ad = advertisement(id, addrs, 120);
  Bytes wire = write(ad);
  auto back = parse(wire);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, ad);
  // Compression: the service name is written once, so the packet stays small.
  EXPECT_LT(wire.size(), 400u);
  EXPECT_EQ(back->answers[0].name.text(), "_qor-core._udp.local");
  EXPECT_EQ(back->answers[0].ptr.text(), to_hex(id).substr(0, 62) + "._qor-core._udp.local");

  std::vector<Sighting> seen = sightings(*back);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& a : addrs) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), Sighting{id, a, 120}), seen.end());
  }
  // The goodbye names the same addresses with TTL 0.
  auto bye = sightings(*parse(write(advertisement(id, addrs, 0))));
  ASSERT_EQ(bye.size(), 3u);
  EXPECT_EQ(bye[0].ttl, 0u);
  // A TTL with its top bit set is the longest TTL there is, never a goodbye.
  for (uint32_t ttl : {0x80000000u, 0xFFFFFFFFu}) {
    // Both values must come back as 0x7FFFFFFF. Merely masking off the top bit would turn
    // 0x80000000 into 0, which reads as a goodbye.
    auto endless = sightings(*parse(write(advertisement(id, addrs, ttl))));
    ASSERT_EQ(endless.size(), 3u);
    EXPECT_EQ(endless[0].ttl, 0x7FFFFFFFu) << ttl;
  }
}

TEST(MdnsWire, QueriesAndTheirAnswers) {
  const auto id = id_of(0x22);
  const auto other = id_of(0x33);
  Message q = *parse(write(query(id, 77)));
  EXPECT_TRUE(asks_for(q, id));
  EXPECT_FALSE(asks_for(q, other));
  EXPECT_FALSE(asks_for(*parse(write(advertisement(id, {}, 120))), id));  // not a query

  // Case does not matter in names; the service browse and the enumeration are answered too.
  struct Case {
    std::string name;
    uint16_t type;
    bool asked;
  };
  // The instance name matches for SRV but not for A, because addresses are filed under the host
  // name. `asks_for` receives no address list, so it cannot check whether port 4000 is really
  // advertised.
  const std::string hex = to_hex(id);
  for (const auto& c : std::vector<Case>{
           {"_QOR-CORE._udp.LOCAL", kPtr, true},
           {"_services._dns-sd._udp.local", kPtr, true},
           {hex.substr(0, 32) + "-4000.local", kA, true},
           {hex.substr(0, 62) + "._qor-core._udp.local", kSrv, true},
           {hex.substr(0, 62) + "._qor-core._udp.local", kA, false},
           {"_other._udp.local", kPtr, false},
       }) {
    // The default flags of 0 make this a query; with the response bit set it would not count as
    // asking for anything.
    Message m;
    m.questions.push_back(Question{Name::of(c.name), c.type, false});
    EXPECT_EQ(asks_for(m, id), c.asked) << c.name;
  }

  const std::vector<IpPort> addrs = {v4(127, 0, 0, 1, 4000)};
  auto multicast = response_to(q, id, addrs, 120, false);
  ASSERT_TRUE(multicast.has_value());
  EXPECT_EQ(multicast->id, 0u);
  EXPECT_TRUE(multicast->questions.empty());
  // The TXT record at index 1 belongs to this endpoint alone, so it may carry the flush bit. The
  // PTR at index 0 is filed under the service name, which other endpoints share.
  EXPECT_TRUE(multicast->answers[1].cache_flush);
  // One-shot queries get the query's id and question back, short TTLs and no cache flush.
  auto legacy = response_to(q, id, addrs, 120, true);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->id, 77u);
  ASSERT_EQ(legacy->questions.size(), 1u);
  EXPECT_EQ(legacy->questions[0], q.questions[0]);
  for (const auto& r : legacy->answers) {
    EXPECT_EQ(r.ttl, 10u);
    EXPECT_FALSE(r.cache_flush);
  }
  EXPECT_FALSE(response_to(q, other, addrs, 120, false).has_value());
  Message enumerate;
  enumerate.questions.push_back(Question{services_enumeration_name(), kPtr, false});
  auto listed = response_to(enumerate, id, addrs, 120, false);
  ASSERT_TRUE(listed.has_value());
  // The enumeration asks which services exist, so the first PTR leads to the service name and not
  // to an instance.
  EXPECT_EQ(listed->answers[0].ptr, service_name());
}

// --- outside input ---

Bytes header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0, uint16_t flags = 0x8400) {
  // Twelve bytes with the numbers in big-endian order. The counts are written as given, unrelated
  // to what follows, which lets a case claim 1000 records in front of three bytes.
  return Bytes{0,
               0,
               static_cast<uint8_t>(flags >> 8),
               static_cast<uint8_t>(flags),
               static_cast<uint8_t>(qd >> 8),
               static_cast<uint8_t>(qd),
               static_cast<uint8_t>(an >> 8),
               static_cast<uint8_t>(an),
               static_cast<uint8_t>(ns >> 8),
               static_cast<uint8_t>(ns),
               static_cast<uint8_t>(ar >> 8),
               static_cast<uint8_t>(ar)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A record after its name: type, class IN, TTL 120, then the data with its length.
Bytes rr(uint16_t type, const Bytes& data) {
  // The fixed part is 10 bytes, which `pointer_chain` relies on for its offsets. The length always
  // agrees with `data`, so data of a wrong size reaches the check of its record type instead of
  // failing as cut short.
  Bytes out = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 120,
               static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
// Gives the length byte and `n` characters but no root byte, so a complete name needs `kRoot` or a
// pointer after it.
Bytes label(size_t n, char c = 'a') {
  Bytes out = {static_cast<uint8_t>(n)};
  out.insert(out.end(), n, static_cast<uint8_t>(c));
  return out;
}
const Bytes kRoot = {0};
const Bytes kQ = {0, 255, 0, 1};  // question type ANY, class IN

TEST(MdnsWire, MalformedPacketsAreRefusedWhole) {
  struct Case {
    const char* what;
    Bytes packet;
    std::string error;
  };
  // Four labels of 63 take 4 * 64 = 256 bytes and the root makes 257; each label is legal and the
  // sum is not.
  const Bytes long_name = cat({label(63), label(63), label(63), label(63), kRoot});  // 257
  // In the compression loop the label sits at 12 and the pointer at 14 leads to 12. That is behind
  // the pointer, yet following it reaches the same pointer again, so lying before the pointer is
  // not enough for a target to be accepted. The name through pointers puts 64 bytes before one of
  // 193, giving 257. Three questions need at least 15 bytes where 7 follow the header. The record
  // cut in its header has the 11 bytes of the smallest possible record, so its count is plausible
  // and the failure comes later.
  const std::vector<Case> cases = {
      {"shorter than a header", Bytes(11, 0), "header truncated"},
      {"more records than the packet can hold", cat({header(0, 1000), label(1), kRoot}),
       "counts larger than the packet"},
      {"more questions than the packet can hold", cat({header(3, 0), label(1), kRoot, kQ}),
       "counts larger than the packet"},
      {"a question cut short", cat({header(1, 0), label(3), kRoot, Bytes{0}}),
       "question truncated"},
      {"a name without its end", cat({header(1, 0), Bytes{20, 'a', 'b', 'c', 'd', 'e'}}),
       "name truncated"},
      {"a pointer to itself", cat({header(1, 0), Bytes{0xC0, 12}, kQ}),
       "name pointer points forward"},
      {"a compression loop", cat({header(1, 0), label(1), Bytes{0xC0, 12}, kQ}),
       "name pointer points forward"},
      {"a pointer forward", cat({header(1, 0), Bytes{0xC0, 16}, kQ, label(1), kRoot}),
       "name pointer points forward"},
      {"a pointer out of the packet", cat({header(1, 0), Bytes{0xC0, 0xFF}, kQ}),
       "name pointer out of range"},
      {"a pointer into the header", cat({header(1, 0), label(1), Bytes{0xC0, 2}, kQ}),
       "name pointer into the header"},
      {"a name over 255 bytes", cat({header(1, 0), long_name, kQ}), "name longer than 255 bytes"},
      {"a name over 255 bytes through pointers",
       cat({header(2, 0), label(63), label(63), label(63), kRoot, kQ, label(63), Bytes{0xC0, 12},
            kQ}),
       "name longer than 255 bytes"},
      {"a label over 63 bytes", cat({header(1, 0), Bytes{0x40}, Bytes(64, 'a'), kRoot, kQ}),
       "label longer than 63 bytes"},
      {"a record cut in its header",
       cat({header(0, 1), label(1), kRoot, Bytes{0, 1, 0, 1, 0, 0, 0, 1}}), "record truncated"},
      {"a record whose data runs past the end",
       cat({header(0, 1), label(1), kRoot, Bytes{0, 1, 0, 1, 0, 0, 0, 1, 0, 8, 1, 2, 3, 4}}),
       "record data truncated"},
      {"an A record of 5 bytes", cat({header(0, 1), label(1), kRoot, rr(kA, {1, 2, 3, 4, 5})}),
       "A record of 5 bytes"},
      {"an AAAA record of 4 bytes", cat({header(0, 1), label(1), kRoot, rr(kAaaa, {1, 2, 3, 4})}),
       "AAAA record of 4 bytes"},
      {"an SRV record too short", cat({header(0, 1), label(1), kRoot, rr(kSrv, {0, 0, 0, 0})}),
       "SRV record of 4 bytes"},
      {"an SRV target past its data",
       cat({header(0, 1), label(1), kRoot, rr(kSrv, cat({Bytes(6, 0), label(3)}))}),
       "name truncated"},
      {"a PTR with bytes after its name",
       cat({header(0, 1), label(1), kRoot, rr(kPtr, cat({label(1), kRoot, Bytes{7}}))}),
       "PTR record length mismatch"},
      {"a TXT string past its data", cat({header(0, 1), label(1), kRoot, rr(kTxt, {5, 'a'})}),
       "TXT string truncated"},
      {"an oversized packet", Bytes(kMaxPacket + 1, 0), "packet longer than 9000"},
  };
  for (const auto& c : cases) {
    auto m = parse(c.packet);
    ASSERT_FALSE(m.has_value()) << c.what;
    // Comparing the text shows which check refused the packet; a bare failure could come from a
    // different check than the one the case is about.
    EXPECT_EQ(m.error(), c.error) << c.what;
  }
}

// A record of a type nobody knows whose data is a chain of `jumps` pointers, each to the one
// before it, and a record whose name points at the chain's end: a name that takes jumps + 1
// jumps. Unbounded, such chains made every name of a 9000-byte packet walk 4000 steps.
Bytes pointer_chain(size_t jumps) {
  // This is 23, the offset of the root byte that ends the chain. The pointers follow at 24, 26, 28
  // and so on.
  const size_t start = 12 + 1 + 10;  // after the header, the first record's root name and fields
  Bytes chain = kRoot;
  for (size_t i = 0; i < jumps; ++i) {
    // The first pointer, at 24, leads to the root at 23; the second, at 26, to 24; the third, at
    // 28, to 26. The high bits of the offset share a byte with the 0xC0 pointer mark.
    const size_t prev = start + (i == 0 ? 0 : 1 + 2 * (i - 1));
    chain.push_back(static_cast<uint8_t>(0xC0 | (prev >> 8)));
    chain.push_back(static_cast<uint8_t>(prev));
  }
  // Offset of the last pointer, 274 for 126 jumps. `jumps` must be at least 1, as the subtraction
  // is unsigned.
  const size_t last = start + 1 + 2 * (jumps - 1);
  return cat({header(0, 2), kRoot, rr(99, chain),
              Bytes{static_cast<uint8_t>(0xC0 | (last >> 8)), static_cast<uint8_t>(last)},
              rr(kA, {10, 0, 0, 1})});
}

// A question whose name has 127 one-byte labels, and `n` records whose names point at it.
Bytes names_at_the_longest_name(size_t n) {
  // 127 labels of two bytes and the root make exactly 255 bytes, the longest name allowed.
  Bytes name;
  for (int i = 0; i < 127; ++i) name = cat({name, label(1)});
  Bytes out = cat({header(1, static_cast<uint16_t>(n)), name, kRoot, kQ});
  // The pointer leads to the question's name at offset 12, so reading one record name costs one
  // jump and 127 labels, 128 steps.
  for (size_t i = 0; i < n; ++i) out = cat({out, Bytes{0xC0, 12}, rr(kA, {10, 0, 0, 1})});
  return out;
}

TEST(MdnsWire, ANameFollowsNoMorePointersThanANameCanHaveLabels) {
  // A chain of 126 plus the jump into it makes 127, just within the limit, and ends at the root,
  // hence the empty name. One more link makes 128.
  auto within = parse(pointer_chain(kMaxNameJumps - 1));
  ASSERT_TRUE(within.has_value()) << within.error();
  ASSERT_EQ(within->answers.size(), 1u);
  EXPECT_EQ(within->answers[0].name, Name());
  auto past = parse(pointer_chain(kMaxNameJumps));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), "name with too many pointers");

  // Every name of a packet pointed at one of 127 labels: the packet is refused once its names
  // have taken kMaxNameSteps labels and jumps, not read to its end at 128 steps a name.
  const size_t fit = kMaxNameSteps / 128 - 1;
  EXPECT_TRUE(parse(names_at_the_longest_name(fit)).has_value());
  auto costly = parse(names_at_the_longest_name(fit + 2));
  ASSERT_FALSE(costly.has_value());
  EXPECT_EQ(costly.error(), "names too costly to read");
}

TEST(MdnsWire, RecordsOfOtherTypesAndClassesAreSkipped) {
  Bytes other_class = cat({label(1), kRoot, Bytes{0, 1, 0, 3, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}});
  // Both records are well formed, so the reader has to step over the first by its length to find
  // the second.
  Bytes packet = cat({header(0, 2), label(1), kRoot, rr(99, {1, 2, 3}), other_class});
  auto m = parse(packet);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_TRUE(m->answers.empty());
}

// Responses that must not yield an address: the network may send anything.
TEST(MdnsWire, SightingsNeedAConsistentRecordSetInOnePacket) {
  const auto id = id_of(0x44);
  const std::vector<IpPort> addrs = {v4(127, 0, 0, 1, 4000)};
  struct Case {
    const char* what;
    std::function<void(Message&)> spoil;
  };
  // The edits rely on the layout of the advertisement: answers hold PTR, TXT and SRV in that
  // order, and `additionals[0]` is the A record.
  const std::vector<Case> cases = {
      {"a TXT id that is not the instance's",
       [](Message& m) { m.answers[1].txt = {"id=" + to_hex(id_of(0x55))}; }},
      {"a TXT id that is not hex",
       [](Message& m) { m.answers[1].txt = {"id=" + std::string(64, 'z')}; }},
      {"no TXT record", [](Message& m) { m.answers.erase(m.answers.begin() + 1); }},
      {"the addresses missing (another packet)", [](Message& m) { m.additionals.clear(); }},
      {"an SRV with port 0", [](Message& m) { m.answers[2].srv.port = 0; }},
      {"a multicast address", [](Message& m) { m.additionals[0].ip[0] = 224; }},
      {"an unspecified address", [](Message& m) { m.additionals[0].ip = {}; }},
      {"a reserved IPv4 address", [](Message& m) { m.additionals[0].ip[0] = 240; }},
      {"the IPv4 broadcast address",
       [](Message& m) {
         m.additionals[0].ip = {255, 255, 255, 255};
       }},
      {"an IPv4 group in IPv6 form",
       [](Message& m) {
         // The type has to change along with the bytes, since an A record carries just the first
         // four of them.
         m.additionals[0].type = kAaaa;
         m.additionals[0].ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 224, 0, 0, 251};
       }},
      {"a query, not a response", [](Message& m) { m.flags = 0; }},
      {"an IPv6 link-local address",
       [](Message& m) {
         m.additionals[0].type = kAaaa;
         m.additionals[0].ip = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
       }},
  };
  for (const auto& c : cases) {
    Message m = advertisement(id, addrs, 120);
    // Shows that the untouched message yields a sighting, so an empty result below is due to the
    // edit.
    ASSERT_EQ(sightings(m).size(), 1u);
    c.spoil(m);
    // The spoiled messages still parse, because their form is valid; it is `sightings` that
    // rejects what they say.
    auto back = parse(write(m));
    ASSERT_TRUE(back.has_value()) << c.what;
    EXPECT_TRUE(sightings(*back).empty()) << c.what;
  }
}

TEST(MdnsWire, AFloodOfAddressesInOnePacketIsCut) {
  const auto id = id_of(0x66);
  Message m = advertisement(id, std::vector<IpPort>{v4(10, 0, 0, 1, 4000)}, 120);
  for (int i = 0; i < 200; ++i) {
    Record a = m.additionals[0];
    a.ip[3] = static_cast<uint8_t>(i + 2);
    a.ip[2] = static_cast<uint8_t>(i / 100);
    m.additionals.push_back(a);
  }
  auto back = parse(write(m));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(sightings(*back).size(), 64u);
  // An advertisement of ours takes at most kMaxAdvertisedAddrs addresses.
  std::vector<IpPort> many(40, v4(10, 0, 0, 1, 4000));
  for (size_t i = 0; i < many.size(); ++i) many[i].ip[3] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(advertisement(id, many, 120).additionals.size(), kMaxAdvertisedAddrs);
}

}  // namespace
}  // namespace qor::mdns
