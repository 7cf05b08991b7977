// Inside the QUIC endpoint layer: the state of one endpoint, its connections and their streams,
// and the ngtcp2 machinery that drives them. Only quic.cpp, the engine's own files (quic_core.cpp,
// quic_admission.cpp, quic_send.cpp, quic_close.cpp), the test access of net/quic_test_util.h and
// the receive-path fuzzer include this. `Core` shows quic.cpp the few operations it needs; its
// state and the rest of its work are the engine's own.
//
// Locking: everything of one endpoint (sockets, the connection table, every ngtcp2 connection
// and its callbacks, stream buffers, waiter registrations) is guarded by the endpoint's lock,
// `Core::mutex()`. ngtcp2 has no locks of its own, so every call on a connection, callbacks
// included, runs under it. The lock is never held across a co_await: a task that must wait
// registers an rt::Waiter under the lock, releases it and awaits the waiter; whoever changes the
// state wakes it. Clang checks the rule (base/thread_annotations.h): the endpoint's state is
// QOR_GUARDED_BY its lock, and every function of it that needs the lock QOR_REQUIRES it.
//
// A connection and its streams name the same lock from inside, by a reference to it (`Conn::mu`,
// `Stream::mu`), and their fields are QOR_GUARDED_BY that; a function handed a connection
// requires the endpoint's lock and the connection's. The analysis cannot see that these are one
// object, so it is told (QOR_ASSERT_CAPABILITY) where a connection or a stream is reached from
// what the endpoint holds: Core::assert_owns and Conn::assert_owns where the engine takes one out
// of its tables or makes one, ConnLock where the application's handles take the lock (these three
// check that the locks are one, a comparison of two addresses), and an assertion at the top of
// each ngtcp2 callback, which can only run inside our call on its connection. None takes a lock.
//
// The endpoint's lock is taken before the lock of its discovery agent, and a stream's `rx_mu`
// after it: the order is declared on the locks (QOR_ACQUIRED_BEFORE/AFTER) and checked by the
// compiler under -Wthread-safety-beta.
//
// One exception: the bytes a stream received and not yet read are guarded by the stream's own
// `Stream::rx_mu`. A reader that finds
// bytes takes them under that lock alone, so it does not wait while another thread works through
// a burst of datagrams under the endpoint's lock; it credits the peer for them later, under the
// endpoint's lock.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/annotated_mutex.h"
#include "base/fatal.h"
#include "base/thread_annotations.h"
#include "net/mdns.h"
#include "net/quic.h"
#include "net/quic_send_buffer.h"

namespace qor::quic::detail {

using WaiterPtr = std::shared_ptr<rt::Waiter>;

// The endpoint's lock: it passes between the runtime's threads many thousand times a second
// under bulk traffic, each time held for microseconds (base/annotated_mutex.h).
using SpinMutex = qor::SpinMutex;

}  // namespace qor::quic::detail

namespace qor::quic::detail {

// Most bytes a reader takes before it waits for the endpoint's lock to credit the peer for them
// (it credits sooner whenever the lock is free). Well under the stream's flow-control window, so
// the peer never runs dry for it.
constexpr size_t kCreditLag = 256u << 10;

// The chunks that hold a stream's received bytes start at the small size and grow with what is
// unread, up to the large one: a stream that trickles holds little, a bulk stream's reader is
// handed chunks of the large size without a copy.
constexpr size_t kRxChunkMin = 4u << 10;
constexpr size_t kRxChunkMax = 64u << 10;

struct Stream {
  // Stream `id` of a connection whose endpoint's lock is `endpoint_lock`.
  Stream(int64_t id_, SpinMutex& endpoint_lock) : id(id_), mu(endpoint_lock) {}
  const int64_t id;
  // The endpoint's lock, the same object as the connection's `Conn::mu`: it guards everything of
  // the stream but the received bytes.
  SpinMutex& mu;

