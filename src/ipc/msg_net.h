// The network half of the message catalogue: the commands that drive the node's network host,
// and its replies and events. Endpoint addresses travel as opaque JSON values (`addr`,
// `responder_addr`, `remote_addr`); turning one into an endpoint address is the handler's job.
// Absent optional values are left out of written JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace qor::msg {

// ---------------------------------------------------------------------------------------------
// Commands.

// Kinds whose payload is not read.
inline constexpr std::string_view kNetStatusKind = "net-status";
inline constexpr std::string_view kNetDialLoopbackKind = "net-dial-loopback";
inline constexpr std::string_view kNetStreamsKind = "net-streams";

// Dial a peer; `addr` may be any JSON value, null included, at this layer.
struct NetDialReq {
  static constexpr std::string_view kKind = "net-dial";
  Json addr;
  std::optional<uint64_t> op_id;

  bool operator==(const NetDialReq&) const = default;
  static constexpr auto json_def() {
    return record<NetDialReq>("NetDialReq", required("addr", &NetDialReq::addr),
                              optional("op_id", &NetDialReq::op_id));
  }
};

// Join a subnet by pairing; without `responder_addr` the host finds the responder itself.
struct PairJoinReq {
  static constexpr std::string_view kKind = "pair-join";
  std::string subnet;
  std::string code;
  std::optional<Json> responder_addr;

  bool operator==(const PairJoinReq&) const = default;
  static constexpr auto json_def() {
    return record<PairJoinReq>("PairJoinReq", required("subnet", &PairJoinReq::subnet),
                               required("code", &PairJoinReq::code),
                               optional("responder_addr", &PairJoinReq::responder_addr));
  }
};

struct NetStreamOpenReq {
  static constexpr std::string_view kKind = "net-stream-open";
  uint64_t conn_id = 0;
  std::optional<uint64_t> op_id;

  bool operator==(const NetStreamOpenReq&) const = default;
  static constexpr auto json_def() {
    return record<NetStreamOpenReq>("NetStreamOpenReq",
                                    required("conn_id", &NetStreamOpenReq::conn_id),
                                    optional("op_id", &NetStreamOpenReq::op_id));
  }
};

// Bytes for a stream, in base64 (the broker decodes them); `finish` ends the sending side after.
struct NetStreamSendReq {
  static constexpr std::string_view kKind = "net-stream-send";
  uint64_t stream_id = 0;
  std::string data_b64;
  std::optional<uint64_t> op_id;
  bool finish = false;

  bool operator==(const NetStreamSendReq&) const = default;
  static constexpr auto json_def() {
    return record<NetStreamSendReq>("NetStreamSendReq",
                                    required("stream_id", &NetStreamSendReq::stream_id),
                                    required("data_b64", &NetStreamSendReq::data_b64),
                                    optional("op_id", &NetStreamSendReq::op_id),
                                    defaulted("finish", &NetStreamSendReq::finish));
  }
};

struct NetStreamSubscribeReq {
  static constexpr std::string_view kKind = "net-stream-subscribe";
  uint64_t stream_id = 0;
  uint64_t from_seq = 0;

  bool operator==(const NetStreamSubscribeReq&) const = default;
  static constexpr auto json_def() {
    return record<NetStreamSubscribeReq>(
        "NetStreamSubscribeReq", required("stream_id", &NetStreamSubscribeReq::stream_id),
        required("from_seq", &NetStreamSubscribeReq::from_seq));
  }
};

// The presence cursor: the first event sequence number wanted. Written {"from_seq":N}.
struct NetPresenceSubscribeReq {
  static constexpr std::string_view kKind = "net-presence-subscribe";
  uint64_t from_seq = 0;

  bool operator==(const NetPresenceSubscribeReq&) const = default;
  static constexpr auto json_def() {
    return record<NetPresenceSubscribeReq>("NetPresenceSubscribeReq",
                                           required("from_seq",
                                                    &NetPresenceSubscribeReq::from_seq));
  }
};

// ---------------------------------------------------------------------------------------------
// Replies and events.

// Without a network host: {"enabled":false,"addr":null,"conn_count":0}.
struct NetStatusReply {
  static constexpr std::string_view kKind = "net-status-reply";
  bool enabled = false;
  std::optional<std::string> node_id_hex;
  Json addr;
  uint64_t conn_count = 0;

  bool operator==(const NetStatusReply&) const = default;
  static constexpr auto json_def() {
    return record<NetStatusReply>("NetStatusReply", required("enabled", &NetStatusReply::enabled),
                                  optional("node_id_hex", &NetStatusReply::node_id_hex),
                                  defaulted("addr", &NetStatusReply::addr),
                                  defaulted("conn_count", &NetStatusReply::conn_count));
  }
};

// A connection that a dial produced (`applied_now`) or found again by its `op_id`.
struct NetDialed {
  static constexpr std::string_view kKind = "net-dialed";
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<uint64_t> op_id;
  bool applied_now = false;
  Json remote_addr;

