// Pairing message codec.
#include "net/pairing/wire.h"

#include <algorithm>

#include "base/json_text.h"
#include "base/utf8.h"

namespace qor::wire {
namespace {

// Indexed by `body.index()` in PairMsg::name, so the order must follow the variant's alternatives.
constexpr std::string_view kNames[] = {"Abort",   "Hello",   "Announce", "Spake1",
                                       "Spake2",  "Confirm", "Done",     "Seed"};
// Catches a missing or surplus name, but not two names in the wrong order.
static_assert(std::size(kNames) == std::variant_size_v<decltype(PairMsg::body)>);

// The result converts to a PairResult of whatever type the caller returns, so one helper serves
// all the readers below.
std::unexpected<PairError> protocol(std::string text) {
  return std::unexpected(PairError::protocol(std::move(text)));
}

// The bytes read are a view into the frame body; utf8_field copies them into a string of their
// own. `context` names the field in the error text.
PairResult<std::string> read_text(WireReader& r, std::string_view context) {
  auto bytes = r.read_lp();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return utf8_field(*bytes, context);
}

// Fills `out` field by field; the first failure wins.
#define QOR_TRY_ASSIGN(dst, expr)                          \
  do {                                                     \
    auto qor_r = (expr);                                   \
    if (!qor_r) return std::unexpected(std::move(qor_r.error())); \
    dst = std::move(*qor_r);                               \
  } while (0)

// Reads the fields in the order in which encode_seed writes them; the two must change together.
// The entry's `subnet` is left at its default.
PairResult<roster::RosterEntry> read_member(WireReader& r) {
  roster::RosterEntry e;
  QOR_TRY_ASSIGN(e.pubkey_hex, read_text(r, "roster pubkey"));
  QOR_TRY_ASSIGN(e.label, read_text(r, "roster label"));
  QOR_TRY_ASSIGN(e.machine_id, read_text(r, "roster machine_id"));
  std::span<const uint8_t> address;
  QOR_TRY_ASSIGN(address, r.read_lp());
  // A zero length stands for "no address", so e.address stays unset and the parser is not run on
  // empty input.
  if (!address.empty()) {
    // The peer's JSON goes through the system's depth-capped strict parser.
    auto value = parse_json(
        std::string_view(reinterpret_cast<const char*>(address.data()), address.size()));
    if (!value) return protocol("roster address not json");
    e.address = std::move(*value);
  }
  QOR_TRY_ASSIGN(e.last_seen, read_text(r, "roster last_seen"));
  QOR_TRY_ASSIGN(e.lease_epoch, r.read_u64());
  return e;
}

PairResult<roster::Tombstone> read_tombstone(WireReader& r) {
  roster::Tombstone t;
  QOR_TRY_ASSIGN(t.pubkey_hex, read_text(r, "tombstone pubkey"));
  QOR_TRY_ASSIGN(t.stamp, read_text(r, "tombstone stamp"));
  return t;
}

// The roster block of a Seed. Counts reserve nothing: a count larger than the body can hold
// runs into "frame truncated" after as many records as there are bytes for.
PairResult<void> decode_roster(WireReader& r, PairMsg::Seed& seed) {
  uint32_t members = 0;
  QOR_TRY_ASSIGN(members, r.read_u32());
  // A record that fails ends the whole decode. The records already pushed go with it, because the
  // Seed being filled is a local of decode_fields that is dropped on error.
  for (uint32_t i = 0; i < members; ++i) {
    roster::RosterEntry e;
    QOR_TRY_ASSIGN(e, read_member(r));
    seed.members.push_back(std::move(e));
  }
  uint32_t tombstones = 0;
  QOR_TRY_ASSIGN(tombstones, r.read_u32());
  for (uint32_t i = 0; i < tombstones; ++i) {
    roster::Tombstone t;
    QOR_TRY_ASSIGN(t, read_tombstone(r));
    seed.tombstones.push_back(std::move(t));
  }
  return {};
}

// The case numbers must agree with the variant's order and with the tags the encoders pass to
// with_tag. `m` starts out holding an empty Abort, the first alternative, which the matching case
// replaces.
PairResult<PairMsg> decode_fields(WireReader& r, uint8_t tag) {
  PairMsg m;
  switch (tag) {
    case 0: {
      PairMsg::Abort a;
      // The reason is kept as the raw byte, so an unknown code still decodes here and becomes an
      // error in abort_error.
      QOR_TRY_ASSIGN(a.reason, r.read_u8());
      QOR_TRY_ASSIGN(a.value, r.read_u64());
      m.body = a;
      break;
    }
    case 1: {
      PairMsg::Hello h;
      QOR_TRY_ASSIGN(h.subnet, read_text(r, "subnet name"));
      QOR_TRY_ASSIGN(h.step, r.read_u64());
      // No flag announces the intro: whatever follows the step is read as one. A single stray byte
      // is therefore not ignored but fails with "frame truncated", since the label's length prefix
      // needs four.
      if (r.remaining() > 0) {
        Intro intro;
        QOR_TRY_ASSIGN(intro.label, read_text(r, "intro label"));
        QOR_TRY_ASSIGN(intro.machine_id, read_text(r, "intro machine id"));
        h.intro = std::move(intro);
      }
      m.body = std::move(h);
      break;
    }
    case 2: {
      PairMsg::Announce a;
      QOR_TRY_ASSIGN(a.epoch, r.read_u64());
      m.body = a;
      break;
    }
    case 3: {
      PairMsg::Spake1 s;
      std::span<const uint8_t> msg;
      QOR_TRY_ASSIGN(msg, r.read_lp());
      // `msg` points into the frame body, which read_frame_from frees when it finishes, so the
      // message takes its own copy.
      s.msg.assign(msg.begin(), msg.end());
      m.body = std::move(s);
      break;
    }
    case 4: {
      PairMsg::Spake2 s;
      std::span<const uint8_t> msg;
      QOR_TRY_ASSIGN(msg, r.read_lp());
      s.msg.assign(msg.begin(), msg.end());
      QOR_TRY_ASSIGN(s.tag, r.read_tag());
      m.body = std::move(s);
      break;
    }
    case 5: {
      PairMsg::Confirm c;
      QOR_TRY_ASSIGN(c.tag, r.read_tag());
      m.body = c;
      break;
    }
    case 6: {
      uint8_t ok = 0;
      QOR_TRY_ASSIGN(ok, r.read_u8());
      m.body = PairMsg::Done{ok != 0};
      break;
    }
    case 7: {
      PairMsg::Seed s;
      std::span<const uint8_t> seed;
      // Taking exactly the array's size (20 bytes) means the copy below fills it and cannot
      // overrun it.
      QOR_TRY_ASSIGN(seed, r.take(s.seed.size()));
      std::copy(seed.begin(), seed.end(), s.seed.begin());
      QOR_TRY_ASSIGN(s.epoch, r.read_u64());
      // A body that stops after the epoch (1 + 20 + 8 = 29 bytes) is accepted with both lists
      // empty. encode_seed itself writes both counts even when they are zero, which makes 37
      // bytes.
      if (r.remaining() > 0) {
        if (auto ok = decode_roster(r, s); !ok) return std::unexpected(std::move(ok.error()));
      }
      m.body = std::move(s);
      break;
    }
    default:
      return protocol("unknown frame tag " + std::to_string(tag));
  }
  return m;
}

#undef QOR_TRY_ASSIGN

// `reserve` is the expected number of bytes after the tag. It affects allocation only: a body that
// outgrows it is still built correctly.
Bytes with_tag(uint8_t tag, size_t reserve = 0) {
  Bytes out;
  out.reserve(1 + reserve);
  out.push_back(tag);
  return out;
}

std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Each kind reads just the member that its factory function in PairError fills; TotpWindow has
// none and uses fixed text.
std::string PairError::display() const {
  switch (kind) {
    case Kind::Io: return "pairing wire io: " + text;
    case Kind::Protocol: return "pairing wire protocol error: " + text;
    case Kind::Refused: return "pairing refused: " + refusal.display();
    case Kind::TotpWindow: return "pairing rejected: TOTP step outside the ±1 window";
    case Kind::UnknownSubnet: return "pairing rejected: unknown subnet " + text;
    case Kind::Spake: return spake.display();
    case Kind::ResponderFailed:
      if (text.empty()) {
        return "responder could not complete the pairing (a failure on its side, not a wrong code)";
      }
      return "responder could not complete the pairing: " + text;
  }
  return text;
}

// Returns a view into the body without copying, so the result must not outlive the bytes given to
// the constructor.
PairResult<std::span<const uint8_t>> WireReader::take(size_t n) {
  auto b = r_.take(n);
  if (!b) return protocol("frame truncated");
  return *b;
}

PairResult<uint8_t> WireReader::read_u8() {
  auto v = r_.u8();
  if (!v) return protocol("frame truncated");
  return *v;
}

PairResult<uint32_t> WireReader::read_u32() {
  auto v = r_.u32();
  if (!v) return protocol("frame truncated");
  return *v;
}

PairResult<uint64_t> WireReader::read_u64() {
  auto v = r_.u64();
  if (!v) return protocol("frame truncated");
  return *v;
}

// The limit is checked before the bytes are taken, so the two failures differ: a prefix of 65537
// is "out of range", while a prefix of 100 with 10 bytes left is "frame truncated". A prefix of
// exactly 65536 passes the limit, but cannot be satisfied in a frame of at most 65536 bytes that
// also holds the tag and the prefix.
PairResult<std::span<const uint8_t>> WireReader::read_lp() {
  auto len = read_u32();
  if (!len) return std::unexpected(std::move(len.error()));
  if (*len > PAIR_FIELD_MAX) return protocol("field length out of range");
  return take(*len);
}

PairResult<Tag> WireReader::read_tag() {
  auto b = take(TAG_LEN);
  if (!b) return std::unexpected(std::move(b.error()));
  Tag t{};
  std::copy(b->begin(), b->end(), t.begin());
  return t;
}

PairResult<std::string> utf8_field(std::span<const uint8_t> bytes, std::string_view context) {
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(text)) return protocol(std::string(context) + " not utf-8");
  return text;
}

// An empty body fails on the tag read with "frame truncated".
PairResult<PairMsg> PairMsg::decode(std::span<const uint8_t> body) {
  WireReader r(body);
  auto tag = r.read_u8();
  if (!tag) return std::unexpected(std::move(tag.error()));
  return decode_fields(r, *tag);
}

std::string_view PairMsg::name() const { return kNames[body.index()]; }

void put_lp(Bytes& out, std::span<const uint8_t> bytes) { bin::Writer(out).lp(bytes); }
void put_lp(Bytes& out, std::string_view text) { bin::Writer(out).lp(text); }

Bytes encode_abort(uint8_t reason, uint64_t value) {
  // 9 bytes follow the tag: one for the reason and eight for the value.
  Bytes out = with_tag(0, 9);
  bin::Writer w(out);
  w.u8(reason);
  w.u64(value);
  return out;
}

Bytes encode_hello(std::string_view subnet, uint64_t step, const std::optional<Intro>& intro) {
  Bytes out = with_tag(1);
  bin::Writer w(out);
  w.lp(subnet);
  w.u64(step);
  // Without an intro nothing more is written, and the decoder takes the end of the body as its
  // absence. An intro with two empty texts still adds eight bytes of prefixes, so it decodes as
  // present.
  if (intro) {
    w.lp(intro->label);
    w.lp(intro->machine_id);
  }
  return out;
}

Bytes encode_announce(uint64_t epoch) {
  Bytes out = with_tag(2, 8);
  bin::Writer(out).u64(epoch);
  return out;
}

Bytes encode_spake1(std::span<const uint8_t> msg_a) {
  // The 4 is the u32 length prefix that lp puts before the message.
  Bytes out = with_tag(3, 4 + msg_a.size());
  bin::Writer(out).lp(msg_a);
  return out;
}

Bytes encode_spake2(std::span<const uint8_t> msg_b, const Tag& responder_tag) {
  Bytes out = with_tag(4, 4 + msg_b.size() + TAG_LEN);
  bin::Writer w(out);
  w.lp(msg_b);
  w.raw(responder_tag);
  return out;
}

Bytes encode_confirm(const Tag& joiner_tag) {
  Bytes out = with_tag(5, TAG_LEN);
  bin::Writer(out).raw(joiner_tag);
  return out;
}

Bytes encode_done(bool ok) {
  Bytes out = with_tag(6, 1);
  out.push_back(ok ? 1 : 0);
  return out;
}

// Sets no limit on the size of the result: a roster too large for a frame is still encoded in
// full, and the refusal comes from check_frame_length when write_frame is given the body.
Bytes encode_seed(const Seed& seed, uint64_t epoch,
                  std::span<const roster::RosterEntry> members,
                  std::span<const roster::Tombstone> tombstones) {
  Bytes out = with_tag(7);
  bin::Writer w(out);
  w.raw(seed);
  w.u64(epoch);
  w.u32(static_cast<uint32_t>(members.size()));
  // One buffer serves all members to save allocations. It must be cleared for each, or a member
  // without an address would be sent with the previous member's.
  std::string address;
  for (const auto& e : members) {
    w.lp(e.pubkey_hex);
    w.lp(e.label);
    w.lp(e.machine_id);
    address.clear();
    if (e.address) {
      // Roster addresses come from strictly read files and peers, so they are valid UTF-8;
      // should one not be, its bad bytes are replaced rather than the encoding failing.
      if (!dump_json_to(address, *e.address)) {
        // The assignment discards anything the failed call may have left in the buffer. Indent -1
        // keeps the JSON compact, as the layout requires.
        address = e.address->dump(-1, ' ', false, Json::error_handler_t::replace);
      }
    }
    w.lp(text_bytes(address));
    w.lp(e.last_seen);
    w.u64(e.lease_epoch);
  }
  w.u32(static_cast<uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    w.lp(t.pubkey_hex);
    w.lp(t.stamp);
  }
  return out;
}

PairError expected_error(std::string_view expected, const PairMsg& received) {
  return PairError::protocol("expected " + std::string(expected) + ", got " +
                             std::string(received.name()));
}

// `value` matters for RateLimited alone, and is ignored for the other reasons. An Abort carries no
// subnet name, so for UnknownSubnet the caller supplies the one it asked for.
PairError abort_error(uint8_t reason, uint64_t value, std::string_view own_subnet) {
  switch (reason) {
    case static_cast<uint8_t>(AbortReason::Busy):
      return PairError::refused(ratelimit::PairRefusal::busy());
    case static_cast<uint8_t>(AbortReason::RateLimited):
      return PairError::refused(ratelimit::PairRefusal::rate_limited(value));
    case static_cast<uint8_t>(AbortReason::TotpWindow):
      return PairError::totp_window();
    case static_cast<uint8_t>(AbortReason::UnknownSubnet):
      return PairError::unknown_subnet(std::string(own_subnet));
    case static_cast<uint8_t>(AbortReason::ResponderFailure):
      return PairError::responder_failed();
    case static_cast<uint8_t>(AbortReason::JoinerFailure):
      // JoinerFailure is reported as a failed key confirmation, so it displays with the SPAKE2
      // error's own text.
      return PairError::from_spake(spake::SpakeError::confirmation_failed());
    default:
      return PairError::protocol("unknown abort reason " + std::to_string(reason));
  }
}

// The parser's error is turned into text here, because PairError has no member to carry it.
PairResult<identity::IdentityPublicKey> remote_key(std::span<const uint8_t> remote_id) {
  auto key = identity::parse_public_key(remote_id);
  if (!key) {
    return protocol("invalid remote id: " + std::string(identity::to_string(key.error())));
  }
  return *key;
}

// Returns the error when the length is refused and nullopt when it is fine, so callers test for a
// refusal. Zero is refused because a body holds at least its tag byte. The parameter is 64 bits
// wide so that the writer can pass a body's size unnarrowed; it casts to u32 only after this
// check.
std::optional<PairError> check_frame_length(uint64_t len) {
  if (len == 0 || len > PAIR_FRAME_MAX) {
    return PairError::protocol("frame length " + std::to_string(len) + " out of range");
  }
  return std::nullopt;
}

}  // namespace qor::wire