  // Receiving side: bytes that arrived and were not read yet, `rx.front()[rx_head..]` and the
  // chunks after it, and the bytes read that the peer was not credited for yet. Every chunk but
  // the last is full, so the chunks hold at most twice the unread bytes (and a small first
  // chunk); the peer's flow-control window bounds those. These are guarded by `rx_mu`.
  SpinMutex rx_mu QOR_ACQUIRED_AFTER(mu);
  std::deque<Bytes> rx QOR_GUARDED_BY(rx_mu);
  size_t rx_head QOR_GUARDED_BY(rx_mu) = 0;
  size_t rx_size QOR_GUARDED_BY(rx_mu) = 0;  // unread bytes in all
  size_t rx_credit QOR_GUARDED_BY(rx_mu) = 0;
  bool rx_fin QOR_GUARDED_BY(mu) = false;               // the peer finished: all is in `rx`
  std::optional<uint64_t> rx_reset QOR_GUARDED_BY(mu);  // the peer reset it with this code
  bool rx_stopped QOR_GUARDED_BY(mu) = false;           // we stopped reading
  WaiterPtr rx_waiter QOR_GUARDED_BY(mu);

  // Sending side: the bytes queued and not yet acknowledged, and the end (see SendBuffer), and
  // how the stream stands with ngtcp2.
  SendBuffer tx QOR_GUARDED_BY(mu);
  bool tx_shut QOR_GUARDED_BY(mu) = false;       // the peer stopped us, or we reset
  bool flow_blocked QOR_GUARDED_BY(mu) = false;  // waiting for the peer's flow-control credit
  bool queued QOR_GUARDED_BY(mu) = false;        // in the connection's send queue
  WaiterPtr tx_waiter QOR_GUARDED_BY(mu);

  bool closed QOR_GUARDED_BY(mu) = false;      // ngtcp2 closed the stream in both directions
  bool rx_touched QOR_GUARDED_BY(mu) = false;  // in its connection's `rx_touched`

