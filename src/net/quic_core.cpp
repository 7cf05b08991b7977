// The QUIC engine on ngtcp2: its sockets and their addresses, the receive path, the ngtcp2
// callbacks of connections and streams, client connections and timers. Admission of new server
// connections is in quic_admission.cpp, the send path in quic_send.cpp, the end of connections
// in quic_close.cpp.

#include "net/quic_core_internal.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/netif.h"

namespace qor::quic::detail {

namespace {

// Every datagram up to the size we advertise is taken, so a peer that sends that much from its
// first packet on connects. The receive buffer is one per thread that reads sockets, not one per
// peer: 32 slots of this size are the 512 KiB that the joined datagrams of UDP_GRO need anyway.
constexpr size_t kRecvSlot = kMaxDatagramTaken;
constexpr size_t kRecvBatch = 32;        // datagrams per recvmmsg
// With UDP_GRO one message holds a run of datagrams the kernel joined, up to 64 KiB: the same
// buffer then serves fewer, larger slots, and a datagram of any size fits one. That is what a
// client's first datagram may be: it cannot know the size we advertise before our answer, so
// one larger than that is taken whole too. (Without the offload, slots stay at the advertised
// size, and a larger first datagram is lost: the kernel cuts it to the slot.)
constexpr size_t kGroSlot = 65536;
constexpr size_t kGroBatch = 8;
// Most messages taken per wake-up of a socket, with the offload as without: a burst of small
// datagrams (a flood of Initials) is never joined, and draining it slower lets the socket
// overflow.
constexpr size_t kMaxRecvPerWakeup = 8 * kRecvBatch;
constexpr size_t kRecvBuffer = std::max(kRecvBatch * kRecvSlot, kGroBatch * kGroSlot);
constexpr int kSocketBuffer = 4 << 20;
constexpr int kMaxCloseResends = 16;
// The header form bit of a packet's first byte: set in a long header.
constexpr uint8_t kLongHeaderForm = 0x80;

constexpr uint64_t kStreamWindow = 2u << 20;
constexpr uint64_t kConnWindow = 8u << 20;
constexpr uint64_t kMaxStreamWindow = 16u << 20;
constexpr uint64_t kMaxConnWindow = 24u << 20;
constexpr uint64_t kMaxBidiStreams = 100;
// Above the network host's 10-second operation bound, so that a bounded dial reports the bound.
constexpr ngtcp2_duration kHandshakeTimeout = 20 * NGTCP2_SECONDS;

ngtcp2_cc_algo cc_algo_of(EndpointConfig::Congestion c) {
  using C = EndpointConfig::Congestion;
  switch (c) {
    case C::Reno: return NGTCP2_CC_ALGO_RENO;
    case C::Bbr: return NGTCP2_CC_ALGO_BBR;
    case C::Cubic: break;
  }
  return NGTCP2_CC_ALGO_CUBIC;
}

std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

std::shared_ptr<Stream> find_stream(Conn& c, int64_t id) QOR_REQUIRES(c.mu) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second;
}

void fill_sockaddr(const SocketAddr& a, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  std::memcpy(&ss, a.data(), a.size());
  len = static_cast<socklen_t>(a.size());
}


void enqueue(Conn& c, const std::shared_ptr<Stream>& s) QOR_REQUIRES(c.mu) {
  c.assert_owns(*s);
  if (s->queued || !s->tx.has_unsent()) return;
  s->queued = true;
  c.sendq.push_back(s);
}

// --- ngtcp2 callbacks: all run inside our calls on the connection, under the endpoint's lock,
// which each tells the analysis first ---

int recv_stream_data_cb(ngtcp2_conn* nc, uint32_t flags, int64_t sid, uint64_t,
                        const uint8_t* data, size_t len, void* ud, void*) {
  Conn* c = conn_of(ud);
  c->mu.assert_held();
  auto s = find_stream(*c, sid);
  c->assert_owns(s);
  if (!s || s->rx_stopped) {
    // Nobody will read these bytes: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(nc, sid, len);
    ngtcp2_conn_extend_max_offset(nc, len);
  } else if (len > 0) {
    std::lock_guard rl(s->rx_mu);
    append_received(*s, data, len);
  }
  if (s) {
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
      s->rx_fin = true;
      wake(s->rx_waiter);
    } else if (!s->rx_touched) {
      // Bytes alone: the reader is woken when the batch is in (wake_touched).
      s->rx_touched = true;
      c->rx_touched.push_back(s);
    }
  }
  return 0;
}

int stream_open_cb(ngtcp2_conn*, int64_t sid, void* ud) {
  Conn* c = conn_of(ud);
  c->mu.assert_held();
  if (!ngtcp2_is_bidi_stream(sid)) return 0;
  auto s = std::make_shared<Stream>(sid, c->mu);
  c->streams.emplace(sid, s);
  c->incoming.push_back(s);
  wake_all(c->waiters);
  return 0;
}

