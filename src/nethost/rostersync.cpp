// The roster and seed-update bodies of the seed-proof stream, and the held seeds.
#include "nethost/rostersync.h"

#include <string_view>

#include "base/bytes.h"
#include "base/json_text.h"
#include "base/utf8.h"

namespace qor::seedproofx {
namespace {

// Appends to a buffer it only refers to, so that buffer must outlive the writer, as body does in
// both encode methods. Bytes and text share one layout through the two lp overloads: "home"
// becomes 00 00 00 04 and then its four letters.
class Out {
 public:
  explicit Out(Bytes& b) : b_(b) {}
  void u32(uint32_t v) {
    uint8_t x[4];
    put_u32_be(x, v);
    b_.insert(b_.end(), x, x + 4);
  }
  void u64(uint64_t v) {
    uint8_t x[8];
    put_u64_be(x, v);
    b_.insert(b_.end(), x, x + 8);
  }
  // Lengths above u32 cannot reach a 64 KiB frame; the sender refuses such a body by its size.
  void lp(std::span<const uint8_t> bytes) {
    u32(static_cast<uint32_t>(bytes.size()));
    b_.insert(b_.end(), bytes.begin(), bytes.end());
  }
  void lp(std::string_view text) {
    lp(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

 private:
  Bytes& b_;
};

}  // namespace

// Compares n with what is left instead of adding it to the position. pos_ never passes the body's
// size, so the subtraction cannot wrap. With 10 bytes and pos_ at 4, n = 6 succeeds, while n = 7
// gives none and leaves pos_ at 4. The span points into the received body, so those bytes must
// stay alive while it is used.
std::optional<std::span<const uint8_t>> ByteCursor::take(size_t n) {
  if (n > body_.size() - pos_) return std::nullopt;  // also where pos + n would overflow
  auto out = body_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::optional<uint32_t> ByteCursor::read_u32() {
  auto b = take(4);
  if (!b) return std::nullopt;
  return get_u32_be(b->first<4>());
}

std::optional<uint64_t> ByteCursor::read_u64() {
  auto b = take(8);
  if (!b) return std::nullopt;
  return get_u64_be(b->first<8>());
}

// When the length is there but its bytes are not, the cursor stays behind the four length bytes.
// The decoders return at the first failure, so they never read on from that place.
std::optional<std::span<const uint8_t>> ByteCursor::read_bytes() {
  auto len = read_u32();
  if (!len) return std::nullopt;
  return take(*len);
}

// The text is copied, so unlike a span from read_bytes it may outlive the body.
std::optional<std::string> ByteCursor::read_string() {
  auto b = read_bytes();
  if (!b) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(b->data()), b->size());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

Bytes RosterMsg::encode(const std::vector<RosterEntry>& members,
                        const std::vector<Tombstone>& tombstones) {
  Bytes body;
  Out w(body);
  w.u32(static_cast<uint32_t>(members.size()));
  for (const RosterEntry& m : members) {
    w.lp(m.pubkey_hex);
    w.lp(m.subnet);
    w.lp(m.label);
    w.lp(m.machine_id);
    // An absent address leaves this string empty, which lp writes as a length of 0. A complete
    // JSON text has at least one byte, so decode can tell the two apart.
    std::string address;
    // An address with invalid text is written as far as it goes: the result does not parse,
    // and the sender's own decoding refuses it.
    if (m.address) (void)dump_json_to(address, *m.address);
    w.lp(address);
    w.lp(m.last_seen);
    w.u64(m.lease_epoch);
  }
  w.u32(static_cast<uint32_t>(tombstones.size()));
  for (const Tombstone& t : tombstones) {
    w.lp(t.pubkey_hex);
    w.lp(t.subnet);
    w.lp(t.stamp);
  }
  return body;
}

// Fields carry no tags, so they must be read in exactly the order encode writes them; a change to
// one side alone shifts what follows it.
std::optional<RosterLists> RosterMsg::decode(std::span<const uint8_t> body) {
  ByteCursor c(body);
  RosterLists out;
  auto members = c.read_u32();
  if (!members) return std::nullopt;
  // A member takes at least 32 bytes, six lengths and a u64, so a false count soon runs into the
  // end of the body: 65536 bytes hold at most 2047 members.
  for (uint32_t i = 0; i < *members; ++i) {
    RosterEntry e;
    auto pubkey = c.read_string();
    if (!pubkey) return std::nullopt;
    auto subnet = c.read_string();
    if (!subnet) return std::nullopt;
    auto label = c.read_string();
    if (!label) return std::nullopt;
    auto machine_id = c.read_string();
    if (!machine_id) return std::nullopt;
    auto address = c.read_bytes();
    if (!address) return std::nullopt;
    if (!address->empty()) {
      auto value = parse_json(
          std::string_view(reinterpret_cast<const char*>(address->data()), address->size()));
      if (!value) return std::nullopt;
      e.address = std::move(*value);
    }
    auto last_seen = c.read_string();
    if (!last_seen) return std::nullopt;
    auto lease = c.read_u64();
    if (!lease) return std::nullopt;
    e.pubkey_hex = std::move(*pubkey);
    e.subnet = std::move(*subnet);
    e.label = std::move(*label);
    e.machine_id = std::move(*machine_id);
    e.last_seen = std::move(*last_seen);
    e.lease_epoch = *lease;
    out.members.push_back(std::move(e));
  }
  auto tombstones = c.read_u32();
  if (!tombstones) return std::nullopt;
  for (uint32_t i = 0; i < *tombstones; ++i) {
    auto pubkey = c.read_string();
    if (!pubkey) return std::nullopt;
    auto subnet = c.read_string();
    if (!subnet) return std::nullopt;
    auto stamp = c.read_string();
    if (!stamp) return std::nullopt;
    out.tombstones.push_back(Tombstone{std::move(*pubkey), std::move(*subnet), std::move(*stamp)});
  }
  if (!c.at_end()) return std::nullopt;
  return out;
}

// One update named "home" with a 20-byte seed takes 44 bytes: 4 for the count, 8 for the name, 24
// for the seed and 8 for the epoch.
Bytes SeedUpdateMsg::encode(const std::vector<SeedUpdate>& updates) {
  Bytes body;
  Out w(body);
  w.u32(static_cast<uint32_t>(updates.size()));
  for (const SeedUpdate& u : updates) {
    w.lp(u.name);
    w.lp(u.seed);
    w.u64(u.epoch);
  }
  return body;
}

std::optional<std::vector<SeedUpdate>> SeedUpdateMsg::decode(std::span<const uint8_t> body) {
  ByteCursor c(body);
  std::vector<SeedUpdate> out;
  auto count = c.read_u32();
  if (!count) return std::nullopt;
  for (uint32_t i = 0; i < *count; ++i) {
    auto name = c.read_string();
    if (!name) return std::nullopt;
    // A seed is raw bytes with no text check, and a length of 0 is accepted. It is copied below
    // because the span belongs to the body.
    auto seed = c.read_bytes();
    if (!seed) return std::nullopt;
    auto epoch = c.read_u64();
    if (!epoch) return std::nullopt;
    out.push_back(SeedUpdate{std::move(*name), Bytes(seed->begin(), seed->end()), *epoch});
  }
  if (!c.at_end()) return std::nullopt;
  return out;
}

HeldSeeds held_seeds(const std::vector<MeshSeed>& list) {
  HeldSeeds held;
  // insert would keep the earlier of two entries. The assignment replaces the entry whole, its
  // prev included.
  for (const MeshSeed& s : list) held.insert_or_assign(s.name, s);
  return held;
}

std::vector<SeedUpdate> seed_updates_for(const std::vector<std::string>& previous_only,
                                         const HeldSeeds& held) {
  std::vector<SeedUpdate> out;
  for (const std::string& name : previous_only) {
    auto it = held.find(name);
    // In the exchange these names come from proofs built out of the same map, so each is found;
    // the skip serves other callers.
    if (it == held.end()) continue;
    out.push_back(SeedUpdate{name, it->second.seed, it->second.epoch});
  }
  return out;
}

}  // namespace qor::seedproofx
