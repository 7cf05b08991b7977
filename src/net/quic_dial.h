// The dial scheduler of the QUIC endpoint: how one dial of an id moves between its candidate
// addresses (staggered, concurrently) and how every dial of the endpoint shares the places that
// attempts in flight take.
//
//   auto d = co_await detail::dial_all(core, addrs, id, alpn, DialSource::Discovered, agent);
//   if (d) use(d->conn), remember(d->addr);
//
// An attempt counts as having heard from its peer only once the peer has proved the dialled id
// (its certificate checked against it). Anything else that arrives for the attempt (junk to its
// connection id, or a whole handshake from a stranger that saw its Initial) proves nothing, so
// it neither keeps the attempt's place nor ends the dial.
//
// Runs on the endpoint's runtime; each step holds the endpoint's lock, and may take the
// discovery agent's lock inside it, in the order declared on Core's lock (quic_core.h).
#pragma once

#include <memory>
#include <vector>

#include "net/mdns.h"
#include "net/quic.h"
#include "net/quic_core.h"

namespace qor::quic::detail {

// Where a dial's addresses came from, which decides how it moves on between them.
enum class DialSource {
  Given,       // the caller's: tried one after the other, each given time to prove the id
  Discovered,  // the local network's: anyone may have answered, so every address is tried
  Cached,      // discovered earlier: an address that does not prove the id is given up on
};

// The connection of a dial and the address that proved the id.
struct Dialled {
  Connection conn;
  SocketAddr addr;
};

// Dials `candidates` until one gives a confirmed connection to `id`; every other attempt is
// closed when the dial returns. With `feed`, addresses the agent learns for `id` while the dial
// runs are tried too, ahead of the candidates not yet tried; a Discovered dial also asks the
// network again while nothing has proved the id. On failure the error is a proven peer's
// refusal, else a refusal that nothing else outlived, else the last attempt's failure; and
// `*tried` (when given) lists every address the dial tried.
Task<Result<Dialled>> dial_all(std::shared_ptr<Core> core, std::vector<SocketAddr> candidates,
                               EndpointId id, Bytes alpn, DialSource source,
                               std::shared_ptr<mdns::Agent> feed = nullptr,
                               std::shared_ptr<std::vector<SocketAddr>> tried = nullptr);

}  // namespace qor::quic::detail
