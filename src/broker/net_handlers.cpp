// The broker's network commands, each forwarded to the network host.

#include "broker/net_handlers.h"

#include <optional>
#include <string>
#include <utility>

#include "base/record.h"
#include "broker/broker.h"
#include "ipc/msg.h"
#include "nethost/nethost_api.h"

namespace qor::broker {
namespace {

using effect::EffectKind;
using effect::EffectOutcome;
using transport::ConnWriterRef;

// Copies the text into a string of its own, because the shared failure constants are string views.
// The returned std::unexpected converts to both result types used below, HandlerStatus and
// HandlerResult<uint64_t>.
std::unexpected<std::string> fail(std::string_view text) {
  return handler_failure(std::string(text));
}

}  // namespace

// Returns void because a missing host is itself an answer here, not a failure to report.
void handle_net_status(const Broker& broker, const ConnWriterRef& writer) {
  msg::NetStatusReply reply;
  if (nethost::NetHost* net = broker.net()) {
    reply.enabled = true;
    reply.node_id_hex = net->node_id_hex();
    reply.addr = net->addr_json();
    reply.conn_count = net->conn_count();
  } else {
    // node_id_hex is left unset in this branch, so the frame carries no such key instead of an
    // empty id.
    reply.enabled = false;
    reply.addr = nullptr;
    reply.conn_count = 0;
  }
  send_frame(writer, msg::make_frame(std::move(reply)));
}

// Without an op id every request dials anew. With one, the reply is built from what the host
// remembers for that op id, not from the dial's own result, so the first request and a repeat take
// the same path from the lookup onwards.
HandlerStatus handle_net_dial(const Broker& broker, const ConnWriterRef& writer, Json payload) {
  auto req = read_payload<msg::NetDialReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  nethost::NetHost* net = broker.net();
  if (net == nullptr) return fail(kNetDisabledNoHost);
  // The address is converted before any journal work, so a malformed one is reported without using
  // up the op id. This check follows the host check: without a host, a present but malformed addr
  // is answered as net disabled.
  auto addr = endpoint::net_addr_from_json(req->addr);
  if (!addr) return handler_failure("bad net-dial addr: " + addr.error());

  // Nothing is journaled on this path, so applied_now is true each time and the host's error text
  // goes out without a prefix.
  if (!req->op_id) {
    auto info = net->dial(*addr);
    if (!info) return handler_failure(std::move(info.error().message));
    Json remote = net->remote_addr(info->conn_id);
    send_frame(writer, msg::net_dialed_frame(info->conn_id, std::move(info->remote_id_hex),
                                             std::nullopt, true, std::move(remote)));
    return {};
  }

  const uint64_t op_id = *req->op_id;
  // The step runs only while the key is not done. If eight clients race with op id 77, one dial is
  // made and the other seven get the outcome without dialing. A failed step leaves the key
  // pending, so the same op id may dial again.
  auto outcome = broker.effects().run_once(0, op_id, EffectKind::NetDial, [&]() -> Status {
    auto info = net->dial(*addr);
    if (!info) return std::unexpected(std::move(info.error()));
    // The id has to be remembered inside the step: once the step succeeds the key counts as done,
    // and each later request with this op id relies on the lookup below.
    net->remember_dial_op(op_id, info->conn_id);
    return {};
  });
  if (!outcome) return handler_failure("net-dial failed: " + outcome.error().message);
  // The journal knows only that the key is done; the connection it made is the host's to know.
  auto conn_id = net->dialed_conn_for_op(op_id);
  // The lookup is also empty when the op id was first spent on a send or a stream open, since the
  // key (0, op_id) carries no kind.
  if (!conn_id) {
    return fail(
        "net-dial op already applied but its connection is no longer held (broker restarted); "
        "retry with a fresh op_id");
  }
  // The connection may have closed since it was dialed. The op id still maps to its conn id, but
  // the host has no row for it, and a done key is not dialed again.
  auto info = net->conn_info(*conn_id);
  if (!info) return fail("dialed connection missing from the conn table");
  Json remote = net->remote_addr(info->conn_id);
  send_frame(writer, msg::net_dialed_frame(info->conn_id, std::move(info->remote_id_hex), op_id,
                                           *outcome == EffectOutcome::AppliedNow,
                                           std::move(remote)));
  return {};
}

// Takes no payload, so an op_id in the request has no effect: nothing is journaled, and the reply
// carries no op_id and a null remote_addr.
HandlerStatus handle_net_dial_loopback(const Broker& broker, const ConnWriterRef& writer) {
  nethost::NetHost* net = broker.net();
  if (net == nullptr) return fail(kNetDisabledNoHost);
  nethost::ConnInfo row = net->dial_loopback();
  send_frame(writer, msg::net_dialed_frame(row.conn_id, std::move(row.remote_id_hex),
                                           std::nullopt, true, nullptr));
  return {};
}

HandlerStatus handle_pair_join(const Broker& broker, const ConnWriterRef& writer, Json payload) {
  auto req = read_payload<msg::PairJoinReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  nethost::NetHost* net = broker.net();
  if (net == nullptr) return fail(kNetDisabledNoHost);
  // Stays empty when the request names no responder or gives null, and the host then gets no
  // address. A malformed address is refused before the ceremony starts.
  std::optional<endpoint::NetAddr> responder;
  if (req->responder_addr) {
    auto addr = endpoint::net_addr_from_json(*req->responder_addr);
    if (!addr) return handler_failure("bad pair-join responder_addr: " + addr.error());
    responder.emplace(std::move(*addr));
  }

  auto joined = net->pair_join(req->subnet, req->code, responder);
  msg::PairJoinReply reply;
  if (joined) {
    reply.ok = true;
    reply.detail = std::move(*joined);
  } else {
    // A failed ceremony is an answer, not a failure of the command.
    const nethost::PairJoinError& e = joined.error();
    reply.ok = false;
    reply.failure_class = std::string(e.reply_class());
    // Optional even within one class: a refusal with a 30 second wait carries 30, while a busy
    // responder has the same class and no wait.
    reply.retry_after_secs = e.retry_after_secs();
    reply.detail = e.display();
  }
  send_frame(writer, msg::make_frame(std::move(reply)));
  return {};
}

// Follows the same two paths as handle_net_dial: a plain open each time without an op id, or a
// journaled open whose stream id is then looked up at the host.
HandlerStatus handle_net_stream_open(const Broker& broker, const ConnWriterRef& writer,
                                     Json payload) {
  auto req = read_payload<msg::NetStreamOpenReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  nethost::NetHost* net = broker.net();
  if (net == nullptr) return fail(kNetDisabled);
  const uint64_t conn_id = req->conn_id;

  if (!req->op_id) {
    auto stream_id = net->open_stream(conn_id);
    if (!stream_id) return handler_failure(std::move(stream_id.error().message));
    send_frame(writer,
               msg::make_frame(msg::NetStreamOpened{*stream_id, conn_id, std::nullopt, true}));
    return {};
  }

  const uint64_t op_id = *req->op_id;
  // An open is journaled with the same kind as a send, NetSend. As in a dial, the new id is
  // remembered inside the step, before the key counts as done.
  auto outcome = broker.effects().run_once(0, op_id, EffectKind::NetSend, [&]() -> Status {
    auto stream_id = net->open_stream(conn_id);
    if (!stream_id) return std::unexpected(std::move(stream_id.error()));
    net->remember_stream_op(op_id, *stream_id);
    return {};
  });
  if (!outcome) return handler_failure("net-stream-open failed: " + outcome.error().message);
  auto stream_id = net->opened_stream_for_op(op_id);
  if (!stream_id) {
    return fail(
        "stream-open op already applied but its stream is no longer held (broker restarted); "
        "retry with a fresh op_id");
  }
  // Whether the stream is still open is not checked: the client learns that from its use.
  send_frame(writer, msg::make_frame(msg::NetStreamOpened{
                         *stream_id, conn_id, op_id, *outcome == EffectOutcome::AppliedNow}));
  return {};
}

HandlerStatus handle_net_stream_send(const Broker& broker, const ConnWriterRef& writer,
                                     Json payload) {
  auto req = read_payload<msg::NetStreamSendReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  // Decoding comes before the host check because the data is part of the payload: bad base64 is
  // reported as such even on a broker without a host.
  auto bytes = msg::b64_decode(req->data_b64);
  if (!bytes) return handler_failure("bad net-stream-send base64: " + bytes.error().display());
  nethost::NetHost* net = broker.net();
  if (net == nullptr) return fail(kNetDisabled);
  const uint64_t stream_id = req->stream_id;
  const bool finish = req->finish;

  if (!req->op_id) {
    auto sent = net->send(stream_id, *bytes, finish);
    if (!sent) return handler_failure(std::move(sent.error().message));
    return {};  // a send without op id has no reply
  }

  const uint64_t op_id = *req->op_id;
  auto outcome = broker.effects().run_once(0, op_id, EffectKind::NetSend, [&]() -> Status {
    // The send yields no id, so nothing is remembered at the host. That is why a repeat after a
    // broker restart can still be answered, with applied_now false, where a dial or an open must
    // ask for a fresh op id.
    return net->send(stream_id, *bytes, finish);
  });
  if (!outcome) return handler_failure("net-stream-send failed: " + outcome.error().message);
  send_frame(writer, msg::make_frame(msg::NetSent{stream_id, op_id,
                                                  *outcome == EffectOutcome::AppliedNow}));
  return {};
}

HandlerStatus handle_net_streams(const Broker& broker, const ConnWriterRef& writer) {
  nethost::NetHost* net = broker.net();
  if (net == nullptr) return fail(kNetDisabled);
  // The rows go out in the order the host gives them; no sorting happens here.
  send_frame(writer, msg::make_frame(msg::NetStreamsReply{net->streams()}));
  return {};
}

// The id is returned only when the host accepted the subscription. The connection leaves those
// streams when it ends, and a failed subscription must not be among them.
HandlerResult<uint64_t> handle_net_stream_subscribe(const Broker& broker,
                                                    const ConnWriterRef& writer, Json payload) {
  auto req = read_payload<msg::NetStreamSubscribeReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  nethost::NetHost* net = broker.net();
  if (net == nullptr) return fail(kNetDisabled);
  // The host replays the retained chunks (and the end of a finished stream) during this call.
  auto subscribed = net->subscribe_stream(req->stream_id, writer, req->from_seq);
  if (!subscribed) return handler_failure(std::move(subscribed.error().message));
  return req->stream_id;
}

HandlerStatus handle_net_presence_subscribe(const Broker& broker, const ConnWriterRef& writer,
                                            Json payload) {
  auto req = read_payload<msg::NetPresenceSubscribeReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  nethost::NetHost* net = broker.net();
  if (net == nullptr) return fail(kNetDisabled);
  // Takes the log over from any earlier subscriber and replays from `from_seq`; the
  // subscription's own writer sends the replay, then the live events. The call returns once the
  // replay is out, so the reply to this client's next request comes after every replayed event.
  net->subscribe_presence(writer, req->from_seq);
  return {};
}

// The flag handle is null when none is installed, and the reply then says honored is false. The
// store comes before the reply, so a client that reads honored as true knows the flag is already
// raised.
void handle_brain_restart(const Broker& broker, const ConnWriterRef& writer) {
  bool honored = false;
  if (RestartFlag flag = broker.brain_restart_flag()) {
    flag->store(true, std::memory_order_seq_cst);
    honored = true;
  }
  send_frame(writer, msg::make_frame(msg::BrainRestarted{honored}));
}

}  // namespace qor::broker