int stream_close_cb(ngtcp2_conn* nc, uint32_t flags, int64_t sid, uint64_t code, void* ud,
                    void*) {
  Conn* c = conn_of(ud);
  c->mu.assert_held();
  if (auto s = find_stream(*c, sid)) {
    c->assert_owns(*s);
    s->closed = true;
    if (!s->rx_fin && !s->rx_reset) {
      s->rx_reset = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
    }
    if (!s->tx.delivered()) s->tx_shut = true;
    // ngtcp2 holds no pointer into the send buffer once the stream is closed.
    s->tx.release();
    wake(s->rx_waiter);
    wake(s->tx_waiter);
    c->streams.erase(sid);
  }
  if (ngtcp2_is_bidi_stream(sid) && !ngtcp2_conn_is_local_stream(nc, sid)) {
    ngtcp2_conn_extend_max_streams_bidi(nc, 1);
  }
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* ud, void*) {
  Conn* c = conn_of(ud);
  c->mu.assert_held();
  if (auto s = find_stream(*c, sid)) {
    c->assert_owns(*s);
    if (!s->rx_fin) s->rx_reset = code;
    wake(s->rx_waiter);
  }
  return 0;
}

int acked_cb(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* ud, void*) {
  Conn* c = conn_of(ud);
  c->mu.assert_held();
  auto s = find_stream(*c, sid);
  if (!s) return 0;
  c->assert_owns(*s);
  s->tx.acknowledged(offset, len);
  if (s->tx.half_free()) wake(s->tx_waiter);
  return 0;
}

int extend_max_local_bidi_cb(ngtcp2_conn*, uint64_t, void* ud) {
  Conn* c = conn_of(ud);
  c->mu.assert_held();
  wake_all(c->waiters);
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
  Conn* c = conn_of(ud);
  c->mu.assert_held();
  if (auto s = find_stream(*c, sid)) {
    c->assert_owns(*s);
    s->flow_blocked = false;
    enqueue(*c, s);
  }
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  Conn* c = conn_of(ud);
  c->mu.assert_held();
  if (!c->server && c->phase == Phase::Handshake) {
    // The server has sent HANDSHAKE_DONE: it accepted our certificate.
    c->phase = Phase::Open;
    wake_all(c->waiters);
  }
  return 0;
}

int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  Conn* c = conn_of(ud);
  c->mu.assert_held();
  c->stateless_reset = true;
  return 0;
}

// ngtcp2's TLS glue asks for the connection inside our calls on it.
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  Conn* c = static_cast<Conn*>(ref->user_data);
  c->mu.assert_held();
  return c->nc;
}

// Whether `c` is a server connection in its handshake, which ends when its client goes silent.
bool handshake_idle_bounded(const Conn& c) QOR_REQUIRES(c.mu) {
  return c.server && c.phase == Phase::Handshake;
}

// Set when a packet of the datagram being read decrypted. Anyone can send a datagram to a
// connection id seen on the wire, and junk does not decrypt: only a datagram that does keeps a
// silent client's handshake alive. That proves no client, though: Initial keys are made from the
// connection id that the client's first Initial carries in the clear, so whoever saw that Initial
// can make Initials that decrypt, and so hold the server's half-open state; the handshake time-out
// (kHandshakeTimeout, 20 s) still ends it, whatever arrives. ngtcp2's decryption callback has no
// user data, and a datagram is read on one thread from start to end, so the flag is the reading
// thread's.
thread_local bool tl_decrypted = false;

int decrypt_cb(uint8_t* dest, const ngtcp2_crypto_aead* aead,
               const ngtcp2_crypto_aead_ctx* aead_ctx, const uint8_t* ciphertext,
               size_t ciphertextlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
               size_t aadlen) {
  int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce,
                                    noncelen, aad, aadlen);
  if (rv == 0) tl_decrypted = true;
  return rv;
}

}  // namespace

// GnuTLS calls this when the peer's certificate arrived, after its CertificateVerify: inside
// ngtcp2's reading of the handshake, in our call on the connection.
int verify_peer_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  Conn* c = static_cast<Conn*>(ref->user_data);
  c->mu.assert_held();
  auto id = tls::peer_id_from_certificates(tls::peer_certificates(session));
  if (!id) {
    c->failure = "peer certificate refused: " + id.error().message;
    return -1;
  }
  if (c->expected_peer && *c->expected_peer != *id) {
    c->failure = "server key " + identity::public_key_hex(*id) + " is not the dialled id " +
                 identity::public_key_hex(*c->expected_peer);
    return -1;
  }
  c->peer = *id;
  return 0;
}