  size_t rx_available() const QOR_REQUIRES(rx_mu) { return rx_size; }
};

enum class Phase {
  Handshake,  // keys being agreed
  Open,       // established: server handshake completed, client handshake confirmed
  // From Closing on, the ngtcp2 and TLS state is freed (`nc` and `tls` are null).
  Closing,    // we sent CONNECTION_CLOSE; answering late packets with it
  Draining,   // the peer closed; waiting out the draining period silently
  Gone,       // removed from the endpoint
};

class Core;

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<rt::Context> c, Core* core, uint64_t id, bool server);
  ~Conn();
  void free_protocol_state() QOR_REQUIRES(mu);

  // Set when the connection is made and never changed: read without the lock.
  std::shared_ptr<rt::Context> ctx;  // first: destroyed after the timer
  Core* const core;
  const uint64_t id;
  const bool server;
  // The endpoint's lock, the same object as `core->mutex()`: it guards everything below.
  SpinMutex& mu;
  // How ngtcp2's TLS glue finds the connection; set when it is made, read only by ngtcp2.
  ngtcp2_crypto_conn_ref ref{};

  // Tells the analysis that the lock of `s` is held: `s` is a stream of this connection, whose
  // lock is the connection's (checked).
  void assert_owns(const Stream& s) const QOR_REQUIRES(mu) QOR_ASSERT_CAPABILITY(s.mu) {
    fatal_unless(&s.mu == &mu, "a stream of another endpoint's connection");
  }
  // The same for a stream that may be none.
  void assert_owns(const std::shared_ptr<Stream>& s) const QOR_REQUIRES(mu)
      QOR_ASSERT_CAPABILITY(s->mu) {
    fatal_unless(!s || &s->mu == &mu, "a stream of another endpoint's connection");
  }

  // Where the connection runs: set when it is made, before it is shared, and not changed after;
  // guarded all the same, since every reader holds the lock anyway.
  size_t sock QOR_GUARDED_BY(mu) = 0;
  sockaddr_storage local_sa QOR_GUARDED_BY(mu){};
  socklen_t local_len QOR_GUARDED_BY(mu) = 0;
  sockaddr_storage remote_sa QOR_GUARDED_BY(mu){};
  socklen_t remote_len QOR_GUARDED_BY(mu) = 0;
  SocketAddr remote QOR_GUARDED_BY(mu);

  ngtcp2_conn* nc QOR_GUARDED_BY(mu) = nullptr;
  gnutls_session_t tls QOR_GUARDED_BY(mu) = nullptr;

  Phase phase QOR_GUARDED_BY(mu) = Phase::Handshake;
  // How it ended, once it has for the application.
  std::optional<CloseInfo> ended QOR_GUARDED_BY(mu);
  bool handshake_completed QOR_GUARDED_BY(mu) = false;  // our side of the TLS handshake is done
  bool stateless_reset QOR_GUARDED_BY(mu) = false;
  // A datagram came to one of its connection ids. Anyone who saw its Initial can send one, so
  // this proves nothing of the peer: whether the peer proved the id dialled is `peer`.
  bool received QOR_GUARDED_BY(mu) = false;
  // When the last datagram of this connection that decrypted came: junk sent to its ids by a
  // stranger does not keep a silent client's handshake alive. Initials made by one who saw the
  // client's first Initial do decrypt (their keys come from the id it sent in the clear), so they
  // keep it, but only until the handshake time-out.
  ngtcp2_tstamp last_received QOR_GUARDED_BY(mu) = 0;
  // The latest time stamp given to ngtcp2 for this connection. ngtcp2 asserts that its time
  // stamps never go back; a datagram's stamp is taken when its batch left the socket, before
  // the earlier datagrams of the batch were worked through, and what they made us send took a
  // later one. Every stamp handed over goes through `stamp`.
  ngtcp2_tstamp last_ts QOR_GUARDED_BY(mu) = 0;
  ngtcp2_tstamp stamp(ngtcp2_tstamp ts) QOR_REQUIRES(mu) { return last_ts = std::max(last_ts, ts); }
  // Server: the peer's address is proven (it returned our Retry token, or finished its
  // handshake). Until then every answer we send counts against kAmplificationFactor times what it
  // sent.
  bool validated QOR_GUARDED_BY(mu) = false;
  bool counted QOR_GUARDED_BY(mu) = false;  // server: counted in Core's handshakes in flight
  std::string host_key QOR_GUARDED_BY(mu);  // server: the peer's IP address, the key of that count
  // Server: the ids of the client's Initial, which key a close sent before a version is agreed.
  ngtcp2_cid client_scid QOR_GUARDED_BY(mu){};
  ngtcp2_cid client_dcid QOR_GUARDED_BY(mu){};
  // Bytes received from an unproven address while closing, and what our CONNECTION_CLOSE
  // resends cost.
  uint64_t closing_rx QOR_GUARDED_BY(mu) = 0;
  uint64_t closing_tx QOR_GUARDED_BY(mu) = 0;
  bool dirty QOR_GUARDED_BY(mu) = false;  // has output to write after the current batch
  // A worker is asked to flush what another thread queued.
  bool flush_posted QOR_GUARDED_BY(mu) = false;
  size_t largest_sent QOR_GUARDED_BY(mu) = 0;  // the largest datagram sent, path MTU probes aside
  // The sizes path MTU discovery tries on this connection's path; ngtcp2 reads them from here.
  std::array<uint16_t, 8> pmtud_probes QOR_GUARDED_BY(mu){};

  std::optional<EndpointId> expected_peer QOR_GUARDED_BY(mu);  // client: the id dialled
  std::optional<EndpointId> peer QOR_GUARDED_BY(mu);           // proven by the peer's certificate
  Bytes alpn_offer QOR_GUARDED_BY(mu);                         // client: the one label offered
  Bytes alpn QOR_GUARDED_BY(mu);                               // negotiated
  std::string failure QOR_GUARDED_BY(mu);                      // why we refused the handshake

  std::map<int64_t, std::shared_ptr<Stream>> streams QOR_GUARDED_BY(mu);
  // Peer-opened, not yet accepted.
  std::deque<std::shared_ptr<Stream>> incoming QOR_GUARDED_BY(mu);
  std::deque<std::shared_ptr<Stream>> sendq QOR_GUARDED_BY(mu);
  // Streams that received bytes in the current batch of datagrams: their readers are woken once,
  // when the batch has been taken in, and find all of it; not at its first packet, to race the
  // rest of the batch for the stream's lock a few packets at a time.
  std::vector<std::shared_ptr<Stream>> rx_touched QOR_GUARDED_BY(mu);
  std::vector<WaiterPtr> waiters QOR_GUARDED_BY(mu);  // waiting on the connection's state
  std::vector<std::string> cids QOR_GUARDED_BY(mu);   // our routing keys in the endpoint's table

  asio::steady_timer timer QOR_GUARDED_BY(mu);
  ngtcp2_tstamp armed_at QOR_GUARDED_BY(mu) = UINT64_MAX;
  uint64_t timer_gen QOR_GUARDED_BY(mu) = 0;

  // Our CONNECTION_CLOSE, for answering packets in the closing period.
  Bytes close_pkt QOR_GUARDED_BY(mu);
  int close_resends QOR_GUARDED_BY(mu) = 0;
  ngtcp2_tstamp drain_deadline QOR_GUARDED_BY(mu) = 0;

  ngtcp2_path path() QOR_REQUIRES(mu) {
    return ngtcp2_path{{reinterpret_cast<sockaddr*>(&local_sa), local_len},
                       {reinterpret_cast<sockaddr*>(&remote_sa), remote_len},
                       nullptr};
  }
};

