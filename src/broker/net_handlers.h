// The broker's network commands: each reads its record from the request's payload, calls the
// broker's network host on the connection's thread and answers on the connection's writer, or
// returns the failure text that the dispatcher sends as an "error" event.
//
// Every handler checks its payload before it checks for a host, so a bad payload is reported as
// such on a broker without one too. "net-dial", "net-stream-open" and "net-stream-send" with an
// `op_id` run their network step under the effect journal, key (0, op_id): one op id names at
// most one network effect, whichever of the three used it first, also across a broker restart
// over the same journal. What the step produced (a connection or stream id) is remembered only by
// the host, so after a restart "net-dial" and "net-stream-open" ask the client for a fresh op id.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "broker/handler_result.h"
#include "ipc/conn_writer.h"

namespace qor::broker {

class Broker;

// The failures of a broker bound without a network host.
inline constexpr std::string_view kNetDisabledNoHost =
    "net disabled: this broker was bound without a network host";
inline constexpr std::string_view kNetDisabled = "net disabled";

// "net-status": the host's id, address and connection count; without a host
// {"enabled":false,"addr":null,"conn_count":0}. Never fails.
void handle_net_status(const Broker& broker, const transport::ConnWriterRef& writer);

// "net-dial" → "net-dialed".
HandlerStatus handle_net_dial(const Broker& broker, const transport::ConnWriterRef& writer,
                              Json payload);

// "net-dial-loopback" → "net-dialed" with the host's own loopback row.
HandlerStatus handle_net_dial_loopback(const Broker& broker,
                                       const transport::ConnWriterRef& writer);

// "pair-join" → "pair-joined", also when the ceremony failed (with its class); fails only
// before the ceremony starts.
HandlerStatus handle_pair_join(const Broker& broker, const transport::ConnWriterRef& writer,
                               Json payload);

// "net-stream-open" → "net-stream-opened".
HandlerStatus handle_net_stream_open(const Broker& broker, const transport::ConnWriterRef& writer,
                                     Json payload);

// "net-stream-send" → "net-sent" when the request carried an `op_id`, else no reply.
HandlerStatus handle_net_stream_send(const Broker& broker, const transport::ConnWriterRef& writer,
                                     Json payload);

// "net-streams" → "net-streams-reply".
HandlerStatus handle_net_streams(const Broker& broker, const transport::ConnWriterRef& writer);

// "net-stream-subscribe": makes the connection the stream's subscriber; no reply (the host
// writes the stream's data and end onto the writer). Returns the stream id.
HandlerResult<uint64_t> handle_net_stream_subscribe(const Broker& broker,
                                                    const transport::ConnWriterRef& writer,
                                                    Json payload);

// "net-presence-subscribe": makes the connection the presence log's subscriber; no reply (the
// host writes the presence events onto the writer).
HandlerStatus handle_net_presence_subscribe(const Broker& broker,
                                            const transport::ConnWriterRef& writer, Json payload);

// "brain-restart" → "brain-restarted": raises the installed flag, if any. Needs no host.
void handle_brain_restart(const Broker& broker, const transport::ConnWriterRef& writer);

}  // namespace qor::broker