// The callbacks that reach into the endpoint: a new connection id is routed to its connection,
// and a server connection's completed handshake leaves the handshakes in flight for the accept
// queue.
struct Core::Callbacks {
  static int get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    Conn* c = conn_of(ud);
    c->core->mu_.assert_held();  // inside our call on the connection
    c->core->assert_owns(*c);
    randombytes_buf(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->core->reset_secret_.data(),
                                                     c->core->reset_secret_.size(), cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->core->register_cid(*c, *cid);
    return 0;
  }

  static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    Conn* c = conn_of(ud);
    c->core->mu_.assert_held();  // inside our call on the connection
    c->core->assert_owns(*c);
    std::string key = cid_key(cid->data, cid->datalen);
    std::erase(c->cids, key);
    c->core->unregister_cid(*cid);
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* ud) {
    Conn* c = conn_of(ud);
    c->core->mu_.assert_held();  // inside our call on the connection
    c->core->assert_owns(*c);
    auto alpn = tls::selected_alpn(c->tls);
    if (!alpn) {
      c->failure = "no application protocol was negotiated";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (!c->server && *alpn != c->alpn_offer) {
      c->failure = "server chose an application protocol that was not offered";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (!c->peer) {
      c->failure = "peer presented no certificate";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->alpn = *alpn;
    c->handshake_completed = true;
    if (c->server) {
      c->validated = true;
      c->core->uncount(*c);
      // For the server the handshake is complete once the client's certificate was checked.
      c->phase = Phase::Open;
      c->core->queue_accept(*c);
    }
    return 0;
  }

  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb = tls::crypto_callbacks(server);
    cb.decrypt = decrypt_cb;
    cb.get_new_connection_id = get_new_cid;
    cb.remove_connection_id = remove_cid;
    cb.recv_stream_data = recv_stream_data_cb;
    cb.stream_open = stream_open_cb;
    cb.stream_close = stream_close_cb;
    cb.stream_reset = stream_reset_cb;
    cb.acked_stream_data_offset = acked_cb;
    cb.extend_max_local_streams_bidi = extend_max_local_bidi_cb;
    cb.extend_max_stream_data = extend_max_stream_data_cb;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed_cb;
    cb.recv_stateless_reset = recv_stateless_reset_cb;
    return cb;
  }
};

const ngtcp2_callbacks& Core::callbacks(bool server) {
  static const ngtcp2_callbacks server_cb = Callbacks::make(true);
  static const ngtcp2_callbacks client_cb = Callbacks::make(false);
  return server ? server_cb : client_cb;
}

std::string liberr_text(int liberr) { return ngtcp2_strerror(liberr); }

// Sets the keep-alive interval; zero leaves keep-alive off (ngtcp2's own default).
void set_keep_alive(ngtcp2_conn* nc, const TransportConfig& t) {
  if (t.keep_alive_interval.count() <= 0) return;
  ngtcp2_conn_set_keep_alive_timeout(
      nc, static_cast<ngtcp2_duration>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(t.keep_alive_interval).count()));
}

void enqueue_stream(Conn& c, const std::shared_ptr<Stream>& s) { enqueue(c, s); }

void append_received(Stream& s, const uint8_t* data, size_t len) {
  while (len > 0) {
    if (s.rx.empty() || s.rx.back().size() == s.rx.back().capacity()) {
      // Reserved, not sized: the bytes are written once, by the copy below.
      s.rx.emplace_back().reserve(std::clamp(s.rx_size, kRxChunkMin, kRxChunkMax));
    }
    Bytes& b = s.rx.back();
    const size_t n = std::min(len, b.capacity() - b.size());
    b.insert(b.end(), data, data + n);
    data += n;
    len -= n;
    s.rx_size += n;
  }
}

Bytes take_received(Stream& s, size_t max) {
  Bytes out;
  if (s.rx.empty() || max == 0) return out;
  Bytes& f = s.rx.front();
  if (s.rx_head == 0 && f.size() <= max && f.size() * 2 >= f.capacity()) {
    out = std::move(f);
    s.rx.pop_front();
  } else {
    // A piece, or a chunk mostly empty: a copy of its own size, so that the reader does not
    // keep a large block for a few bytes.
    const size_t n = std::min(max, f.size() - s.rx_head);
    const auto first = f.begin() + static_cast<ptrdiff_t>(s.rx_head);
    out.assign(first, first + static_cast<ptrdiff_t>(n));
    s.rx_head += n;
    if (s.rx_head == f.size()) {
      s.rx.pop_front();
      s.rx_head = 0;
    }
  }
  s.rx_size -= out.size();
  s.rx_credit += out.size();
  return out;
}

void take_received_into(Stream& s, Bytes& out) {
  const size_t want = std::min(out.size(), s.rx_size);
  size_t got = 0;
  while (got < want) {
    Bytes& f = s.rx.front();
    const size_t n = std::min(want - got, f.size() - s.rx_head);
    std::memcpy(out.data() + got, f.data() + s.rx_head, n);
    got += n;
    s.rx_head += n;
    if (s.rx_head == f.size()) {
      s.rx.pop_front();
      s.rx_head = 0;
    }
  }
  out.resize(got);
  s.rx_size -= got;
  s.rx_credit += got;
}

