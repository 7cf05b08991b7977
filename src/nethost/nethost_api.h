// What the broker uses of the network host: the operations its network commands call and the
// records that cross between the two. The running host implements this interface; tests of the
// broker use a recording double instead.
//
// Every operation is synchronous to its caller. Those that touch the network (dial, open_stream,
// send, pair_join) run to completion on the host's own runtime and must never be called from a
// task of that runtime; the others only take the host's locks on the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ipc/conn_writer.h"
#include "net/endpoint.h"
#include "net/pairing/ratelimit.h"
#include "net/pairing/wire.h"

namespace qor::msg {
struct NetStreamInfo;
}

namespace qor::nethost {

// A connection row's identity as the host returns it.
struct ConnInfo {
  uint64_t conn_id = 0;
  std::string remote_id_hex;  // the peer's node id; the host's own id for the loopback row

  bool operator==(const ConnInfo&) const = default;
};

// The failure of a pair-join ceremony.
struct PairJoinError {
  enum class Kind { NoSeedHolder, WrongCode, Refused, UnknownSubnet, ClockSkew, Other };

  Kind kind = Kind::Other;
  // NoSeedHolder: the search's failure; UnknownSubnet: the subnet name; Other: the whole text.
  std::string text;
  // Refused only: busy with another ceremony, or rate-limited with a retry-after.
  ratelimit::PairRefusal refusal;

  static PairJoinError no_seed_holder(std::string why) {
    return {Kind::NoSeedHolder, std::move(why), {}};
  }
  static PairJoinError wrong_code() { return {Kind::WrongCode, {}, {}}; }
  static PairJoinError refused(ratelimit::PairRefusal r) { return {Kind::Refused, {}, r}; }
  static PairJoinError unknown_subnet(std::string name) {
    return {Kind::UnknownSubnet, std::move(name), {}};
  }
  static PairJoinError clock_skew() { return {Kind::ClockSkew, {}, {}}; }
  static PairJoinError other(std::string text) { return {Kind::Other, std::move(text), {}}; }

  // A failed ceremony's error as a join's: Io and Protocol become Other with the same text,
  // Refused stays Refused, TotpWindow is ClockSkew, UnknownSubnet keeps its name, and every
  // SPAKE2 or key-confirmation failure is WrongCode, and the responder's own failure is Other
  // with the ceremony error's text. NoSeedHolder never comes from here.
  static PairJoinError from_pair_error(const wire::PairError& e);

  // "no seed-holder found: {}", "pairing confirmation failed (wrong code?)", "responder busy
  // with another ceremony" / "rate-limited — retry in {}s", "responder holds no subnet '{}'",
  // "TOTP step rejected — check this machine's clock", or the text itself.
  std::string display() const;

  // The broker's reply class: "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet",
  // "clock-skew" or "other".
  std::string_view reply_class() const;
  // The retry-after of a rate-limited refusal; absent for every other case.
  std::optional<uint64_t> retry_after_secs() const;

};

class NetHost {
 public:
  virtual ~NetHost() = default;

  // Status.
  virtual uint64_t conn_count() = 0;
  virtual std::string node_id_hex() = 0;
  virtual Json addr_json() = 0;

  // Connections. `dial` is bounded by the QUIC operation bound.
  virtual Result<ConnInfo> dial(const endpoint::NetAddr& addr) = 0;
  virtual void remember_dial_op(uint64_t op_id, uint64_t conn_id) = 0;
  virtual std::optional<uint64_t> dialed_conn_for_op(uint64_t op_id) = 0;
  virtual std::optional<ConnInfo> conn_info(uint64_t conn_id) = 0;
  virtual Json remote_addr(uint64_t conn_id) = 0;
  virtual ConnInfo dial_loopback() = 0;

  // Pairing: the joiner's side of the ceremony, bounded by the ceremony's own limits. The
  // success value is the confirmation text.
  virtual std::expected<std::string, PairJoinError> pair_join(
      const std::string& subnet, const std::string& code,
      const std::optional<endpoint::NetAddr>& responder) = 0;

  // Peer streams. `open_stream` and `send` are bounded by the QUIC operation bound.
  virtual Result<uint64_t> open_stream(uint64_t conn_id) = 0;
  virtual void remember_stream_op(uint64_t op_id, uint64_t stream_id) = 0;
  virtual std::optional<uint64_t> opened_stream_for_op(uint64_t op_id) = 0;
  virtual Status send(uint64_t stream_id, std::span<const uint8_t> bytes, bool finish) = 0;
  virtual std::vector<msg::NetStreamInfo> streams() = 0;

  // Subscriptions. A stream's frames go straight onto the subscriber's writer, each whole under
  // the writer's lock, from whichever thread pushes the chunk. Presence events (the replay and
  // the live ones behind it) are queued for the subscriber and written by a thread of its own;
  // a presence subscribe returns once its replay is out (bounded: a client that does not take
  // it in time is cut off), so that it precedes the reply to the client's next request.
  virtual Status subscribe_stream(uint64_t stream_id, transport::ConnWriterRef writer,
                                  uint64_t from_seq) = 0;
  virtual void subscribe_presence(transport::ConnWriterRef writer, uint64_t from_seq) = 0;
  // Clear a subscription only when `writer` is the very subscriber (identity, not content).
  virtual void unsubscribe_stream_if(uint64_t stream_id,
                                     const transport::ConnWriterRef& writer) = 0;
  virtual void unsubscribe_presence_if(const transport::ConnWriterRef& writer) = 0;
};

}  // namespace qor::nethost