struct Socket {
  explicit Socket(asio::io_context& io) : sock(io) {}
  asio::ip::udp::socket sock;
  SocketAddr local;
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  bool gso = true;         // kernel segmentation offload still believed to work
  bool gro = false;        // the kernel joins received datagrams (UDP_GRO is on)
  bool blocked = false;    // the last send would block; `pending` waits for room
  Bytes pending;
  size_t pending_gso = 0;
  sockaddr_storage pending_to{};
  socklen_t pending_to_len = 0;
};

// One dial attempt in flight.
struct DialPlace {
  uint64_t conn_id = 0;  // the attempt's Conn::id
  std::weak_ptr<Conn> conn;
  EndpointId id;  // the id dialled
  rt::Clock::time_point started;
};

// The places that every dial of an endpoint takes its attempts from, and the dials waiting for
// one. quic.cpp's dials decide who gets a place; the endpoint only keeps them, under its lock.
class DialPlaces {
 public:
  const std::vector<DialPlace>& all() const { return places_; }
  size_t size() const { return places_.size(); }
  // The places held by attempts at `id`.
  size_t of(const EndpointId& id) const {
    return static_cast<size_t>(std::count_if(places_.begin(), places_.end(),
                                             [&](const DialPlace& p) { return p.id == id; }));
  }
  void take(DialPlace p) { places_.push_back(std::move(p)); }
  // Gives back the place of attempt `conn_id`, if it holds one, and wakes the dials waiting.
  void give_back(uint64_t conn_id);
  // Has `w` woken when a place is given back.
  void wait(WaiterPtr w) { waiters_.push_back(std::move(w)); }

 private:
  std::vector<DialPlace> places_;
  std::vector<WaiterPtr> waiters_;
};

