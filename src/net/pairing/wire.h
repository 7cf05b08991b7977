// The pairing wire protocol: the eight messages of a ceremony, their byte layout, the frames
// that carry them on the pairing stream, and the ceremony's error type.
//
// Frame: body length as u32 big-endian, 1 to PAIR_FRAME_MAX, then the body. Body: one tag byte,
// then the message's fields: integers big-endian (1, 4 or 8 bytes), byte strings and texts with
// a u32 length prefix (at most PAIR_FIELD_MAX when read; texts must be UTF-8), fixed arrays raw.
//
//   tag 0 Abort    reason u8, value u64
//   tag 1 Hello    subnet text, step u64, [label text, machine_id text]   (joiner)
//   tag 2 Announce epoch u64                                               (responder)
//   tag 3 Spake1   msg bytes                                               (joiner)
//   tag 4 Spake2   msg bytes, tag [32]                                     (responder)
//   tag 5 Confirm  tag [32]                                                (joiner)
//   tag 6 Done     ok u8 (non-zero is true)                                (responder)
//   tag 7 Seed     seed [20], epoch u64, [member count u32, members,       (responder)
//                  tombstone count u32, tombstones]
//
// A member is pubkey_hex, label, machine_id (texts), address (bytes: compact JSON, empty for
// none), last_seen (text), lease_epoch u64; a tombstone is pubkey_hex and stamp (texts). Their
// `subnet` is not sent: decoded entries have it empty for the receiver to fill in.
//
// Decoding ignores bytes after the last field, allocates nothing a length has not already been
// checked for, and reserves nothing for counts. The frame reader and writer over a stream are
// in net/pairing/wire_io.h; everything here is pure.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/pairing/bin.h"
#include "net/pairing/ratelimit.h"
#include "net/pairing/spake.h"
#include "net/pairing/totp.h"
#include "net/pairing/transcript.h"
#include "proto/identity.h"
#include "store/roster.h"

namespace qor::wire {

using Bytes = std::vector<uint8_t>;
using transcript::Tag;
using transcript::TAG_LEN;
using Seed = std::array<uint8_t, totp::TOTP_SEED_LEN>;

inline constexpr uint32_t PAIR_FRAME_MAX = 65536;
inline constexpr uint32_t PAIR_FIELD_MAX = 65536;

// The codes carried in an Abort. Any other code is never sent and reads as a protocol error.
enum class AbortReason : uint8_t {
  Busy = 1,
  RateLimited = 2,  // value: seconds until a new attempt is allowed
  TotpWindow = 3,
  UnknownSubnet = 4,
  ResponderFailure = 5,  // the responder's own failure, never a sign of a wrong code
  JoinerFailure = 6,
};

// The error of every pairing wire operation and of the ceremony.
struct PairError {
  // ResponderFailed: the responder could not complete the ceremony for a reason of its own
  // (its stored seed is unreadable, its roster does not fit in a Seed frame, ...). On the
  // responder it carries what went wrong; on the joiner (from Abort ResponderFailure) nothing.
  // It is never a wrong code: the joiner does not retry, and the responder's limiter does not
  // count it against the joiner.
  enum class Kind { Io, Protocol, Refused, TotpWindow, UnknownSubnet, Spake, ResponderFailed };

  Kind kind = Kind::Protocol;
  // Io and Protocol: the detail; UnknownSubnet: the subnet name; ResponderFailed: the detail,
  // empty on the joiner.
  std::string text;
  ratelimit::PairRefusal refusal;
  spake::SpakeError spake;

  static PairError io(std::string t) { return {Kind::Io, std::move(t), {}, {}}; }
  static PairError protocol(std::string t) { return {Kind::Protocol, std::move(t), {}, {}}; }
  static PairError refused(ratelimit::PairRefusal r) { return {Kind::Refused, {}, r, {}}; }
  static PairError totp_window() { return {Kind::TotpWindow, {}, {}, {}}; }
  static PairError unknown_subnet(std::string name) {
    return {Kind::UnknownSubnet, std::move(name), {}, {}};
  }
  static PairError from_spake(spake::SpakeError e) { return {Kind::Spake, {}, {}, std::move(e)}; }
  static PairError responder_failed(std::string detail = {}) {
    return {Kind::ResponderFailed, std::move(detail), {}, {}};
  }

  // "pairing wire io: {}", "pairing wire protocol error: {}", "pairing refused: {}",
  // "pairing rejected: TOTP step outside the ±1 window", "pairing rejected: unknown subnet {}",
  // the SPAKE2 error's own text, or "responder could not complete the pairing: {}" (without a
  // detail: "... the pairing (a failure on its side, not a wrong code)").
  std::string display() const;

