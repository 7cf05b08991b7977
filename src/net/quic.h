// The QUIC endpoint layer: QUIC (ngtcp2) with TLS 1.3 (GnuTLS) keyed by the node's Ed25519
// identity, over UDP sockets that the endpoint owns, on the runtime of net/runtime.h.
//
//   auto ep = co_await quic::bind(config);                      // Result<Endpoint>
//   auto conn = co_await ep->connect(peer_addr, alpn);          // dial: peer id proven
//   auto in = co_await ep->accept();                            // optional<Incoming>
//   auto c = co_await in->accept()->handshake();                // Result<Connection>
//   auto [send, recv] = (co_await conn->open_bi()).value();
//   co_await send.write_all(bytes);  send.finish();
//   auto data = co_await recv.read_to_end(4096);
//   conn->close(0, "done");
//
// Handles are cheap to copy (Endpoint, Connection) or move-only (the two stream halves); they
// may be used from any task of any runtime. Every asynchronous operation honours cancellation
// (a time bound or an abort): it throws asio's operation_aborted and leaves the connection
// usable. Dropping the last handle of a connection closes it with code 0; dropping a sending
// half that was not finished finishes it; dropping a receiving half that was not read to its
// end asks the peer to stop sending. The endpoint lives while any handle of it or of its
// connections exists, and closes everything when the last one goes.
//
// Address lookup: an endpoint bound with `local_discovery` advertises itself on the local network
// with multicast DNS (net/mdns.h), and a dial to an address without an IP address asks the local
// network for the id. What the layer cannot do on these machines: relay servers are configured
// but never contacted, there is no public address discovery, NAT traversal or router port
// mapping.
//
// The layer runs on ngtcp2 1.x (1.11 is what both supported Debian releases ship). It sets no
// qlog writer, and must not: ngtcp2 writes a peer's transport parameters into qlog through a
// fixed stack buffer that some builds (Debian 12's backport among them) have not had mended
// (CVE-2026-40170), and without a writer that code never runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/result.h"
#include "net/quic_addr.h"
#include "net/quic_tls.h"
#include "net/runtime.h"
#include "proto/identity.h"