// One endpoint: its sockets, its connections and the routing of datagrams to them. What the
// endpoint's public face (quic.cpp) needs is below; the rest of its state is the engine's own.
class Core : public std::enable_shared_from_this<Core> {
 public:
  // The endpoint of `cfg`, presenting `creds`, with nothing bound yet (see create).
  Core(std::shared_ptr<rt::Context> c, EndpointConfig cfg, EndpointId own,
       std::shared_ptr<tls::Credentials> creds);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Binds the sockets of `config` and starts reading them, and local-network discovery when the
  // config asks for it. Fails when a socket cannot be bound or TLS cannot be set up.
  static Result<std::shared_ptr<Core>> create(std::shared_ptr<rt::Context> ctx,
                                              EndpointConfig config);

  // Set when the endpoint is made: read without the lock.
  const EndpointId& own_id() const { return own_id_; }
  const EndpointConfig& config() const { return config_; }
  // Local-network discovery, when the endpoint enabled it; closed with the endpoint.
  const std::shared_ptr<mdns::Agent>& mdns() const { return mdns_; }

  // The endpoint's lock (see the top of this file).
  SpinMutex& mutex() const QOR_RETURN_CAPABILITY(mu_) { return mu_; }
  // Tells the analysis that the lock of `c` is held: `c` is a connection of this endpoint, whose
  // lock is the endpoint's (checked).
  void assert_owns(const Conn& c) const QOR_REQUIRES(mu_) QOR_ASSERT_CAPABILITY(c.mu) {
    fatal_unless(&c.mu == &mu_, "a connection of another endpoint");
  }

  // --- everything below runs with mutex() held ---
  bool is_closed() const QOR_REQUIRES(mu_) { return closed_; }
  // Connections the endpoint still keeps, closing ones included.
  size_t connection_count() const QOR_REQUIRES(mu_) { return conns_.size(); }
  // The addresses of the sockets still open.
  std::vector<SocketAddr> bound_addrs_locked() const QOR_REQUIRES(mu_);
  std::set<TransportAddr> direct_addrs_locked() const QOR_REQUIRES(mu_);

  // Starts a dial of `to`, whose certificate must be of `expect`, offering `alpn` alone.
  Result<std::shared_ptr<Conn>> new_client(const SocketAddr& to, const EndpointId& expect,
                                           const Bytes& alpn) QOR_REQUIRES(mu_);
  // The next connection whose handshake completed, in that order; null when none waits.
  std::shared_ptr<Conn> take_accepted() QOR_REQUIRES(mu_);
  // Has `w` woken when a connection is ready for take_accepted, or the endpoint closes.
  void wait_accepted(WaiterPtr w) QOR_REQUIRES(mu_) { accept_waiters_.push_back(std::move(w)); }
  DialPlaces& dial_places() QOR_REQUIRES(mu_) { return dial_places_; }

  // Writes what `c` has to send, burst after burst while pacing lets them go, and arms its timer.
  void flush(Conn& c) QOR_REQUIRES(mu_, c.mu);
  // The flush after new stream bytes were queued: none when the congestion window is full, and
  // on a thread that is no worker of the runtime one posted to a worker (at most one waits).
  void flush_written(Conn& c) QOR_REQUIRES(mu_, c.mu);
  // Tells the peer it may send `n` more bytes on `s` and on the connection.
  void credit(Conn& c, Stream& s, size_t n) QOR_REQUIRES(mu_, c.mu);
  // Closes `c` with an application code and reason, reporting `info`.
  void close_local(Conn& c, uint64_t code, std::span<const uint8_t> reason, CloseInfo info)
      QOR_REQUIRES(mu_, c.mu);
  // Closes every connection and the sockets; reported to the application as `kind`.
  void close_all_locked(CloseInfo::Kind kind) QOR_REQUIRES(mu_);

 private:
  friend class qor::quic::TestAccess;
  struct Callbacks;  // the ngtcp2 callbacks that reach the endpoint (quic_core.cpp)
  struct Batch;      // packets of a burst that go out in one send (quic_send.cpp)
  struct Admission;  // what an Initial that opens a connection brings (quic_admission.cpp)

  // The ngtcp2 callbacks of a server or a client connection.
  static const ngtcp2_callbacks& callbacks(bool server);