size_t drop_received(Stream& s) {
  const size_t n = s.rx_size;
  s.rx.clear();
  s.rx_head = 0;
  s.rx_size = 0;
  return n;
}

void wake_all(std::vector<WaiterPtr>& v) {
  auto taken = std::move(v);
  v.clear();
  for (auto& w : taken) w->wake();
}

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        rt::Clock::now().time_since_epoch())
                                        .count());
}

// --- Conn ---

Conn::Conn(std::shared_ptr<rt::Context> c, Core* core_, uint64_t id_, bool server_)
    : ctx(std::move(c)), core(core_), id(id_), server(server_), mu(core_->mutex()), timer(*ctx) {
  ref.get_conn = get_conn_cb;
  ref.user_data = this;
}

Conn::~Conn() { free_protocol_state(); }

void Conn::free_protocol_state() {
  if (nc) {
    ngtcp2_conn_del(nc);
    nc = nullptr;
  }
  if (tls) {
    gnutls_deinit(tls);
    tls = nullptr;
  }
}

ConnToken::~ConnToken() {
  if (!core || !conn) return;
  ConnLock l(*core, *conn);
  if (conn->phase == Phase::Handshake || conn->phase == Phase::Open) {
    core->close_local(*conn, 0, {}, CloseInfo{CloseInfo::Kind::LocallyClosed, 0, {}, {}});
  }
}

// --- Core ---

Core::Core(std::shared_ptr<rt::Context> c, EndpointConfig cfg, EndpointId own,
           std::shared_ptr<tls::Credentials> creds)
    : ctx_(std::move(c)), config_(std::move(cfg)), own_id_(own), creds_(std::move(creds)) {
  sodium_memzero(config_.secret.data(), config_.secret.size());
  randombytes_buf(reset_secret_.data(), reset_secret_.size());
  randombytes_buf(token_secret_.data(), token_secret_.size());
  // A burst of the smallest datagrams, and one packet more of the largest size a connection may
  // write; a path of larger datagrams grows it (flush_burst).
  sendbuf_.resize(kMaxBurstDatagrams * kMinPathDatagram + kMaxDatagramTaken);
  ngtcp2_settings& s = conn_settings_;
  ngtcp2_settings_default(&s);
  s.handshake_timeout = kHandshakeTimeout;
  s.max_stream_window = kMaxStreamWindow;
  s.max_window = kMaxConnWindow;
  s.cc_algo = cc_algo_of(config_.congestion);
}

Core::~Core() {
  // The last handle is gone: nothing can wait on this endpoint any more.
  if (!closed_) close_all_locked(CloseInfo::Kind::EndpointClosed);
}

Result<std::shared_ptr<Core>> Core::create(std::shared_ptr<rt::Context> ctx,
                                           EndpointConfig config) {
  identity::IdentityKey key(config.secret);
  auto creds = tls::Credentials::create(key, std::nullopt);
  if (!creds) return std::unexpected(creds.error());
  auto core = std::make_shared<Core>(std::move(ctx), std::move(config), key.public_key(),
                                     std::move(*creds));
  if (auto st = core->open(); !st) return std::unexpected(st.error());
  return core;
}

Status Core::open() {
  // Nothing else can reach the endpoint yet; the lock is taken for the rule's sake.
  std::lock_guard l(mu_);
  const bool defaults = !config_.bind_addrs.has_value();
  const std::vector<SocketAddr> addrs =
      defaults ? std::vector<SocketAddr>{SocketAddr(asio::ip::address_v4::any(), 0),
                                         SocketAddr(asio::ip::address_v6::any(), 0)}
               : *config_.bind_addrs;
  for (const auto& a : addrs) {
    if (auto st = open_socket(a, defaults); !st) return st;
  }
  if (sockets_.empty()) return io_error(ErrorKind::Other, "no socket could be bound");
  for (size_t i = 0; i < sockets_.size(); ++i) start_reading(i);
  if (config_.local_discovery) start_discovery();
  return {};
}

