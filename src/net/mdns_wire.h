// Multicast DNS messages (RFC 6762) and the DNS-SD records (RFC 6763) by which an endpoint is
// found on the local network: a reader and a writer of DNS messages that know the few record
// types used here, and the records of one endpoint under the service "_qor-core._udp.local".
//
// An endpoint with id X is advertised as
//   _qor-core._udp.local          PTR  <L>._qor-core._udp.local
//   <L>._qor-core._udp.local      TXT  "id=<64 hex of X>"
//   <L>._qor-core._udp.local      SRV  0 0 <port> <H32>-<port>.local     (one per socket port)
//   <H32>-<port>.local            A / AAAA  <address>                      (one per address)
// where <L> is as much of X's hex as fits one DNS label (62 characters) and <H32> its first 32
// hex characters. A record set is complete within one packet: a reader joins the TXT, SRV and
// address records of one packet and keeps nothing across packets.
//
// Everything read here is outside input from anyone on the link. `parse` refuses a malformed
// packet whole (header or record cut short, counts that cannot fit, compression pointers that
// do not point strictly backwards or chain past kMaxNameJumps, labels over 63 bytes, names over
// 255, more than kMaxNameSteps labels and jumps in all, addresses of the wrong length), so the
// work per packet is bounded by a constant. Unknown record types are skipped.
//
//   auto msg = mdns::parse(datagram);                 // std::expected<Message, std::string>
//   for (const auto& s : mdns::sightings(*msg)) ...    // (id, address, ttl) triples
//   Bytes out = mdns::write(mdns::advertisement(id, addrs, 120));
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "proto/identity.h"

namespace qor::mdns {

inline constexpr uint16_t kPort = 5353;
// The largest packet read or written (RFC 6762 section 17).
inline constexpr size_t kMaxPacket = 9000;
inline constexpr size_t kMaxLabel = 63;
inline constexpr size_t kMaxNameBytes = 255;  // on the wire, with length bytes and the root
// Compression pointers one name may follow. A name has at most 127 labels, and no compressor
// needs more jumps than labels; a longer chain is refused, so that a packet of pointers each
// pointing two bytes back cannot make every name in it walk thousands of steps.
inline constexpr size_t kMaxNameJumps = 127;
// Labels and jumps read for all the names of one packet. Ordinary packets take a few hundred;
// without a bound, 512 names each pointed at a name of 127 labels (or at the longest allowed
// chain) cost some 65000 steps.
inline constexpr size_t kMaxNameSteps = 8192;
// Hex characters of the id in the instance label, and in the host label.
inline constexpr size_t kInstanceHexChars = 62;
inline constexpr size_t kHostHexChars = 32;
// Most addresses put in one advertisement.
inline constexpr size_t kMaxAdvertisedAddrs = 16;

enum RType : uint16_t {
  kA = 1,
  kPtr = 12,
  kTxt = 16,
  kAaaa = 28,
  kSrv = 33,
  kAny = 255,
};
inline constexpr uint16_t kClassIn = 1;

// A domain name in its uncompressed wire form without the root: each label as its length byte
// and its bytes. Compared without regard to ASCII case (length bytes are at most 63, below
// every letter, so they never fold).
class Name {
 public:
  Name() = default;
  // Splits "a.b.local" at its dots (no escapes: for names of our own). Labels must be 1 to 63
  // bytes and the whole at most 255 on the wire: a broken invariant otherwise.
  static Name of(std::string_view dotted);
  // Appends one label; false (unchanged) when it is empty, over 63 bytes, or the name would
  // pass 255 bytes.
  bool add_label(std::string_view label);
  std::vector<std::string_view> labels() const;
  const std::string& wire() const { return wire_; }
  // "a.b.local" (for logs and tests).
  std::string text() const;
  bool operator==(const Name& o) const;

 private:
  std::string wire_;
};

struct Question {
  Name name;
  uint16_t type = kAny;
  bool unicast_response = false;  // the QU bit
  bool operator==(const Question&) const = default;
};

struct Srv {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  Name target;
  bool operator==(const Srv&) const = default;
};

// One resource record of a type this layer knows (PTR, TXT, SRV, A, AAAA), class IN.
struct Record {
  Name name;
  uint16_t type = kA;
  bool cache_flush = false;
  uint32_t ttl = 0;
  Name ptr;                       // PTR
  std::vector<std::string> txt;   // TXT: its strings
  Srv srv;                        // SRV
  std::array<uint8_t, 16> ip{};   // A: the first 4 bytes; AAAA: all 16
  bool operator==(const Record&) const = default;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;  // 0x8400 for a response (QR and AA), 0 for a query
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
  bool is_response() const { return (flags & 0x8000) != 0; }
  bool operator==(const Message&) const = default;
};

// Reads one packet. The error says what was wrong ("header truncated", "name pointer points
// forward", ...). Records of other types or classes are skipped, not kept.
std::expected<Message, std::string> parse(std::span<const uint8_t> packet);

// Writes a message, compressing names. Labels over 63 bytes or names over 255 are a broken
// invariant of the caller (names of our own), as is a message over kMaxPacket.
Bytes write(const Message& m);

// --- the records of an endpoint ---

// An IP address and port as carried by the records.
struct IpPort {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  uint16_t port = 0;
  auto operator<=>(const IpPort&) const = default;
};

// "_qor-core._udp.local" and "_services._dns-sd._udp.local".
Name service_name();
Name services_enumeration_name();
// "<62 hex>._qor-core._udp.local"
Name instance_name(const identity::PublicKeyBytes& id);
// "<32 hex>-<port>.local"
Name host_name(const identity::PublicKeyBytes& id, uint16_t port);

// The response that advertises `id` at `addrs` (at most kMaxAdvertisedAddrs are used) with
// `ttl` seconds on every record; TTL 0 is the goodbye. `cache_flush` marks the records that are
// ours alone (not in answers to one-shot queries, RFC 6762 section 6.7).
Message advertisement(const identity::PublicKeyBytes& id, std::span<const IpPort> addrs,
                      uint32_t ttl, bool cache_flush = true);
// A query for `id`'s records.
Message query(const identity::PublicKeyBytes& id, uint16_t query_id);

// What a response tells about endpoints: for each endpoint whose TXT id names its instance,
// each address of its SRV targets with the smaller of the two records' TTLs. Addresses that no
// dial may go to are left out: unspecified, multicast, reserved or broadcast IPv4, IPv6
// link-local (no scope) and IPv4 in IPv6 form.
struct Sighting {
  identity::PublicKeyBytes id{};
  IpPort addr;
  uint32_t ttl = 0;
  bool operator==(const Sighting&) const = default;
};
std::vector<Sighting> sightings(const Message& response);

// Whether a query asks for records of `id`: its instance, its host names, the service's PTR or
// the service enumeration.
bool asks_for(const Message& query, const identity::PublicKeyBytes& id);
// The first question of `query` that asks for records of `id`; null when none does.
const Question* first_question_for(const Message& query, const identity::PublicKeyBytes& id);

// The answer to a query that asks for `id` (nothing when it does not): the advertisement, with
// the service enumeration's PTR when that was asked. A `legacy` answer (a one-shot query, sent
// from a port other than 5353, answered by unicast) repeats the query's id and the question it
// answers, caps the TTLs at 10 seconds and sets no cache-flush bit.
std::optional<Message> response_to(const Message& query, const identity::PublicKeyBytes& id,
                                   std::span<const IpPort> addrs, uint32_t ttl, bool legacy);

}  // namespace qor::mdns