  // Sockets and the receive path (quic_core.cpp).
  // The second step of create, after the constructor: binds the config's sockets, starts reading
  // them, and starts discovery when the config asks. Tests (TestAccess::bind) make the endpoint
  // with credentials of their own, and change its connection settings, before this step.
  Status open() QOR_EXCLUDES(mu_);
  Status open_socket(const SocketAddr& a, bool defaults) QOR_REQUIRES(mu_);
  void start_discovery() QOR_REQUIRES(mu_);
  void start_reading(size_t sock) QOR_REQUIRES(mu_);
  void on_readable(size_t sock) QOR_REQUIRES(mu_);
  void handle_datagram(size_t sock, const sockaddr_storage& from, socklen_t from_len,
                       const uint8_t* data, size_t len, ngtcp2_tstamp ts) QOR_REQUIRES(mu_);
  void flush_dirty() QOR_REQUIRES(mu_);
  // Wakes the readers of the streams that received bytes since the last call.
  void wake_touched(Conn& c) QOR_REQUIRES(mu_, c.mu);
  void arm_timer(Conn& c) QOR_REQUIRES(mu_, c.mu);
  void on_timer(Conn& c) QOR_REQUIRES(mu_, c.mu);
  // Runs ngtcp2's expired timers; false when that ended the connection.
  bool expire(Conn& c, ngtcp2_tstamp ts) QOR_REQUIRES(mu_, c.mu);
  void queue_accept(Conn& c) QOR_REQUIRES(mu_, c.mu);
  void register_cid(Conn& c, const ngtcp2_cid& cid) QOR_REQUIRES(mu_, c.mu);
  void unregister_cid(const ngtcp2_cid& cid) QOR_REQUIRES(mu_);
  // The settings and parameters of a new connection: conn_settings_, with path MTU discovery on
  // `c`'s path probing up to what the route to its peer carries, unless those turn it off.
  void fill_settings(Conn& c, ngtcp2_settings& s, ngtcp2_transport_params& p,
                     ngtcp2_tstamp ts) const QOR_REQUIRES(mu_, c.mu);
  // The addresses of direct_addrs_locked that are UDP addresses, as local-network discovery
  // announces them.
  std::vector<SocketAddr> direct_socket_addrs_locked() const QOR_REQUIRES(mu_);

  // Admission of server connections (quic_admission.cpp).
  void accept_initial(size_t sock, const sockaddr_storage& from, socklen_t from_len,
                      const uint8_t* data, size_t len, ngtcp2_tstamp ts) QOR_REQUIRES(mu_);
  std::shared_ptr<Conn> new_server(const Admission& a, ngtcp2_tstamp ts) QOR_REQUIRES(mu_);
  void send_version_negotiation(size_t sock, const sockaddr_storage& to, socklen_t to_len,
                                const ngtcp2_version_cid& vc) QOR_REQUIRES(mu_);
  void send_retry(size_t sock, const sockaddr_storage& to, socklen_t to_len,
                  const ngtcp2_pkt_hd& hd, ngtcp2_tstamp ts) QOR_REQUIRES(mu_);
  void send_invalid_token(size_t sock, const sockaddr_storage& to, socklen_t to_len,
                          const ngtcp2_pkt_hd& hd) QOR_REQUIRES(mu_);
  // Takes a server connection out of the handshakes in flight (once).
  void uncount(Conn& c) QOR_REQUIRES(mu_, c.mu);