// Opens and binds the socket of `a`. Among the default addresses (`defaults`) an IPv6 socket that
// cannot be had is left out, as on a machine without IPv6: the IPv4 socket serves.
Status Core::open_socket(const SocketAddr& a, bool defaults) {
  bool v6 = a.address().is_v6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (defaults && v6) return {};
    return errno_error(errno, "socket for " + socket_addr_text(a));
  }
  int one = 1;
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Datagrams leave unfragmented, so that a probe of path MTU discovery that the path cannot
  // carry is lost (and the probe fails) rather than cut up and passed. PROBE, not DO: the
  // kernel's own path MTU guesses, which ICMP anyone can forge, are left out.
  if (v6) {
    int probe = IPV6_PMTUDISC_PROBE;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe);
    setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &one, sizeof one);
  } else {
    int probe = IP_PMTUDISC_PROBE;
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  }
  int size = kSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (::bind(fd, a.data(), static_cast<socklen_t>(a.size())) != 0) {
    int err = errno;
    ::close(fd);
    if (defaults && v6) return {};
    return errno_error(err, "failed to bind " + socket_addr_text(a));
  }
  auto s = std::make_unique<Socket>(*ctx_);
  using Offload = EndpointConfig::UdpOffload;
  const Offload offload = config_.udp_offload;
  // A kernel without segmentation offload refuses the option; then every run of packets goes
  // out in one sendmmsg instead.
  int seg = 0;
  socklen_t seg_len = sizeof seg;
  s->gso = offload != Offload::Off && getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &seg_len) == 0;
  s->gro = offload != Offload::Off && setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  std::error_code ec;
  s->sock.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return io_error(ErrorKind::Other, "socket: " + ec.message());
  }
  s->local = s->sock.local_endpoint(ec);
  if (ec) return io_error(ErrorKind::Other, "local address: " + ec.message());
  fill_sockaddr(s->local, s->local_sa, s->local_len);
  sockets_.push_back(std::move(s));
  return {};
}

void Core::start_discovery() {
  std::weak_ptr<Core> weak = weak_from_this();
  mdns_ = mdns::Agent::start(ctx_, own_id_.bytes(), direct_socket_addrs_locked(),
                             [weak]() -> std::optional<std::vector<SocketAddr>> {
                               auto c = weak.lock();
                               if (!c) return std::nullopt;
                               std::lock_guard l(c->mu_);
                               if (c->closed_) return std::nullopt;
                               return c->direct_socket_addrs_locked();
                             });
}

size_t route_payload_limit(const sockaddr* to, socklen_t to_len) {
  const bool v6 = to->sa_family == AF_INET6;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kEthernetPayload;
  int mtu = 0;
  socklen_t len = sizeof mtu;
  // Connecting a UDP socket sends nothing: it only looks the route up.
  const bool known = ::connect(fd, to, to_len) == 0 &&
                     (v6 ? getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &len)
                         : getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len)) == 0;
  ::close(fd);
  if (!known || static_cast<size_t>(mtu) <= kIpUdpHeaders + kMinPathDatagram) {
    return known ? kMinPathDatagram : kEthernetPayload;
  }
  return std::min(static_cast<size_t>(mtu) - kIpUdpHeaders, kMaxDatagramTaken);
}

size_t pmtud_probe_sizes(size_t limit, uint16_t* out, size_t max) {
  // Jumbo frames, Ethernet, PPPoE-like tunnels, and the IPv6 minimum MTU.
  static constexpr uint16_t kCommon[] = {8952, 1452, 1412, 1232};
  size_t n = 0;
  if (limit <= kMinPathDatagram || max == 0) return 0;
  out[n++] = static_cast<uint16_t>(limit);
  for (uint16_t c : kCommon) {
    if (c < limit && c > kMinPathDatagram && n < max) out[n++] = c;
  }
  return n;
}

void Core::fill_settings(Conn& c, ngtcp2_settings& s, ngtcp2_transport_params& p,
                         ngtcp2_tstamp ts) const {
  s = conn_settings_;
  s.initial_ts = ts;
  // Discovery probes up to what the interface towards the peer carries, largest first: on
  // loopback the whole datagram a peer of ours takes, on a path of jumbo frames about 9000
  // bytes, on Ethernet 1452. A probe the path drops costs a few probe time-outs, then the next
  // size is tried; and ngtcp2 falls back to the smallest size when larger packets keep being
  // lost (a black hole found after the probe). Settings that turn discovery off keep the
  // datagram size they give.
  if (!s.no_pmtud) {
    const size_t limit =
        route_payload_limit(reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len);
    s.max_tx_udp_payload_size = std::max(limit, kMinPathDatagram);
    s.pmtud_probeslen = pmtud_probe_sizes(limit, c.pmtud_probes.data(), c.pmtud_probes.size());
    s.pmtud_probes = s.pmtud_probeslen > 0 ? c.pmtud_probes.data() : nullptr;
    if (s.pmtud_probeslen == 0) s.no_pmtud = 1;
  }
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = kConnWindow;
  p.initial_max_streams_bidi = kMaxBidiStreams;
  p.initial_max_streams_uni = 0;
  p.max_udp_payload_size = kMaxDatagramTaken;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config_.transport->max_idle_timeout)
          .count());
}

void Core::start_reading(size_t i) {
  sockets_[i]->sock.async_wait(asio::ip::udp::socket::wait_read,
                               [weak = weak_from_this(), i](const std::error_code& ec) {
                                 if (ec) return;
                                 auto core = weak.lock();
                                 if (!core) return;
                                 std::lock_guard l(core->mu_);
                                 if (core->closed_) return;
                                 core->on_readable(i);
                                 core->start_reading(i);
                               });
}