  bool operator==(const PairError&) const = default;
};

template <class T>
using PairResult = std::expected<T, PairError>;

// What a joining node says about itself at the end of its Hello.
struct Intro {
  std::string label;
  std::string machine_id;
  bool operator==(const Intro&) const = default;
};

// The fields of each message (named PairMsg::Abort, PairMsg::Hello, ... below).
struct AbortMsg {
  uint8_t reason = 0;
  uint64_t value = 0;
  bool operator==(const AbortMsg&) const = default;
};
struct HelloMsg {
  std::string subnet;
  uint64_t step = 0;
  std::optional<Intro> intro;
  bool operator==(const HelloMsg&) const = default;
};
struct AnnounceMsg {
  uint64_t epoch = 0;
  bool operator==(const AnnounceMsg&) const = default;
};
struct Spake1Msg {
  Bytes msg;
  bool operator==(const Spake1Msg&) const = default;
};
struct Spake2Msg {
  Bytes msg;
  Tag tag{};
  bool operator==(const Spake2Msg&) const = default;
};
struct ConfirmMsg {
  Tag tag{};
  bool operator==(const ConfirmMsg&) const = default;
};
struct DoneMsg {
  bool ok = false;
  bool operator==(const DoneMsg&) const = default;
};
struct SeedMsg {
  Seed seed{};
  uint64_t epoch = 0;
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
  bool operator==(const SeedMsg&) const = default;
};

// One decoded message. The alternatives are declared in tag order: `body.index()` is the tag.
struct PairMsg {
  using Abort = AbortMsg;
  using Hello = HelloMsg;
  using Announce = AnnounceMsg;
  using Spake1 = Spake1Msg;
  using Spake2 = Spake2Msg;
  using Confirm = ConfirmMsg;
  using Done = DoneMsg;
  using Seed = SeedMsg;

  std::variant<Abort, Hello, Announce, Spake1, Spake2, Confirm, Done, Seed> body;

  // Decodes one frame body; every refusal is a Protocol error.
  static PairResult<PairMsg> decode(std::span<const uint8_t> body);

  // "Abort", "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done" or "Seed".
  std::string_view name() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&body);
  }

  bool operator==(const PairMsg&) const = default;
};

// The body's reader: a position in the body and the primitive reads, each failing with the
// protocol error of its kind ("frame truncated", "field length out of range").
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> body) : r_(body) {}

  PairResult<std::span<const uint8_t>> take(size_t n);
  PairResult<uint8_t> read_u8();
  PairResult<uint32_t> read_u32();
  PairResult<uint64_t> read_u64();
  PairResult<std::span<const uint8_t>> read_lp();
  PairResult<Tag> read_tag();
  size_t remaining() const { return r_.remaining(); }

 private:
  bin::Reader r_;
};

// The bytes as text, or "{context} not utf-8".
PairResult<std::string> utf8_field(std::span<const uint8_t> bytes, std::string_view context);

// Appends the length as u32 big-endian, then the bytes.
void put_lp(Bytes& out, std::span<const uint8_t> bytes);
void put_lp(Bytes& out, std::string_view text);

// Bodies ready for a frame; none can fail.
Bytes encode_abort(uint8_t reason, uint64_t value);
Bytes encode_hello(std::string_view subnet, uint64_t step, const std::optional<Intro>& intro);
Bytes encode_announce(uint64_t epoch);
Bytes encode_spake1(std::span<const uint8_t> msg_a);
Bytes encode_spake2(std::span<const uint8_t> msg_b, const Tag& responder_tag);
Bytes encode_confirm(const Tag& joiner_tag);
Bytes encode_done(bool ok);
Bytes encode_seed(const Seed& seed, uint64_t epoch,
                  std::span<const roster::RosterEntry> members,
                  std::span<const roster::Tombstone> tombstones);

// Protocol "expected {expected}, got {name of received}".
PairError expected_error(std::string_view expected, const PairMsg& received);

// The joiner's reading of a received Abort: ResponderFailure is the responder's own failure
// (ResponderFailed), never a confirmation failure.
PairError abort_error(uint8_t reason, uint64_t value, std::string_view own_subnet);

// The pairing connection's remote node id as a public key, or Protocol "invalid remote id: {}".
PairResult<identity::IdentityPublicKey> remote_key(std::span<const uint8_t> remote_id);

// Protocol "frame length {} out of range" unless 1 <= len <= PAIR_FRAME_MAX; shared by the
// reader, which refuses such a frame, and the writer, which refuses to send one.
std::optional<PairError> check_frame_length(uint64_t len);

}  // namespace qor::wire