  // The send path (quic_send.cpp).
  // One burst, up to kMaxBurstDatagrams or what the congestion window lets go. False when the
  // timer must not be armed: the connection ended, or the socket filled up in the middle of the
  // burst (its wake-up flushes again).
  bool flush_burst(Conn& c) QOR_REQUIRES(mu_, c.mu);
  // Writes the next packet of `c` at `at` (room for `size` bytes), with the bytes of the streams
  // in its send queue that ngtcp2 takes: its length, zero when there is nothing to write, or
  // ngtcp2's error.
  ngtcp2_ssize write_packet(Conn& c, ngtcp2_path_storage& ps, uint8_t* at, size_t size,
                            ngtcp2_tstamp ts) QOR_REQUIRES(mu_, c.mu);
  // Sends `n` bytes of packets of `gso` bytes each (the last may be shorter) in one system call:
  // as segmented sends of as many packets as the kernel takes each where the socket has the
  // offload, else one message per packet. False when the socket would block: the packets not
  // sent are kept and sent when it has room.
  bool send_packets(size_t sock, const sockaddr* to, socklen_t to_len, const uint8_t* data,
                    size_t n, size_t gso) QOR_REQUIRES(mu_);
  bool send_each(size_t sock, const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t n,
                 size_t gso) QOR_REQUIRES(mu_);
  // Keeps the `n` bytes at `data` for when the socket has room, and waits for it; false.
  bool keep_pending(size_t sock, const sockaddr* to, socklen_t to_len, const uint8_t* data,
                    size_t n, size_t gso) QOR_REQUIRES(mu_);
  void on_writable(size_t sock) QOR_REQUIRES(mu_);

  // The end of connections (quic_close.cpp).
  void fail(Conn& c, int liberr, std::string detail) QOR_REQUIRES(mu_, c.mu);
  // The end of both: sends our CONNECTION_CLOSE, reports `info` to the application and waits
  // out the closing period, answering late packets with the close. A connection that agreed
  // nothing with its peer is removed at once instead; with `needs_peer` so is one that never
  // heard from its peer, or whose runtime is shutting down.
  void send_close(Conn& c, const ngtcp2_ccerr& ccerr, CloseInfo info, bool needs_peer)
      QOR_REQUIRES(mu_, c.mu);
  // Writes our CONNECTION_CLOSE into `c.close_pkt` and sends it (nothing when none can be made).
  void write_close(Conn& c, const ngtcp2_ccerr& ccerr) QOR_REQUIRES(mu_, c.mu);
  // Enters the closing or the draining phase until its period has passed, freeing the protocol
  // state at once: the period needs none of it.
  void wait_out(Conn& c, Phase phase) QOR_REQUIRES(mu_, c.mu);
  // Drops what `c`'s streams still had to send, and the queue of streams waiting to.
  void release_sending_state(Conn& c) QOR_REQUIRES(mu_, c.mu);
  void start_draining(Conn& c) QOR_REQUIRES(mu_, c.mu);
  void end(Conn& c, CloseInfo info) QOR_REQUIRES(mu_, c.mu);
  void remove(Conn& c) QOR_REQUIRES(mu_, c.mu);

  std::shared_ptr<rt::Context> ctx_;  // first: destroyed after the sockets
  EndpointConfig config_;
  const EndpointId own_id_;
  std::shared_ptr<tls::Credentials> creds_;
  std::array<uint8_t, 32> reset_secret_{};
  std::array<uint8_t, 32> token_secret_{};  // keys our Retry tokens; random per endpoint