void Core::on_readable(size_t i) {
  int fd = sockets_[i]->sock.native_handle();
  const bool gro = sockets_[i]->gro;
  const size_t slot = gro ? kGroSlot : kRecvSlot;
  const size_t batch = gro ? kGroBatch : kRecvBatch;
  static thread_local std::vector<uint8_t> buf(kRecvBuffer);
  mmsghdr msgs[kRecvBatch];
  iovec iov[kRecvBatch];
  sockaddr_storage from[kRecvBatch];
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
  };
  Control control[kRecvBatch];
  const size_t rounds = kMaxRecvPerWakeup / batch;
  for (size_t round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < batch; ++k) {
      iov[k] = iovec{buf.data() + k * slot, slot};
      msgs[k] = mmsghdr{};
      msgs[k].msg_hdr.msg_name = &from[k];
      msgs[k].msg_hdr.msg_namelen = sizeof from[k];
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      if (gro) {
        msgs[k].msg_hdr.msg_control = control[k].bytes;
        msgs[k].msg_hdr.msg_controllen = sizeof control[k].bytes;
      }
    }
    int n = recvmmsg(fd, msgs, static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    // Each datagram is stamped when it is handled, not when the wake-up or its batch began: a
    // datagram of a later batch may have arrived while the earlier ones were worked through, and
    // an earlier stamp would make its acknowledgements look faster than the path is. ngtcp2 keeps
    // the least round-trip time it ever sees and caps the congestion window at a small multiple
    // of it, so one such sample holds the window too small for as long as the connection lasts.
    // Nor may a stamp go back: handling one datagram can call ngtcp2 with the time of that moment
    // (a new connection's first flush), and ngtcp2 asserts, ending the process, when a later
    // datagram of the same connection comes with an earlier time, as a client's second Initial in
    // the same batch did.
    for (int k = 0; k < n; ++k) {
      const msghdr& h = msgs[k].msg_hdr;
      if (h.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;
      const uint8_t* data = buf.data() + static_cast<size_t>(k) * slot;
      const size_t len = msgs[k].msg_len;
      // The size of each datagram the kernel joined into this message; every one but the last
      // has it. Without it the message is one datagram.
      size_t seg = len;
      msghdr& hm = msgs[k].msg_hdr;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&hm); cm; cm = CMSG_NXTHDR(&hm, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO &&
            cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(cm), sizeof v);
          if (v > 0) seg = static_cast<size_t>(v);
        }
      }
      for (size_t off = 0; off < len; off += seg) {
        handle_datagram(i, from[k], h.msg_namelen, data + off, std::min(seg, len - off),
                        now_ts());
      }
    }
    if (static_cast<size_t>(n) < batch) break;
  }
  flush_dirty();
}

void Core::handle_datagram(size_t sock, const sockaddr_storage& from, socklen_t from_len,
                           const uint8_t* data, size_t len, ngtcp2_tstamp ts) {
  // An empty datagram is no packet; ngtcp2's header decoder asserts on one.
  if (len == 0) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(sock, from, from_len, vc);
    return;
  }
  if (rv != 0) return;
  const bool long_header = (data[0] & kLongHeaderForm) != 0;
  auto it = by_cid_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (long_header && vc.version != NGTCP2_PROTO_VER_V1) {
    // We speak QUIC v1 only. ngtcp2 also knows the drafts and v2, but our TLS set-up can agree
    // on none of them, and a connection of such a version trips ngtcp2's own assertions: no
    // packet of another version reaches a connection. A new peer gets Version Negotiation.
    // Version 0 is a Version Negotiation packet, which only our dials may read.
    if (vc.version == 0) {
      if (it == by_cid_.end() || it->second->server) return;
    } else {
      if (it == by_cid_.end() && len >= kMinInitialDatagram) {
        send_version_negotiation(sock, from, from_len, vc);
      }
      return;
    }
  }
  if (it == by_cid_.end()) {
    if (long_header) accept_initial(sock, from, from_len, data, len, ts);
    return;
  }
  std::shared_ptr<Conn> c = it->second;
  assert_owns(*c);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local_sa), c->local_len},
                   {reinterpret_cast<sockaddr*>(const_cast<sockaddr_storage*>(&from)), from_len},
                   nullptr};
  if (c->phase == Phase::Closing) {
    bool proven = !c->server || c->validated;
    c->closing_rx += len;
    if (!c->close_pkt.empty() && c->close_resends < kMaxCloseResends &&
        (proven || c->closing_tx + c->close_pkt.size() <= kAmplificationFactor * c->closing_rx)) {
      ++c->close_resends;
      c->closing_tx += c->close_pkt.size();
      send_packets(c->sock, path.remote.addr, path.remote.addrlen, c->close_pkt.data(),
                   c->close_pkt.size(), c->close_pkt.size());
    }
    return;
  }
  if (c->phase != Phase::Handshake && c->phase != Phase::Open) return;
  c->received = true;
  ngtcp2_pkt_info pi{};
  tl_decrypted = false;
  rv = ngtcp2_conn_read_pkt(c->nc, &path, &pi, data, len, c->stamp(ts));
  if (rv == 0) {
    if (tl_decrypted) c->last_received = ts;
    if (!c->dirty) {
      c->dirty = true;
      dirty_.push_back(c.get());
    }
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    start_draining(*c);
  } else if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    end(*c, CloseInfo{CloseInfo::Kind::Failed, 0, {}, "connection dropped: " + liberr_text(rv)});
    remove(*c);
  } else {
    fail(*c, rv, "");
  }
}