  bool operator==(const NetDialed&) const = default;
  static constexpr auto json_def() {
    return record<NetDialed>("NetDialed", required("conn_id", &NetDialed::conn_id),
                             required("remote_id_hex", &NetDialed::remote_id_hex),
                             optional("op_id", &NetDialed::op_id),
                             defaulted("applied_now", &NetDialed::applied_now),
                             defaulted("remote_addr", &NetDialed::remote_addr));
  }
};

// The outcome of a pair-join; `class` (one of "no-seed-holder", "wrong-code", "rate-limited",
// "unknown-subnet", "clock-skew", "other") only on failure.
struct PairJoinReply {
  static constexpr std::string_view kKind = "pair-joined";
  bool ok = false;
  std::optional<std::string> failure_class;  // key "class"
  std::optional<uint64_t> retry_after_secs;
  std::string detail;

  bool operator==(const PairJoinReply&) const = default;
  static constexpr auto json_def() {
    return record<PairJoinReply>("PairJoinReply", required("ok", &PairJoinReply::ok),
                                 optional("class", &PairJoinReply::failure_class),
                                 optional("retry_after_secs", &PairJoinReply::retry_after_secs),
                                 defaulted("detail", &PairJoinReply::detail));
  }
};

struct NetStreamOpened {
  static constexpr std::string_view kKind = "net-stream-opened";
  uint64_t stream_id = 0;
  uint64_t conn_id = 0;
  std::optional<uint64_t> op_id;
  bool applied_now = false;

  bool operator==(const NetStreamOpened&) const = default;
  static constexpr auto json_def() {
    return record<NetStreamOpened>("NetStreamOpened",
                                   required("stream_id", &NetStreamOpened::stream_id),
                                   required("conn_id", &NetStreamOpened::conn_id),
                                   optional("op_id", &NetStreamOpened::op_id),
                                   defaulted("applied_now", &NetStreamOpened::applied_now));
  }
};

// Sent only for a send that carried an `op_id`, so `op_id` is always there.
struct NetSent {
  static constexpr std::string_view kKind = "net-sent";
  uint64_t stream_id = 0;
  uint64_t op_id = 0;
  bool applied_now = false;

  bool operator==(const NetSent&) const = default;
  static constexpr auto json_def() {
    return record<NetSent>("NetSent", required("stream_id", &NetSent::stream_id),
                           required("op_id", &NetSent::op_id),
                           defaulted("applied_now", &NetSent::applied_now));
  }
};

// One stream of the network host.
struct NetStreamInfo {
  uint64_t stream_id = 0;
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;

  bool operator==(const NetStreamInfo&) const = default;
  static constexpr auto json_def() {
    return record<NetStreamInfo>("NetStreamInfo", required("stream_id", &NetStreamInfo::stream_id),
                                 required("conn_id", &NetStreamInfo::conn_id),
                                 required("remote_id_hex", &NetStreamInfo::remote_id_hex),
                                 required("next_seq", &NetStreamInfo::next_seq),
                                 defaulted("finished", &NetStreamInfo::finished),
                                 defaulted("initiated_locally", &NetStreamInfo::initiated_locally));
  }
};

struct NetStreamsReply {
  static constexpr std::string_view kKind = "net-streams-reply";
  std::vector<NetStreamInfo> streams;

  bool operator==(const NetStreamsReply&) const = default;
  static constexpr auto json_def() {
    return record<NetStreamsReply>("NetStreamsReply",
                                   defaulted("streams", &NetStreamsReply::streams));
  }
};

// One chunk received on a peer stream, numbered from 0, its bytes in base64.
struct NetStreamData {
  static constexpr std::string_view kKind = "net-stream-data";
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  std::string data_b64;

  bool operator==(const NetStreamData&) const = default;
  static constexpr auto json_def() {
    return record<NetStreamData>("NetStreamData", required("stream_id", &NetStreamData::stream_id),
                                 required("seq", &NetStreamData::seq),
                                 required("data_b64", &NetStreamData::data_b64));
  }
};

// The end of a peer stream; `next_seq` is the number of chunks it carried.
struct NetStreamEof {
  static constexpr std::string_view kKind = "net-stream-eof";
  uint64_t stream_id = 0;
  uint64_t next_seq = 0;

  bool operator==(const NetStreamEof&) const = default;
  static constexpr auto json_def() {
    return record<NetStreamEof>("NetStreamEof", required("stream_id", &NetStreamEof::stream_id),
                                required("next_seq", &NetStreamEof::next_seq));
  }
};

// One record of the presence log; `kind` is "connected" or "disconnected" but read as any text.
struct NetPresenceEvent {
  static constexpr std::string_view kKind = "net-presence-event";
  uint64_t seq = 0;
  std::string kind;
  uint64_t conn_id = 0;
  std::string remote_id_hex;

  bool operator==(const NetPresenceEvent&) const = default;
  static constexpr auto json_def() {
    return record<NetPresenceEvent>("NetPresenceEvent", required("seq", &NetPresenceEvent::seq),
                                    required("kind", &NetPresenceEvent::kind),
                                    required("conn_id", &NetPresenceEvent::conn_id),
                                    required("remote_id_hex", &NetPresenceEvent::remote_id_hex));
  }
};

}  // namespace qor::msg
