// The bytes that follow the proofs on a seed-proof stream: the roster a member shares with a
// peer that proved its subnets, and the current seeds it hands to a peer that proved only the
// previous ones. Also the frame limit of that stream and the seeds a node holds, which the
// exchange (seedproofx.h) and these messages share. Plain codecs, no I/O.
//
//   Bytes body = RosterMsg::encode(members, tombstones);
//   std::optional<RosterLists> got = RosterMsg::decode(body);       // none: refused whole
//   Bytes seeds = SeedUpdateMsg::encode({{"home", seed, 7}});
//
// Encoding, integers big-endian, lp = u32 length then the bytes, texts UTF-8, no tag byte:
//   RosterMsg      u32 members; each: lp pubkey_hex, lp subnet, lp label, lp machine_id,
//                  lp address (compact JSON text, empty when absent), lp last_seen,
//                  u64 lease_epoch; u32 tombstones; each: lp pubkey_hex, lp subnet, lp stamp
//   SeedUpdateMsg  u32 count; each: lp name, lp seed, u64 epoch
// A decoder takes the whole body or nothing: a short field, a text that is not UTF-8, address
// bytes that are not one JSON value, or a trailing byte refuses the message. Nothing is reserved
// from a count, so a count of 4294967295 over an empty body costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "store/roster.h"

namespace qor::seedproofx {

using Bytes = std::vector<uint8_t>;
using roster::RosterEntry;
using roster::Tombstone;

// The largest body a side of the seed-proof stream reads. A frame length of 0 or above it is
// refused before anything is allocated; exactly this much is accepted.
inline constexpr size_t SEEDPROOF_MSG_MAX = 65536;

// True when a frame of `len` body bytes may be read under `max`.
constexpr bool frame_length_ok(uint64_t len, size_t max) { return len != 0 && len <= max; }

// Reads forward through a received body. Every read is checked against the end; a failed read
// gives none.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> body) : body_(body) {}

  // The next n bytes, or none when they are not all there.
  std::optional<std::span<const uint8_t>> take(size_t n);
  std::optional<uint32_t> read_u32();
  std::optional<uint64_t> read_u64();
  // A u32 length, then that many bytes.
  std::optional<std::span<const uint8_t>> read_bytes();
  // read_bytes, which must be valid UTF-8.
  std::optional<std::string> read_string();

  size_t position() const { return pos_; }
  bool at_end() const { return pos_ == body_.size(); }

 private:
  std::span<const uint8_t> body_;
  size_t pos_ = 0;
};

struct RosterLists {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;
  bool operator==(const RosterLists&) const = default;
};

struct RosterMsg {
  // Always gives a body; one that its own decoder would refuse (a text that is not UTF-8, an
  // address too deep or with invalid text) is caught by the sender, which decodes before it sends.
  static Bytes encode(const std::vector<RosterEntry>& members,
                      const std::vector<Tombstone>& tombstones);
  static std::optional<RosterLists> decode(std::span<const uint8_t> body);
};

// One handed-over seed.
struct SeedUpdate {
  std::string name;  // the subnet
  Bytes seed;
  uint64_t epoch = 0;
  bool operator==(const SeedUpdate&) const = default;
};

struct SeedUpdateMsg {
  static Bytes encode(const std::vector<SeedUpdate>& updates);
  static std::optional<std::vector<SeedUpdate>> decode(std::span<const uint8_t> body);
};

// One subnet seed this node holds, as the mesh-seed source lists it.
struct MeshSeed {
  std::string name;
  Bytes seed;
  uint64_t epoch = 0;
  std::optional<std::pair<Bytes, uint64_t>> prev;  // the previous seed and its epoch, if kept
  bool operator==(const MeshSeed&) const = default;
};

// The seeds held for one exchange, by subnet name.
using HeldSeeds = std::map<std::string, MeshSeed>;

// The map of a source's list; of two entries with one name the later wins.
HeldSeeds held_seeds(const std::vector<MeshSeed>& list);

// The current seed and epoch of each name of `previous_only`, in its order, that is held; a name
// not held is skipped. Never a previous seed.
std::vector<SeedUpdate> seed_updates_for(const std::vector<std::string>& previous_only,
                                         const HeldSeeds& held);

}  // namespace qor::seedproofx