void Core::flush_dirty() {
  auto list = std::move(dirty_);
  dirty_.clear();
  for (Conn* raw : list) {
    // A connection removed during the batch has left `conns`; look it up by id to be safe.
    auto it = conns_.find(raw->id);
    if (it == conns_.end() || it->second.get() != raw) continue;
    std::shared_ptr<Conn> c = it->second;
    assert_owns(*c);
    c->dirty = false;
    wake_touched(*c);
    flush(*c);
  }
}

void Core::wake_touched(Conn& c) {
  // A wake-up only posts the reader's resumption, so the list is not changed while it is walked;
  // cleared, not given away, it keeps its memory for the next batch.
  for (auto& s : c.rx_touched) {
    c.assert_owns(*s);
    s->rx_touched = false;
    wake(s->rx_waiter);
  }
  c.rx_touched.clear();
}


Result<std::shared_ptr<Conn>> Core::new_client(const SocketAddr& to, const EndpointId& expect,
                                               const Bytes& alpn) {
  if (closed_) return io_error(ErrorKind::Other, "endpoint closed");
  size_t sock = sockets_.size();
  for (size_t i = 0; i < sockets_.size(); ++i) {
    if (sockets_[i]->local.address().is_v6() == to.address().is_v6()) {
      sock = i;
      break;
    }
  }
  if (sock == sockets_.size()) {
    return io_error(ErrorKind::Other, "no socket of this endpoint can reach " +
                                          socket_addr_text(to));
  }
  auto c = std::make_shared<Conn>(ctx_, this, next_conn_id_++, false);
  assert_owns(*c);
  c->sock = sock;
  c->local_sa = sockets_[sock]->local_sa;
  c->local_len = sockets_[sock]->local_len;
  fill_sockaddr(to, c->remote_sa, c->remote_len);
  c->remote = to;
  c->expected_peer = expect;
  c->alpn_offer = alpn;

  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  randombytes_buf(dcid.data, dcid.datalen);
  randombytes_buf(scid.data, scid.datalen);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  ngtcp2_tstamp ts = now_ts();
  fill_settings(*c, s, p, ts);
  ngtcp2_path path = c->path();
  int rv = ngtcp2_conn_client_new(&c->nc, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                  &callbacks(false), &s, &p, nullptr, c.get());
  if (rv != 0) return io_error(ErrorKind::Other, "QUIC client: " + liberr_text(rv));
  const Bytes offer[] = {alpn};
  auto session = tls::new_session(*creds_, false, offer, &c->ref, verify_peer_cb);
  if (!session) return std::unexpected(session.error());
  c->tls = *session;
  ngtcp2_conn_set_tls_native_handle(c->nc, c->tls);
  set_keep_alive(c->nc, *config_.transport);
  conns_.emplace(c->id, c);
  register_cid(*c, scid);
  flush(*c);
  if (c->ended) return io_error(ErrorKind::Other, c->ended->text());
  return c;
}


void Core::arm_timer(Conn& c) {
  if (ctx_->is_shut_down()) return;  // the runtime is gone: nothing will run the timer
  ngtcp2_tstamp exp;
  if (c.phase == Phase::Closing || c.phase == Phase::Draining) {
    exp = c.drain_deadline;
  } else if (c.phase == Phase::Gone) {
    return;
  } else {
    exp = ngtcp2_conn_get_expiry(c.nc);
    if (handshake_idle_bounded(c)) exp = std::min(exp, c.last_received + kHandshakeIdleTimeout);
  }
  if (exp == UINT64_MAX || exp >= c.armed_at) return;  // an earlier wake-up is already set
  c.armed_at = exp;
  uint64_t gen = ++c.timer_gen;
  c.timer.expires_at(rt::Clock::time_point(std::chrono::nanoseconds(exp)));
  c.timer.async_wait([weak_core = weak_from_this(), weak_conn = c.weak_from_this(),
                      gen](const std::error_code& ec) {
    // A wait replaced by an earlier one, or cancelled with its connection: nothing to do, and no
    // reason to take the endpoint's lock, which a pacing sender's timer is re-armed under many
    // thousand times a second.
    if (ec == asio::error::operation_aborted) return;
    auto core = weak_core.lock();
    if (!core) return;
    std::lock_guard l(core->mu_);
    auto conn = weak_conn.lock();
    if (!conn) return;
    core->assert_owns(*conn);
    if (conn->timer_gen != gen) return;
    conn->armed_at = UINT64_MAX;
    core->on_timer(*conn);
  });
}

