// The node's QUIC endpoint: a thin layer over the QUIC endpoint layer (net/quic.h) that binds
// an endpoint from the node identity and a few settings, connects with one ALPN label, accepts,
// closes, and reports the endpoint's own id and address and a connection's peer address. It
// also holds the JSON form of an endpoint address, which reaches local clients, peers and files:
//
//   {"id": "<64 lowercase hex>", "addrs": [{"Ip": "127.0.0.1:4433"}, {"Relay": "https://..."}]}
//
// Binding, connecting, accepting and closing are asynchronous (they run on the network host's
// runtime); the id and address queries are plain calls.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "net/quic.h"
#include "net/runtime.h"
#include "proto/identity.h"

namespace qor::endpoint {

using rt::Task;
using Endpoint = quic::Endpoint;
using Connection = quic::Connection;
using Incoming = quic::Incoming;
// An endpoint address: the endpoint id and a set of transport addresses.
using NetAddr = quic::EndpointAddr;
using TransportAddr = quic::TransportAddr;

// The ALPN label of node-to-node connections.
inline constexpr std::string_view kNetAlpn = "qor-core/net/0";

// Which relay servers the endpoint uses. Relays cannot be reached from these machines: the
// setting is kept by the endpoint and no relay is ever contacted.
class RelaySetting {
 public:
  enum class Kind { Default, Custom, Disabled };
  static RelaySetting Default() { return RelaySetting(Kind::Default, {}); }
  static RelaySetting Custom(quic::RelayMap relays) {
    return RelaySetting(Kind::Custom, std::move(relays));
  }
  static RelaySetting Disabled() { return RelaySetting(Kind::Disabled, {}); }

  Kind kind() const { return kind_; }
  const quic::RelayMap& relays() const { return relays_; }
  bool operator==(const RelaySetting&) const = default;

 private:
  RelaySetting(Kind k, quic::RelayMap r) : kind_(k), relays_(std::move(r)) {}
  Kind kind_;
  quic::RelayMap relays_;
};

// Which local sockets the endpoint binds.
class BindMode {
 public:
  enum class Kind { Default, Loopback, Port };
  // The endpoint layer's defaults: 0.0.0.0:0 and [::]:0.
  static BindMode Default() { return BindMode(Kind::Default, 0); }
  // Exactly 127.0.0.1:0 then [::1]:0, no router port mapping; `port` is ignored.
  static BindMode Loopback(uint16_t port = 0) { return BindMode(Kind::Loopback, port); }
  // Exactly 0.0.0.0:port then [::]:port; 0 lets the system choose.
  static BindMode Port(uint16_t port) { return BindMode(Kind::Port, port); }

  Kind kind() const { return kind_; }
  uint16_t port() const { return port_; }
  bool operator==(const BindMode&) const = default;

 private:
  BindMode(Kind k, uint16_t p) : kind_(k), port_(p) {}
  Kind kind_;
  uint16_t port_;
};

// The error of bind and connect, carrying the endpoint layer's display text.
class EndpointError {
 public:
  enum class Kind { Bind, Connect };
  static EndpointError Bind(std::string text) { return EndpointError(Kind::Bind, std::move(text)); }
  static EndpointError Connect(std::string text) {
    return EndpointError(Kind::Connect, std::move(text));
  }
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "endpoint bind failed: {}" or "connect failed: {}".
  std::string text() const;
  bool operator==(const EndpointError&) const = default;

 private:
  EndpointError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

// Keep-alive every 15 seconds, idle time-out 60 seconds, the QUIC layer's defaults otherwise. A
// fresh value per call, shared with the endpoint that is bound with it.
std::shared_ptr<const quic::TransportConfig> transport_config();

// Binds an endpoint whose id is the identity's public key, negotiating ALPN from `alpns` (in
// this order). With `no_mdns` false the endpoint advertises itself on the local network with
// multicast DNS, and a connect to an address holding only an id looks the id up there.
Task<std::expected<Endpoint, EndpointError>> bind(identity::IdentityKey identity,
                                                  RelaySetting relay, bool no_mdns,
                                                  std::vector<Bytes> alpns, BindMode bind);

// Connects with one ALPN label. The connection's remote id is `addr`'s id, proven by the
// handshake.
Task<std::expected<Connection, EndpointError>> connect(Endpoint ep, NetAddr addr, Bytes alpn);
// connect with "qor-core/net/0".
Task<std::expected<Connection, EndpointError>> connect_net(Endpoint ep, NetAddr addr);

// The next incoming connection attempt, or nothing once the endpoint is closed.
Task<std::optional<Incoming>> accept(Endpoint ep);

// Closes every connection of the endpoint (peers see them end) and the endpoint itself.
Task<void> close(Endpoint ep);

// The endpoint's id and the transport addresses it can be reached at.
NetAddr own_addr(const Endpoint& ep);
// The remote id of a connection with the remote addresses of its open paths.
NetAddr peer_addr(const Connection& conn);
identity::IdentityPublicKey public_key(const Endpoint& ep);
std::string id_hex(const Endpoint& ep);
Endpoint share(const Endpoint& ep);

// The JSON form of an endpoint address: the transport addresses in ascending order.
Json net_addr_to_json(const NetAddr& addr);
// Reads the JSON form; `addrs` is taken as a set (order ignored, repeats merged). The error is
// the decoder's message ("missing field `id`", "invalid type: null, expected struct NetAddr").
std::expected<NetAddr, std::string> net_addr_from_json(const Json& j);

}  // namespace qor::endpoint