  // Taken before the lock of the endpoint's discovery agent: a dial's step asks the agent under
  // it (quic_dial.cpp), and close_all_locked closes the agent under it.
  mutable SpinMutex mu_ QOR_ACQUIRED_BEFORE(mdns::Agent::mu_);
  std::vector<std::unique_ptr<Socket>> sockets_ QOR_GUARDED_BY(mu_);
  // Found by a view of the datagram's bytes: a 16-byte id is past the short-string buffer, and a
  // key made for every datagram would be an allocation each.
  struct CidHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, std::shared_ptr<Conn>, CidHash, std::equal_to<>> by_cid_
      QOR_GUARDED_BY(mu_);
  std::map<uint64_t, std::shared_ptr<Conn>> conns_ QOR_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Conn>> accept_queue_ QOR_GUARDED_BY(mu_);
  std::vector<WaiterPtr> accept_waiters_ QOR_GUARDED_BY(mu_);
  std::vector<Conn*> dirty_ QOR_GUARDED_BY(mu_);
  // Server handshakes in flight, in all and per peer IP address: what admission is bounded by.
  size_t handshakes_ QOR_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, size_t> handshakes_by_host_ QOR_GUARDED_BY(mu_);
  bool closed_ QOR_GUARDED_BY(mu_) = false;
  uint64_t next_conn_id_ QOR_GUARDED_BY(mu_) = 1;
  Bytes sendbuf_ QOR_GUARDED_BY(mu_);
  std::shared_ptr<mdns::Agent> mdns_;
  DialPlaces dial_places_ QOR_GUARDED_BY(mu_);
  // The settings every new connection starts from, made with the endpoint; fill_settings adds
  // the connection's own. Tests of what a peer's datagrams may be (TestAccess::bind) fix the
  // datagram size here and turn discovery off, before the endpoint is opened.
  ngtcp2_settings conn_settings_ QOR_GUARDED_BY(mu_);
};

// The holder of a connection for the application: Connection, Incoming, Connecting and the
// stream halves share one. When the last one goes, an open connection is closed with code 0.
// Both pointers are set when it is made and never changed.
struct ConnToken {
  ConnToken(std::shared_ptr<Core> c, std::shared_ptr<Conn> n)
      : core(std::move(c)), conn(std::move(n)) {}
  ~ConnToken();
  std::shared_ptr<Core> core;  // first: outlives `conn`
  std::shared_ptr<Conn> conn;
};

// Holds the endpoint's lock for work on one of its connections, and on one of that connection's
// streams: the lock is taken once, and the analysis is told that the lock of `c` (and of `s`),
// which is the same object, is held with it. Checks that it is.
class QOR_SCOPED_CAPABILITY ConnLock {
 public:
  ConnLock(Core& core, Conn& c) QOR_ACQUIRE(core.mutex(), c.mu) : mu_(core.mutex()) {
    fatal_unless(&c.mu == &mu_, "a connection of another endpoint");
    mu_.lock();
  }
  ConnLock(Core& core, Conn& c, Stream& s) QOR_ACQUIRE(core.mutex(), c.mu, s.mu)
      : mu_(core.mutex()) {
    fatal_unless(&c.mu == &mu_ && &s.mu == &mu_, "a stream of another endpoint's connection");
    mu_.lock();
  }
  ~ConnLock() QOR_RELEASE() { mu_.unlock(); }
  ConnLock(const ConnLock&) = delete;
  ConnLock& operator=(const ConnLock&) = delete;

 private:
  SpinMutex& mu_;
};

// The received bytes of a stream; all run with the stream's `rx_mu` held.
// Appends bytes that arrived, in stream order.
void append_received(Stream& s, const uint8_t* data, size_t len) QOR_REQUIRES(s.rx_mu);
// Takes the next bytes, at most `max` (at least 1 when any are there): the first chunk itself
// when it is read from its start, fits and is at least half full, else a copy of exact size.
Bytes take_received(Stream& s, size_t max) QOR_REQUIRES(s.rx_mu);
// Moves up to `out.size()` bytes into `out`, which is cut to what was taken.
void take_received_into(Stream& s, Bytes& out) QOR_REQUIRES(s.rx_mu);
// Forgets every unread byte; gives how many there were.
size_t drop_received(Stream& s) QOR_REQUIRES(s.rx_mu);

// Puts a stream of `c` with bytes (or a finish) to send in its send queue.
void enqueue_stream(Conn& c, const std::shared_ptr<Stream>& s) QOR_REQUIRES(c.mu);

// Wakes and forgets every waiter in `v`.
void wake_all(std::vector<WaiterPtr>& v);
inline void wake(WaiterPtr& w) {
  if (w) std::exchange(w, nullptr)->wake();
}

ngtcp2_tstamp now_ts();

}  // namespace qor::quic::detail