void Core::on_timer(Conn& c) {
  auto hold = c.shared_from_this();
  ngtcp2_tstamp ts = now_ts();
  if (c.phase == Phase::Closing || c.phase == Phase::Draining) {
    if (ts >= c.drain_deadline) {
      remove(c);
    } else {
      arm_timer(c);
    }
    return;
  }
  if (c.phase == Phase::Gone) return;
  if (handshake_idle_bounded(c) && ts >= c.last_received + kHandshakeIdleTimeout) {
    end(c,
        CloseInfo{CloseInfo::Kind::TimedOut, 0, {}, "handshake timed out: the peer went silent"});
    remove(c);
    return;
  }
  if (expire(c, ts)) flush(c);
}

bool Core::expire(Conn& c, ngtcp2_tstamp ts) {
  int rv = ngtcp2_conn_handle_expiry(c.nc, c.stamp(ts));
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end(c, CloseInfo{CloseInfo::Kind::TimedOut, 0, {}, "idle time-out"});
    remove(c);
    return false;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    end(c, CloseInfo{CloseInfo::Kind::TimedOut, 0, {}, "handshake timed out"});
    remove(c);
    return false;
  }
  if (rv != 0) {
    fail(c, rv, "");
    return false;
  }
  return true;
}

void Core::queue_accept(Conn& c) {
  accept_queue_.push_back(c.shared_from_this());
  wake_all(accept_waiters_);
}

std::shared_ptr<Conn> Core::take_accepted() {
  if (accept_queue_.empty()) return nullptr;
  auto c = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  return c;
}

void DialPlaces::give_back(uint64_t conn_id) {
  const auto n = std::erase_if(places_, [&](const DialPlace& p) { return p.conn_id == conn_id; });
  if (n > 0) wake_all(waiters_);
}

void Core::register_cid(Conn& c, const ngtcp2_cid& cid) {
  std::string key = cid_key(cid.data, cid.datalen);
  by_cid_[key] = c.shared_from_this();
  c.cids.push_back(std::move(key));
}

void Core::unregister_cid(const ngtcp2_cid& cid) { by_cid_.erase(cid_key(cid.data, cid.datalen)); }

void Core::credit(Conn& c, Stream& s, size_t n) {
  if (n == 0 || (c.phase != Phase::Handshake && c.phase != Phase::Open)) return;
  ngtcp2_conn_extend_max_stream_offset(c.nc, s.id, n);
  ngtcp2_conn_extend_max_offset(c.nc, n);
}

std::vector<SocketAddr> Core::bound_addrs_locked() const {
  std::vector<SocketAddr> out;
  for (const auto& s : sockets_) {
    if (s->sock.is_open()) out.push_back(s->local);
  }
  return out;
}

std::set<TransportAddr> Core::direct_addrs_locked() const {
  std::set<TransportAddr> out;
  std::optional<std::vector<platform::InterfaceAddr>> interfaces;  // listed once, when needed
  for (const auto& s : sockets_) {
    if (!s->sock.is_open()) continue;
    const auto& local = s->local;
    if (!local.address().is_unspecified()) {
      out.insert(local);
      continue;
    }
    // Bound to an any-address: the addresses of the machine's interfaces, loopback only when
    // there is nothing else.
    if (!interfaces) interfaces = platform::interface_addrs();
    bool v6 = local.address().is_v6();
    std::set<TransportAddr> found, loopback;
    for (const auto& i : *interfaces) {
      if (!i.up || i.v6 != v6) continue;
      asio::ip::address addr;
      if (v6) {
        auto a6 = asio::ip::address_v6(i.bytes);
        if (a6.is_link_local()) continue;
        addr = a6;
      } else {
        addr = asio::ip::address_v4(
            asio::ip::address_v4::bytes_type{i.bytes[0], i.bytes[1], i.bytes[2], i.bytes[3]});
      }
      (addr.is_loopback() ? loopback : found).insert(SocketAddr(addr, local.port()));
    }
    out.merge(found.empty() ? loopback : found);
  }
  return out;
}

std::vector<SocketAddr> Core::direct_socket_addrs_locked() const {
  std::vector<SocketAddr> out;
  for (const auto& t : direct_addrs_locked()) {
    if (const auto* sa = std::get_if<SocketAddr>(&t)) out.push_back(*sa);
  }
  return out;
}

}  // namespace qor::quic::detail