namespace qor::quic {

using rt::Task;

// What tests may reach beyond this face of the layer (net/quic_test_util.h).
class TestAccess;

namespace detail {
class Core;
struct Conn;
struct Stream;
struct ConnToken;
}  // namespace detail

// Transport settings of an endpoint; everything not listed is the QUIC layer's default.
struct TransportConfig {
  std::chrono::milliseconds keep_alive_interval{15000};  // zero: no keep-alive
  std::chrono::milliseconds max_idle_timeout{60000};
};

enum class RelayMode { Default, Custom, Disabled };

// The relay servers of RelayMode::Custom (URLs). Relays are configured but never used here.
struct RelayMap {
  std::vector<std::string> urls;
  bool operator==(const RelayMap&) const = default;
};

struct EndpointConfig {
  identity::SecretBytes secret{};
  std::vector<Bytes> alpns;  // accepted ALPN labels, in order of preference
  std::shared_ptr<const TransportConfig> transport = std::make_shared<TransportConfig>();
  // Sockets to bind; nothing means the defaults, 0.0.0.0:0 and [::]:0.
  std::optional<std::vector<SocketAddr>> bind_addrs;
  RelayMode relay_mode = RelayMode::Default;
  RelayMap relay_map;
  // Advertise this endpoint on the local network with multicast DNS, and look ids up there
  // when a dial has no IP address for them.
  bool local_discovery = false;
  bool port_mapping = true;  // no router can be reached here: recorded, never acted on
  // How datagrams meet the kernel. Auto lets it cut and join them where it can (segmentation
  // offload on send, UDP_GRO on receive), and falls back to batches of plain datagrams where it
  // cannot (a device without the offload refuses the first segmented send). Off takes the plain
  // path from the start, as where the socket options are refused at bind.
  enum class UdpOffload { Auto, Off };
  UdpOffload udp_offload = UdpOffload::Auto;
  // The congestion controller of every connection of the endpoint. CUBIC is the default, as in
  // ngtcp2; the others are there to be compared with it (the lossy-relay benchmark does).
  enum class Congestion { Cubic, Reno, Bbr };
  Congestion congestion = Congestion::Cubic;
};

// What an endpoint tells its peers they may send it (max_udp_payload_size): room for the jumbo
// frames of a local network. A client's first datagram, sent before it can know this, is taken
// up to the largest a UDP datagram can be where the kernel offers receive offload (UDP_GRO).
inline constexpr size_t kMaxDatagramTaken = 16384;

// What a connection's sending side has seen of its path.
struct PathStats {
  size_t path_max_datagram = 0;  // the largest datagram the path is known to carry
  size_t largest_sent = 0;       // the largest datagram sent, path MTU probes aside
  // The congestion controller's state (zero before the connection is open): the window, the
  // bytes sent and neither acknowledged nor declared lost, the slow-start threshold (UINT64_MAX
  // while in slow start), the smoothed and the least round-trip time.
  uint64_t cwnd = 0;
  uint64_t bytes_in_flight = 0;
  uint64_t ssthresh = 0;
  std::chrono::nanoseconds smoothed_rtt{0};
  std::chrono::nanoseconds min_rtt{0};
};

// Why and how a connection ended.
struct CloseInfo {
  enum class Kind {
    LocallyClosed,      // we closed it (code and reason are ours)
    ApplicationClosed,  // the peer closed it with an application code and reason
    TransportClosed,    // the peer closed it with a transport error
    TimedOut,           // idle time-out or handshake time-out
    Reset,              // stateless reset by the peer
    EndpointClosed,     // our endpoint was closed or dropped
    Failed,             // a local failure: handshake refused, protocol error
  };
  Kind kind = Kind::Failed;
  uint64_t code = 0;
  Bytes reason;
  std::string detail;  // local explanation, for Failed
  std::string text() const;
};

struct PathInfo {
  SocketAddr remote;
  bool closed = false;
};

class Connection;

// The sending half of a bidirectional stream.
class SendStream {
 public:
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  int64_t id() const;
  // Queues all of `data` for sending, waiting while the stream's send buffer is full. Fails when
  // the stream was stopped by the peer, reset, finished, or the connection has ended.
  Task<Status> write_all(Bytes data);
  // Queues all of `data` at once when the stream's send buffer has room for all of it, from any
  // thread and without waiting for anything but the endpoint's lock: true then. False, with
  // `data` left as it was, when write_all would have to wait. Fails as write_all does.
  Result<bool> try_write(Bytes& data);
  // As try_write, and the end of the stream with the data: no event of the connection can come
  // between the two. False, with nothing queued and the stream open, when there is no room.
  Result<bool> try_write_final(Bytes& data);
  // Tells the peer that no more data follows. Fails when already finished or reset.
  Status finish();
  // Abandons the stream's data with an application error code.
  void reset(uint64_t code);

 private:
  friend class Connection;
  friend class TestAccess;
  SendStream(std::shared_ptr<detail::ConnToken> t, std::shared_ptr<detail::Stream> s);
  Result<bool> queue_now(Bytes& data, bool fin);
  std::shared_ptr<detail::ConnToken> token_;
  std::shared_ptr<detail::Stream> stream_;
};

// The receiving half of a bidirectional stream.
class RecvStream {
 public:
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  int64_t id() const;
  // The next bytes in stream order, at most `max` (at least 1), or nothing at the end. Bytes
  // come in chunks of up to 64 KiB as they arrived: a chunk read whole is handed over as it is,
  // without a copy, so a read gives at most one such chunk however large `max` is.
  Task<Result<std::optional<Bytes>>> read_chunk(size_t max) { return read_chunk(max, nullptr); }
  // The same, with the chunk read into `*spare` (moved out, left empty) when it fills at least
  // half of it: memory fetched, and its pages touched, before the bytes came. A smaller chunk
  // comes as read_chunk(max) gives it and `*spare` stays as it was.
  Task<Result<std::optional<Bytes>>> read_chunk(size_t max, Bytes* spare);
  // Exactly `n` bytes; fails (unexpected end of file) when the stream ends first.
  Task<Result<Bytes>> read_exact(size_t n);
  // Everything up to the end; fails when more than `limit` bytes arrive.
  Task<Result<Bytes>> read_to_end(size_t limit);
  // Asks the peer to stop sending, with an application error code.
  void stop(uint64_t code);

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<detail::ConnToken> t, std::shared_ptr<detail::Stream> s);
  std::shared_ptr<detail::ConnToken> token_;
  std::shared_ptr<detail::Stream> stream_;
};

using BiStream = std::pair<SendStream, RecvStream>;

// An established connection whose peer id was proven by the handshake.
class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::ConnToken> t);

  EndpointId remote_id() const;
  Bytes alpn() const;

  // Opens a bidirectional stream (waiting while the peer's stream limit is reached). The peer
  // learns of it when the first data or the finish arrives.
  Task<Result<BiStream>> open_bi();
  // The next bidirectional stream the peer opened.
  Task<Result<BiStream>> accept_bi();

  // Closes the connection at once with an application code and reason; the CONNECTION_CLOSE
  // is sent before this returns.
  void close(uint64_t code, std::span<const uint8_t> reason);
  void close(uint64_t code, std::string_view reason) {
    close(code, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reason.data()),
                                         reason.size()));
  }
  // Waits until the connection has ended, for any reason.
  Task<CloseInfo> closed();
  std::optional<CloseInfo> close_reason() const;
  // The connection's network paths (one here: QUIC without multipath).
  std::vector<PathInfo> paths() const;
  PathStats path_stats() const;

  bool operator==(const Connection& o) const { return token_ == o.token_; }

 private:
  std::shared_ptr<detail::ConnToken> token_;
};

// A connection attempt whose handshake is under way (or done).
class Connecting {
 public:
  Task<Result<Connection>> handshake();

 private:
  friend class Incoming;
  explicit Connecting(std::shared_ptr<detail::ConnToken> t) : token_(std::move(t)) {}
  std::shared_ptr<detail::ConnToken> token_;
};

// An incoming connection attempt, as `Endpoint::accept` gives it.
class Incoming {
 public:
  Result<Connecting> accept();
  SocketAddr remote_addr() const;

 private:
  friend class Endpoint;
  explicit Incoming(std::shared_ptr<detail::ConnToken> t) : token_(std::move(t)) {}
  std::shared_ptr<detail::ConnToken> token_;
};

class Endpoint {
 public:
  explicit Endpoint(std::shared_ptr<detail::Core> core);

  EndpointId id() const;
  // The sockets' bound addresses.
  std::vector<SocketAddr> bound_addrs() const;
  // The transport addresses this endpoint can be reached at: its sockets' addresses, with the
  // interface addresses for sockets bound to an any-address. Relays add nothing here.
  std::set<TransportAddr> direct_addrs() const;
  EndpointAddr addr() const { return EndpointAddr(id(), direct_addrs()); }
  const EndpointConfig& config() const;

  // Dials `addr` with one ALPN label. Completes once the handshake is confirmed, so the server
  // has checked our certificate too; the server's key must be `addr.id`. Without an IP address
  // in `addr`, an endpoint with local discovery looks the id up on the local network (waiting
  // up to mdns::kLookupWait) and tries every address found; the error then says that no address
  // was found for the id on the local network.
  Task<Result<Connection>> connect(EndpointAddr addr, Bytes alpn);
  // The next incoming connection, or nothing once the endpoint is closed.
  Task<std::optional<Incoming>> accept();
  // Closes every connection (code 0) and the endpoint; accept gives nothing afterwards.
  Task<void> close();
  bool is_closed() const;
  // Connections the endpoint still keeps, closing ones included.
  size_t connection_count() const;

  bool operator==(const Endpoint& o) const { return core_ == o.core_; }

 private:
  friend class TestAccess;
  std::shared_ptr<detail::Core> core_;
};

// Binds an endpoint on the runtime of the calling task. Fails when a socket cannot be bound or
// TLS cannot be set up; nothing stays bound then.
Task<Result<Endpoint>> bind(EndpointConfig config);

}  // namespace qor::quic
