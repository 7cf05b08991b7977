// The QUIC engine on ngtcp2: packets, connections, streams and timers on one strand.

#include "net/quic_core.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fatal.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace qor::quic::detail {

namespace {

constexpr size_t kCidLen = 16;
// Every datagram up to the size we advertise is taken, so a peer that sends that much from its
// first packet on connects; larger ones are dropped. The receive buffer is one per thread that
// reads sockets, not one per peer: 32 slots of this size are the 512 KiB that the joined
// datagrams of UDP_GRO need anyway.
constexpr size_t kRecvSlot = kMaxDatagramTaken;
constexpr size_t kRecvBatch = 32;        // datagrams per recvmmsg
// With UDP_GRO one message holds a run of datagrams the kernel joined, up to 64 KiB: the same
// buffer then serves fewer, larger slots.
constexpr size_t kGroSlot = 65536;
constexpr size_t kGroBatch = 8;
constexpr size_t kRecvBuffer = std::max(kRecvBatch * kRecvSlot, kGroBatch * kGroSlot);
// The largest datagram we send, once path MTU discovery has found that the path carries it
// (every path carries 1200 bytes, where sending starts). Discovery probes up to this size.
constexpr size_t kMaxUdpPayload = 1452;
constexpr size_t kGsoBytes = 64000;      // at most this much in one segmented send
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kAcceptBacklog = 1024;  // handshaken connections waiting for accept
constexpr size_t kMaxConnections = 16384;
// Admission under a flood of Initials. Up to kRetryAbove server handshakes may be in flight
// before the peer's address is proven; past that every Initial without a valid Retry token is
// answered with a Retry (no state kept), so a sender that cannot receive at its address holds
// at most kRetryAbove handshakes. Proven or not, one IP address holds at most
// kMaxHandshakesPerHost and the endpoint kMaxHandshakes; beyond that Initials are dropped.
constexpr size_t kRetryAbove = 64;
constexpr size_t kMaxHandshakesPerHost = 256;
constexpr size_t kMaxHandshakes = 4096;
// How long a Retry token stays good: one round trip is all it needs.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
// A client's first datagram is at least this long; smaller ones never get state or an answer.
constexpr size_t kMinInitialDatagram = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
constexpr int kMaxCloseResends = 16;
// Most bursts of one connection written back to back by one flush, when pacing lets them go.
constexpr int kFlushRounds = 8;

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
    case C::Bbr2: return NGTCP2_CC_ALGO_BBR2;
    case C::Cubic: break;
  }
  return NGTCP2_CC_ALGO_CUBIC;
}

std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

std::shared_ptr<Stream> find_stream(Conn& c, int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second;
}

void fill_sockaddr(const SocketAddr& a, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  std::memcpy(&ss, a.data(), a.size());
  len = static_cast<socklen_t>(a.size());
}

SocketAddr from_sockaddr(const sockaddr_storage& ss, socklen_t len) {
  SocketAddr a;
  std::memcpy(a.data(), &ss, std::min<size_t>(len, sizeof ss));
  a.resize(len);
  return a;
}

// The IP address of `ss` without its port: peers are counted per address, not per socket.
std::string host_key_of(const sockaddr_storage& ss, socklen_t len) {
  if (ss.ss_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    return std::string(reinterpret_cast<const char*>(&in.sin_addr), sizeof in.sin_addr);
  }
  if (ss.ss_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    return std::string(reinterpret_cast<const char*>(&in6.sin6_addr), sizeof in6.sin6_addr);
  }
  return std::string(reinterpret_cast<const char*>(&ss), std::min<size_t>(len, sizeof ss));
}

bool same_sockaddr(const sockaddr* a, socklen_t alen, const sockaddr_storage& b, socklen_t blen) {
  return alen == blen && std::memcmp(a, &b, alen) == 0;
}

void enqueue(Conn& c, const std::shared_ptr<Stream>& s) {
  if (s->queued || !s->has_unsent()) return;
  s->queued = true;
  c.sendq.push_back(s);
}

// Moves a stream's send position forward by `n` bytes that ngtcp2 took.
void advance(Stream& s, ngtcp2_ssize n, uint32_t flags) {
  if (n > 0) {
    s.tx_sent += static_cast<uint64_t>(n);
    size_t left = static_cast<size_t>(n);
    while (left > 0 && s.tx_idx < s.tx.size()) {
      size_t avail = s.tx[s.tx_idx].size() - s.tx_off;
      if (left < avail) {
        s.tx_off += left;
        left = 0;
      } else {
        left -= avail;
        ++s.tx_idx;
        s.tx_off = 0;
      }
    }
  }
  if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s.tx_sent == s.tx_end) s.fin_sent = true;
}

size_t stream_vecs(const Stream& s, ngtcp2_vec* vec, size_t max) {
  size_t n = 0;
  size_t off = s.tx_off;
  for (size_t i = s.tx_idx; i < s.tx.size() && n < max; ++i) {
    vec[n].base = const_cast<uint8_t*>(s.tx[i].data() + off);
    vec[n].len = s.tx[i].size() - off;
    off = 0;
    ++n;
  }
  return n;
}

// Whether the vectors from the send position reach the end of the queued bytes.
bool vecs_reach_end(const Stream& s, size_t nvec) { return s.tx_idx + nvec >= s.tx.size(); }

// --- ngtcp2 callbacks: all run inside a call of ours on the connection, under Core::mu ---

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  Conn* c = conn_of(ud);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->core->reset_secret.data(),
                                                   c->core->reset_secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->core->register_cid(*c, *cid);
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  Conn* c = conn_of(ud);
  std::string key = cid_key(cid->data, cid->datalen);
  std::erase(c->cids, key);
  c->core->unregister_cid(*cid);
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* nc, uint32_t flags, int64_t sid, uint64_t,
                        const uint8_t* data, size_t len, void* ud, void*) {
  Conn* c = conn_of(ud);
  auto s = find_stream(*c, sid);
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
  if (!ngtcp2_is_bidi_stream(sid)) return 0;
  auto s = std::make_shared<Stream>(sid);
  c->streams.emplace(sid, s);
  c->incoming.push_back(s);
  wake_all(c->waiters);
  return 0;
}

int stream_close_cb(ngtcp2_conn* nc, uint32_t flags, int64_t sid, uint64_t code, void* ud,
                    void*) {
  Conn* c = conn_of(ud);
  auto s = find_stream(*c, sid);
  if (s) {
    s->closed = true;
    if (!s->rx_fin && !s->rx_reset) {
      s->rx_reset = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
    }
    if (!(s->fin_sent && s->tx_acked == s->tx_end)) s->tx_shut = true;
    // ngtcp2 holds no pointer into the send buffer once the stream is closed.
    s->tx.clear();
    s->tx_idx = 0;
    s->tx_off = 0;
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
  if (auto s = find_stream(*c, sid)) {
    if (!s->rx_fin) s->rx_reset = code;
    wake(s->rx_waiter);
  }
  return 0;
}

int acked_cb(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* ud, void*) {
  Conn* c = conn_of(ud);
  auto s = find_stream(*c, sid);
  if (!s) return 0;
  s->tx_acked = std::max(s->tx_acked, offset + len);
  // Release chunks that are wholly sent and acknowledged.
  while (s->tx_idx > 0 && s->tx_head + s->tx.front().size() <= s->tx_acked) {
    s->tx_head += s->tx.front().size();
    s->tx.pop_front();
    --s->tx_idx;
  }
  // A writer waiting for room resumes once half the buffer is free, not at every acknowledgement.
  if (s->tx_end - s->tx_acked <= kStreamSendBuffer / 2) wake(s->tx_waiter);
  return 0;
}

int extend_max_local_bidi_cb(ngtcp2_conn*, uint64_t, void* ud) {
  wake_all(conn_of(ud)->waiters);
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
  Conn* c = conn_of(ud);
  if (auto s = find_stream(*c, sid)) {
    s->flow_blocked = false;
    enqueue(*c, s);
  }
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  Conn* c = conn_of(ud);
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

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  Conn* c = conn_of(ud);
  if (!c->server && c->phase == Phase::Handshake) {
    // The server has sent HANDSHAKE_DONE: it accepted our certificate.
    c->phase = Phase::Open;
    wake_all(c->waiters);
  }
  return 0;
}

int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  conn_of(ud)->stateless_reset = true;
  return 0;
}

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Conn*>(ref->user_data)->nc;
}

// GnuTLS calls this when the peer's certificate arrived, after its CertificateVerify.
int verify_peer_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  Conn* c = static_cast<Conn*>(ref->user_data);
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

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb = tls::crypto_callbacks(server);
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_bidi_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.recv_stateless_reset = recv_stateless_reset_cb;
  return cb;
}

const ngtcp2_callbacks& callbacks(bool server) {
  static const ngtcp2_callbacks server_cb = make_callbacks(true);
  static const ngtcp2_callbacks client_cb = make_callbacks(false);
  return server ? server_cb : client_cb;
}

std::string liberr_text(int liberr) { return ngtcp2_strerror(liberr); }

// Sets the keep-alive interval; zero leaves keep-alive off. (Not UINT64_MAX: ngtcp2 0.12 adds
// the interval to a time stamp, and the sum wraps into the past, which sends a PING with every
// packet.)
void set_keep_alive(ngtcp2_conn* nc, const TransportConfig& t) {
  if (t.keep_alive_interval.count() <= 0) return;
  ngtcp2_conn_set_keep_alive_timeout(
      nc, static_cast<ngtcp2_duration>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(t.keep_alive_interval).count()));
}

}  // namespace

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
    : ctx(std::move(c)), core(core_), id(id_), server(server_), timer(*ctx) {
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
  std::lock_guard l(core->mu);
  if (conn->phase == Phase::Handshake || conn->phase == Phase::Open) {
    core->close_local(*conn, 0, {}, CloseInfo{CloseInfo::Kind::LocallyClosed, 0, {}, {}});
  }
}

// --- Core ---

Core::Core(std::shared_ptr<rt::Context> c, EndpointConfig cfg, EndpointId own)
    : ctx(std::move(c)), config(std::move(cfg)), own_id(own) {
  // A batch of segments, and one packet more of the largest size a connection may write.
  sendbuf.resize(kGsoBytes + kMaxDatagramTaken + 1);
}

Core::~Core() {
  // The last handle is gone: nothing can wait on this endpoint any more.
  if (!closed) close_all_locked(CloseInfo::Kind::EndpointClosed);
}

Result<std::shared_ptr<Core>> Core::create(std::shared_ptr<rt::Context> ctx,
                                           EndpointConfig config) {
  identity::IdentityKey key(config.secret);
  auto creds = tls::Credentials::create(key, config.test_certificate);
  if (!creds) return std::unexpected(creds.error());
  bool defaults = !config.bind_addrs.has_value();
  std::vector<SocketAddr> addrs =
      defaults ? std::vector<SocketAddr>{SocketAddr(asio::ip::address_v4::any(), 0),
                                         SocketAddr(asio::ip::address_v6::any(), 0)}
               : *config.bind_addrs;
  auto core = std::make_shared<Core>(ctx, std::move(config), key.public_key());
  sodium_memzero(core->config.secret.data(), core->config.secret.size());
  core->creds = *creds;
  randombytes_buf(core->reset_secret.data(), core->reset_secret.size());
  randombytes_buf(core->token_secret.data(), core->token_secret.size());

  for (const auto& a : addrs) {
    bool v6 = a.address().is_v6();
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      if (defaults && v6) continue;  // no IPv6 on this machine: the IPv4 socket serves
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
      if (defaults && v6) continue;
      return errno_error(err, "failed to bind " + socket_addr_text(a));
    }
    auto s = std::make_unique<Socket>(*ctx);
    using Offload = EndpointConfig::UdpOffload;
    const Offload offload = core->config.udp_offload;
    // A kernel without segmentation offload refuses the option; then every run of packets goes
    // out in one sendmmsg instead.
    int seg = 0;
    socklen_t seg_len = sizeof seg;
    s->gso = offload != Offload::Off && getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &seg_len) == 0;
    s->gro = offload != Offload::Off && setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    // Without checksums the kernel refuses segmented sends: the refusal a device without the
    // offload gives, for the tests of the fall-back.
    if (offload == Offload::RefusedOnSend) setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one);
    std::error_code ec;
    s->sock.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return io_error(ErrorKind::Other, "socket: " + ec.message());
    }
    s->local = s->sock.local_endpoint(ec);
    if (ec) return io_error(ErrorKind::Other, "local address: " + ec.message());
    fill_sockaddr(s->local, s->local_sa, s->local_len);
    core->sockets.push_back(std::move(s));
  }
  if (core->sockets.empty()) return io_error(ErrorKind::Other, "no socket could be bound");

  std::lock_guard l(core->mu);
  for (size_t i = 0; i < core->sockets.size(); ++i) core->start_reading(i);
  if (core->config.local_discovery) {
    std::vector<SocketAddr> own;
    for (const auto& t : core->direct_addrs_locked()) {
      if (const auto* sa = std::get_if<SocketAddr>(&t)) own.push_back(*sa);
    }
    std::weak_ptr<Core> weak = core;
    core->mdns = mdns::Agent::start(
        ctx, core->own_id.bytes(), std::move(own),
        [weak]() -> std::optional<std::vector<SocketAddr>> {
          auto c = weak.lock();
          if (!c) return std::nullopt;
          std::lock_guard l(c->mu);
          if (c->closed) return std::nullopt;
          std::vector<SocketAddr> out;
          for (const auto& t : c->direct_addrs_locked()) {
            if (const auto* sa = std::get_if<SocketAddr>(&t)) out.push_back(*sa);
          }
          return out;
        });
  }
  return core;
}

void Core::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, ngtcp2_tstamp ts) const {
  ngtcp2_settings_default(&s);
  s.initial_ts = ts;
  s.handshake_timeout = kHandshakeTimeout;
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  if (config.test_datagram_size) {
    s.max_tx_udp_payload_size = *config.test_datagram_size;
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  }
  s.max_stream_window = kMaxStreamWindow;
  s.max_window = kMaxConnWindow;
  s.cc_algo = cc_algo_of(config.congestion);
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = kConnWindow;
  p.initial_max_streams_bidi = kMaxBidiStreams;
  p.initial_max_streams_uni = 0;
  p.max_udp_payload_size = kMaxDatagramTaken;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config.transport->max_idle_timeout)
          .count());
}

void Core::start_reading(size_t i) {
  sockets[i]->sock.async_wait(
      asio::ip::udp::socket::wait_read, [weak = weak_from_this(), i](const std::error_code& ec) {
        if (ec) return;
        auto core = weak.lock();
        if (!core) return;
        std::lock_guard l(core->mu);
        if (core->closed) return;
        core->on_readable(i);
        core->start_reading(i);
      });
}

void Core::on_readable(size_t i) {
  int fd = sockets[i]->sock.native_handle();
  const bool gro = sockets[i]->gro;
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
  // Up to 256 messages per wake-up, with the offload as without: a burst of small datagrams
  // (a flood of Initials) is never joined, and draining it slower lets the socket overflow.
  const size_t rounds = 8 * kRecvBatch / batch;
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
    // Each batch is stamped when it is taken from the socket, not when the wake-up began: a
    // datagram of a later batch may have arrived while the earlier ones were worked through, and
    // an earlier stamp would make its acknowledgements look faster than the path is. ngtcp2 keeps
    // the least round-trip time it ever sees and caps the congestion window at a small multiple
    // of it, so one such sample holds the window too small for as long as the connection lasts.
    const ngtcp2_tstamp ts = now_ts();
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
      if (seg > kMaxDatagramTaken) continue;  // as without the offload: more than we take
      for (size_t off = 0; off < len; off += seg) {
        handle_datagram(i, from[k], h.msg_namelen, data + off, std::min(seg, len - off), ts);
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
  const bool long_header = (data[0] & 0x80) != 0;
  auto it = by_cid.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (long_header && vc.version != NGTCP2_PROTO_VER_V1) {
    // We speak QUIC v1 only. ngtcp2 also knows the drafts and v2, but our TLS set-up can agree
    // on none of them, and a connection of such a version trips ngtcp2's own assertions: no
    // packet of another version reaches a connection. A new peer gets Version Negotiation.
    // Version 0 is a Version Negotiation packet, which only our dials may read.
    if (vc.version == 0) {
      if (it == by_cid.end() || it->second->server) return;
    } else {
      if (it == by_cid.end() && len >= kMinInitialDatagram) {
        send_version_negotiation(sock, from, from_len, vc);
      }
      return;
    }
  }
  if (it == by_cid.end()) {
    if (long_header) accept_initial(sock, from, from_len, data, len, ts);
    return;
  }
  std::shared_ptr<Conn> c = it->second;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local_sa), c->local_len},
                   {reinterpret_cast<sockaddr*>(const_cast<sockaddr_storage*>(&from)), from_len},
                   nullptr};
  if (c->phase == Phase::Closing) {
    bool proven = !c->server || c->validated;
    c->closing_rx += len;
    if (!c->close_pkt.empty() && c->close_resends < kMaxCloseResends &&
        (proven || c->closing_tx + c->close_pkt.size() <= 3 * c->closing_rx)) {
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
  rv = ngtcp2_conn_read_pkt(c->nc, &path, &pi, data, len, ts);
  if (rv == 0) {
    if (!c->dirty) {
      c->dirty = true;
      dirty.push_back(c.get());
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
  auto list = std::move(dirty);
  dirty.clear();
  for (Conn* raw : list) {
    // A connection removed during the batch has left `conns`; look it up by id to be safe.
    auto it = conns.find(raw->id);
    if (it == conns.end() || it->second.get() != raw) continue;
    std::shared_ptr<Conn> c = it->second;
    c->dirty = false;
    wake_touched(*c);
    flush(*c);
  }
}

void Core::wake_touched(Conn& c) {
  // A wake-up only posts the reader's resumption, so the list is not changed while it is walked;
  // cleared, not given away, it keeps its memory for the next batch.
  for (auto& s : c.rx_touched) {
    s->rx_touched = false;
    wake(s->rx_waiter);
  }
  c.rx_touched.clear();
}

void Core::accept_initial(size_t sock, const sockaddr_storage& from, socklen_t from_len,
                          const uint8_t* data, size_t len, ngtcp2_tstamp ts) {
  if (closed || conns.size() >= kMaxConnections || accept_queue.size() >= kAcceptBacklog) return;
  if (len < kMinInitialDatagram) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0 || hd.type != NGTCP2_PKT_INITIAL ||
      hd.version != NGTCP2_PROTO_VER_V1) {
    return;
  }
  // A token is ours only as a Retry token; we issue no other kind, so any other is ignored.
  ngtcp2_cid odcid{};
  bool proven = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len,
                                         token_secret.data(), token_secret.size(), hd.version,
                                         reinterpret_cast<const sockaddr*>(&from), from_len,
                                         &hd.dcid, kRetryTokenLifetime, ts) != 0) {
      // Expired, forged, or from another address: the peer must start again.
      send_invalid_token(sock, from, from_len, hd);
      return;
    }
    proven = true;
  }
  std::string host = host_key_of(from, from_len);
  auto per_host = handshakes_by_host.find(host);
  size_t from_host = per_host == handshakes_by_host.end() ? 0 : per_host->second;
  if (handshakes >= kMaxHandshakes || from_host >= kMaxHandshakesPerHost) return;
  if (!proven && handshakes >= kRetryAbove) {
    send_retry(sock, from, from_len, hd, ts);
    return;
  }
  auto c = std::make_shared<Conn>(ctx, this, next_conn_id++, true);
  c->validated = proven;
  c->host_key = std::move(host);
  c->sock = sock;
  c->local_sa = sockets[sock]->local_sa;
  c->local_len = sockets[sock]->local_len;
  c->remote_sa = from;
  c->remote_len = from_len;
  c->remote = from_sockaddr(from, from_len);
  c->client_scid = hd.scid;
  c->client_dcid = hd.dcid;

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, scid.datalen);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p, ts);
  if (proven) {
    // The Initial that asked for the Retry named odcid; this one names our Retry's id. The
    // token in the settings tells ngtcp2 the address is proven (no amplification limit).
    p.original_dcid = odcid;
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
    s.token = hd.token;
  } else {
    p.original_dcid = hd.dcid;
  }
  p.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, reset_secret.data(),
                                                   reset_secret.size(), &scid) != 0) {
    return;
  }
  ngtcp2_path path = c->path();
  if (ngtcp2_conn_server_new(&c->nc, &hd.scid, &scid, &path, hd.version, &callbacks(true), &s,
                             &p, nullptr, c.get()) != 0) {
    return;
  }
  auto session = tls::new_session(*creds, true, config.alpns, &c->ref, verify_peer_cb);
  if (!session) return;
  c->tls = *session;
  ngtcp2_conn_set_tls_native_handle(c->nc, c->tls);
  set_keep_alive(c->nc, *config.transport);
  conns.emplace(c->id, c);
  register_cid(*c, hd.dcid);
  register_cid(*c, scid);
  c->counted = true;
  ++handshakes;
  ++handshakes_by_host[c->host_key];

  c->received = true;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c->nc, &path, &pi, data, len, ts);
  if (rv == 0) {
    wake_touched(*c);
    flush(*c);
  } else if (rv == NGTCP2_ERR_DRAINING) {
    start_draining(*c);
  } else if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    remove(*c);
  } else {
    fail(*c, rv, "");
  }
}

void Core::send_version_negotiation(size_t sock, const sockaddr_storage& to, socklen_t to_len,
                                    const ngtcp2_version_cid& vc) {
  uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  // First byte, version 0, both ids (up to 255 bytes each in other versions) with their
  // lengths, and the versions we speak.
  uint8_t buf[1 + 4 + 1 + 255 + 1 + 255 + sizeof versions];
  uint8_t unused = 0;
  randombytes_buf(&unused, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen,
                                                vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) {
    send_packets(sock, reinterpret_cast<const sockaddr*>(&to), to_len, buf,
                 static_cast<size_t>(n), static_cast<size_t>(n));
  }
}

void Core::send_retry(size_t sock, const sockaddr_storage& to, socklen_t to_len,
                      const ngtcp2_pkt_hd& hd, ngtcp2_tstamp ts) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, scid.datalen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token, token_secret.data(), token_secret.size(), hd.version,
      reinterpret_cast<const sockaddr*>(&to), to_len, &scid, &hd.dcid, ts);
  if (tokenlen < 0) return;
  // A Retry is far smaller than the 1200-byte datagram that asked for it: first byte, version,
  // both ids with their lengths, the token and the integrity tag.
  uint8_t buf[1 + 4 + 1 + NGTCP2_MAX_CIDLEN + 1 + NGTCP2_MAX_CIDLEN +
              NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN + 16];
  auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid,
                                     token, static_cast<size_t>(tokenlen));
  if (n > 0) {
    send_packets(sock, reinterpret_cast<const sockaddr*>(&to), to_len, buf,
                 static_cast<size_t>(n), static_cast<size_t>(n));
  }
}

void Core::send_invalid_token(size_t sock, const sockaddr_storage& to, socklen_t to_len,
                              const ngtcp2_pkt_hd& hd) {
  uint8_t buf[256];
  auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) {
    send_packets(sock, reinterpret_cast<const sockaddr*>(&to), to_len, buf,
                 static_cast<size_t>(n), static_cast<size_t>(n));
  }
}

void Core::uncount(Conn& c) {
  if (!c.counted) return;
  c.counted = false;
  --handshakes;
  auto it = handshakes_by_host.find(c.host_key);
  if (it != handshakes_by_host.end() && --it->second == 0) handshakes_by_host.erase(it);
}

Result<std::shared_ptr<Conn>> Core::new_client(const SocketAddr& to, const EndpointId& expect,
                                               const Bytes& alpn) {
  if (closed) return io_error(ErrorKind::Other, "endpoint closed");
  size_t sock = sockets.size();
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (sockets[i]->local.address().is_v6() == to.address().is_v6()) {
      sock = i;
      break;
    }
  }
  if (sock == sockets.size()) {
    return io_error(ErrorKind::Other, "no socket of this endpoint can reach " +
                                          socket_addr_text(to));
  }
  auto c = std::make_shared<Conn>(ctx, this, next_conn_id++, false);
  c->sock = sock;
  c->local_sa = sockets[sock]->local_sa;
  c->local_len = sockets[sock]->local_len;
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
  fill_settings(s, p, ts);
  ngtcp2_path path = c->path();
  int rv = ngtcp2_conn_client_new(&c->nc, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                  &callbacks(false), &s, &p, nullptr, c.get());
  if (rv != 0) return io_error(ErrorKind::Other, "QUIC client: " + liberr_text(rv));
  const Bytes offer[] = {alpn};
  auto session = tls::new_session(*creds, false, offer, &c->ref, verify_peer_cb);
  if (!session) return std::unexpected(session.error());
  c->tls = *session;
  ngtcp2_conn_set_tls_native_handle(c->nc, c->tls);
  set_keep_alive(c->nc, *config.transport);
  conns.emplace(c->id, c);
  register_cid(*c, scid);
  flush(*c);
  if (c->ended) return io_error(ErrorKind::Other, c->ended->text());
  return c;
}

void Core::flush(Conn& c) {
  if (c.phase != Phase::Handshake && c.phase != Phase::Open) return;
  auto hold = c.shared_from_this();
  // A burst stops at the send quantum, and pacing then has the timer start the next one. When
  // that time has already come (writing and sealing the burst took longer than pacing asks to
  // wait, as on a fast path; or the burst was a few acknowledgements, which pace for next to no
  // time), what the timer would do is done at once, without a round through the reactor and its
  // timer system calls. The rounds are bounded, so that one connection does not keep the
  // endpoint's lock for long.
  for (int round = 0; round < kFlushRounds; ++round) {
    if (!flush_burst(c)) return;
    if (sockets[c.sock]->blocked) break;
    ngtcp2_tstamp ts = now_ts();
    if (ngtcp2_conn_get_expiry(c.nc) > ts) break;
    if (!expire(c, ts)) return;
  }
  arm_timer(c);
}

void Core::flush_written(Conn& c) {
  // With the congestion window full, ngtcp2 would write none of the new bytes now; what is in
  // flight brings an acknowledgement (or, lost, the loss timer), whose flush sends them. Not
  // flushing here keeps the writer's hold on the endpoint's lock to the few instructions of the
  // append, so that it seldom meets the thread that is taking the acknowledgements.
  if (c.phase == Phase::Open && ngtcp2_conn_get_cwnd_left(c.nc) == 0) return;
  flush(c);
}

bool Core::flush_burst(Conn& c) {
  if (c.phase != Phase::Handshake && c.phase != Phase::Open) return false;
  Socket& sk = *sockets[c.sock];
  if (sk.blocked) return false;  // on_writable flushes every connection of the socket
  ngtcp2_tstamp ts = now_ts();
  // Packets are of the path's size; the buffer for each is of the largest size we send, for
  // the probes of path MTU discovery, which ngtcp2 writes only where they fit.
  const size_t max_size = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.nc);
  const size_t buf_size = std::max(max_size, ngtcp2_conn_get_max_tx_udp_payload_size(c.nc));
  size_t burst = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(c.nc) / max_size);
  size_t gso_max = std::max<size_t>(1, kGsoBytes / max_size);
  uint8_t* buf = sendbuf.data();
  size_t used = 0;     // bytes of the batch not yet sent
  size_t batched = 0;  // packets in that batch
  size_t written = 0;  // packets written by this burst
  sockaddr_storage batch_to{};
  socklen_t batch_to_len = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};

  auto send_batch = [&](size_t upto) -> bool {
    if (upto == 0) return true;
    bool ok = send_packets(c.sock, reinterpret_cast<sockaddr*>(&batch_to), batch_to_len, buf,
                           upto, batched > 1 ? max_size : upto);
    return ok;
  };

  for (;;) {
    std::shared_ptr<Stream> s;
    while (!c.sendq.empty()) {
      auto& f = c.sendq.front();
      if (f->closed || f->tx_shut || f->flow_blocked || !f->has_unsent()) {
        f->queued = false;
        c.sendq.pop_front();
        continue;
      }
      s = f;
      break;
    }
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    int64_t sid = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      nvec = stream_vecs(*s, vec, 16);
      if (s->fin_requested && vecs_reach_end(*s, nvec)) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.nc, &ps.path, &pi, buf + used, buf_size,
                                               &ndatalen, flags, sid, vec, nvec, ts);
    if (n < 0) {
      if (s && n == NGTCP2_ERR_WRITE_MORE) {
        advance(*s, ndatalen, flags);
        if (!s->has_unsent()) {
          s->queued = false;
          c.sendq.pop_front();
        } else if (c.sendq.size() > 1) {
          // Round robin between streams with data.
          c.sendq.pop_front();
          c.sendq.push_back(s);
        }
        continue;
      }
      if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->flow_blocked = true;
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->tx_shut = true;
        wake(s->tx_waiter);
        continue;
      }
      send_batch(used);
      fail(c, static_cast<int>(n), "");
      return false;
    }
    if (s && ndatalen >= 0) {
      advance(*s, ndatalen, flags);
      if (!s->has_unsent()) {
        s->queued = false;
        c.sendq.pop_front();
      }
    }
    if (n == 0) break;
    // A packet for another path than the batch's, or larger than the path's size (a probe),
    // goes in a batch of its own.
    const bool probe = static_cast<size_t>(n) > max_size;
    if (!probe) c.largest_sent = std::max(c.largest_sent, static_cast<size_t>(n));
    if (batched > 0 && (probe || !same_sockaddr(ps.path.remote.addr, ps.path.remote.addrlen,
                                                batch_to, batch_to_len))) {
      if (!send_batch(used)) return false;
      std::memmove(buf, buf + used, static_cast<size_t>(n));
      used = 0;
      batched = 0;
    }
    if (batched == 0) {
      std::memcpy(&batch_to, ps.path.remote.addr, ps.path.remote.addrlen);
      batch_to_len = ps.path.remote.addrlen;
    }
    used += static_cast<size_t>(n);
    ++batched;
    ++written;
    bool short_packet = static_cast<size_t>(n) != max_size;  // shorter, or a probe
    if (short_packet || batched >= gso_max || written >= burst) {
      bool ok = send_batch(used);
      used = 0;
      batched = 0;
      if (!ok) return false;  // resumed when the socket has room
      if (written >= burst) break;
    }
  }
  send_batch(used);
  // Pace only established connections. Before the first RTT sample ngtcp2 paces from its 333 ms
  // initial RTT, which would hold the client's second flight back by some 20 ms on loopback.
  if (c.phase == Phase::Open && written > 0) ngtcp2_conn_update_pkt_tx_time(c.nc, ts);
  return true;
}

bool Core::send_packets(size_t i, const sockaddr* to, socklen_t to_len, const uint8_t* data,
                        size_t n, size_t gso) {
  Socket& sk = *sockets[i];
  if (!sk.sock.is_open() || sk.blocked) return true;  // dropped: QUIC recovers losses
  const int fd = sk.sock.native_handle();
  // Keeps what was not sent for when the socket has room.
  auto block = [&](size_t off) {
    sk.blocked = true;
    sk.pending.assign(data + off, data + n);
    sk.pending_gso = gso;
    std::memcpy(&sk.pending_to, to, to_len);
    sk.pending_to_len = to_len;
    sk.sock.async_wait(asio::ip::udp::socket::wait_write,
                       [weak = weak_from_this(), i](const std::error_code& ec) {
                         if (ec) return;
                         auto core = weak.lock();
                         if (!core) return;
                         std::lock_guard l(core->mu);
                         if (!core->closed) core->on_writable(i);
                       });
    return false;
  };
  if (gso < n && !sk.gso) {
    // One message per packet, all in one system call.
    constexpr size_t kMax = kGsoBytes / 1200 + 1;
    mmsghdr msgs[kMax];
    iovec iov[kMax];
    size_t count = 0;
    for (size_t off = 0; off < n && count < kMax; off += gso, ++count) {
      iov[count] = iovec{const_cast<uint8_t*>(data + off), std::min(gso, n - off)};
      msgs[count] = mmsghdr{};
      msgs[count].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      msgs[count].msg_hdr.msg_namelen = to_len;
      msgs[count].msg_hdr.msg_iov = &iov[count];
      msgs[count].msg_hdr.msg_iovlen = 1;
    }
    if (count * gso < n) fatal("a run of packets too long for one send");
    size_t done = 0;
    while (done < count) {
      int r = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(count - done),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      int err = errno;
      if (err == EINTR) continue;
      if ((err == EAGAIN || err == EWOULDBLOCK) && ctx->is_shut_down()) return true;
      if (err == EAGAIN || err == EWOULDBLOCK) return block(done * gso);
      ++done;  // unreachable peer and the like: that packet is lost
    }
    return true;
  }
  msghdr msg{};
  iovec iov{const_cast<uint8_t*>(data), n};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  if (gso < n) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(gso);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  }
  for (;;) {
    ssize_t r = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return true;
    int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && ctx->is_shut_down()) return true;
    if (err == EAGAIN || err == EWOULDBLOCK) return block(0);
    if (gso < n && (err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT)) {
      // The kernel or the device refuses segmentation offload: the plain path from now on.
      sk.gso = false;
      return send_packets(i, to, to_len, data, n, gso);
    }
    return true;  // unreachable peer and the like: the packets are lost
  }
}

void Core::on_writable(size_t i) {
  Socket& sk = *sockets[i];
  sk.blocked = false;
  Bytes pending = std::move(sk.pending);
  sk.pending.clear();
  if (!pending.empty() &&
      !send_packets(i, reinterpret_cast<sockaddr*>(&sk.pending_to), sk.pending_to_len,
                    pending.data(), pending.size(), sk.pending_gso)) {
    return;
  }
  std::vector<std::shared_ptr<Conn>> on_socket;
  for (auto& [id, c] : conns) {
    if (c->sock == i) on_socket.push_back(c);
  }
  for (auto& c : on_socket) flush(*c);
}

void Core::arm_timer(Conn& c) {
  if (ctx->is_shut_down()) return;  // the runtime is gone: nothing will run the timer
  ngtcp2_tstamp exp;
  if (c.phase == Phase::Closing || c.phase == Phase::Draining) {
    exp = c.drain_deadline;
  } else if (c.phase == Phase::Gone) {
    return;
  } else {
    exp = ngtcp2_conn_get_expiry(c.nc);
  }
  if (exp == UINT64_MAX || exp >= c.armed_at) return;  // an earlier wake-up is already set
  c.armed_at = exp;
  uint64_t gen = ++c.timer_gen;
  c.timer.expires_at(rt::Clock::time_point(std::chrono::nanoseconds(exp)));
  c.timer.async_wait([weak_core = weak_from_this(), weak_conn = c.weak_from_this(),
                      gen](const std::error_code&) {
    auto core = weak_core.lock();
    if (!core) return;
    std::lock_guard l(core->mu);
    auto conn = weak_conn.lock();
    if (!conn || conn->timer_gen != gen) return;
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
  if (expire(c, ts)) flush(c);
}

bool Core::expire(Conn& c, ngtcp2_tstamp ts) {
  int rv = ngtcp2_conn_handle_expiry(c.nc, ts);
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

namespace {

// Whether ngtcp2 may write packets of `c`: a server connection that has not agreed on a version
// (no transport parameters came from the client) is one ngtcp2 asserts on when it writes a
// packet under the keys its TLS answer made.
bool negotiated(Conn& c) { return !c.server || ngtcp2_conn_get_negotiated_version(c.nc) != 0; }

void write_close(Core& core, Conn& c, const ngtcp2_connection_close_error& ccerr) {
  c.close_pkt.resize(kMaxUdpPayload);
  if (!negotiated(c)) {
    // Without state: an Initial with the CONNECTION_CLOSE, as for a refused Retry token. An
    // application's code cannot be told before the handshake; QUIC says APPLICATION_ERROR.
    uint64_t code = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                        ? NGTCP2_APPLICATION_ERROR
                        : ccerr.error_code;
    auto n = ngtcp2_crypto_write_connection_close(c.close_pkt.data(), c.close_pkt.size(),
                                                  NGTCP2_PROTO_VER_V1, &c.client_scid,
                                                  &c.client_dcid, code, nullptr, 0);
    if (n <= 0) {
      c.close_pkt.clear();
      return;
    }
    c.close_pkt.resize(static_cast<size_t>(n));
    core.send_packets(c.sock, reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len,
                      c.close_pkt.data(), c.close_pkt.size(), c.close_pkt.size());
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.nc, &ps.path, &pi, c.close_pkt.data(),
                                              c.close_pkt.size(), &ccerr, now_ts());
  if (n <= 0) {
    c.close_pkt.clear();
    return;
  }
  c.close_pkt.resize(static_cast<size_t>(n));
  core.send_packets(c.sock, ps.path.remote.addr, ps.path.remote.addrlen, c.close_pkt.data(),
                    c.close_pkt.size(), c.close_pkt.size());
}

}  // namespace

void Core::close_local(Conn& c, uint64_t code, std::span<const uint8_t> reason, CloseInfo info) {
  if (c.phase != Phase::Handshake && c.phase != Phase::Open) return;
  auto hold = c.shared_from_this();
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reason.data(), reason.size());
  const bool stateless = !negotiated(c);
  write_close(*this, c, ccerr);
  end(c, std::move(info));
  if (!c.received || stateless || ctx->is_shut_down()) {
    // Nothing ever came from the peer, nothing was agreed with it, or no runtime is left to
    // answer: no closing period.
    remove(c);
    return;
  }
  c.phase = Phase::Closing;
  c.drain_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(c.nc);
  arm_timer(c);
}

void Core::fail(Conn& c, int liberr, std::string detail) {
  if (c.phase != Phase::Handshake && c.phase != Phase::Open) return;
  auto hold = c.shared_from_this();
  std::string text = !detail.empty()    ? detail
                     : !c.failure.empty() ? c.failure
                     : liberr == NGTCP2_ERR_CRYPTO
                         ? "TLS handshake failed: " +
                               tls::alert_name(ngtcp2_conn_get_tls_alert(c.nc))
                         : liberr_text(liberr);
  if (liberr <= NGTCP2_ERR_FATAL) {
    end(c, CloseInfo{CloseInfo::Kind::Failed, 0, {}, text});
    remove(c);
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(c.nc), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  const bool stateless = !negotiated(c);
  write_close(*this, c, ccerr);
  end(c, CloseInfo{CloseInfo::Kind::Failed, 0, {}, text});
  if (stateless) {
    remove(c);
    return;
  }
  c.phase = Phase::Closing;
  c.drain_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(c.nc);
  arm_timer(c);
}

void Core::start_draining(Conn& c) {
  auto hold = c.shared_from_this();
  CloseInfo info;
  if (c.stateless_reset) {
    info.kind = CloseInfo::Kind::Reset;
  } else {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_conn_get_connection_close_error(c.nc, &ccerr);
    info.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                    ? CloseInfo::Kind::ApplicationClosed
                    : CloseInfo::Kind::TransportClosed;
    info.code = ccerr.error_code;
    if (ccerr.reason && ccerr.reasonlen) info.reason.assign(ccerr.reason, ccerr.reason + ccerr.reasonlen);
  }
  end(c, std::move(info));
  c.phase = Phase::Draining;
  c.drain_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(c.nc);
  arm_timer(c);
}

void Core::end(Conn& c, CloseInfo info) {
  if (!c.ended) c.ended = std::move(info);
  uncount(c);
  wake_all(c.waiters);
  for (auto& [id, s] : c.streams) {
    wake(s->rx_waiter);
    wake(s->tx_waiter);
  }
}

void Core::remove(Conn& c) {
  if (c.phase == Phase::Gone) return;
  auto hold = c.shared_from_this();
  if (!c.ended) end(c, CloseInfo{CloseInfo::Kind::EndpointClosed, 0, {}, {}});
  c.phase = Phase::Gone;
  uncount(c);
  for (const auto& k : c.cids) by_cid.erase(k);
  c.cids.clear();
  ++c.timer_gen;
  c.timer.cancel();
  c.sendq.clear();
  c.incoming.clear();
  wake_touched(c);
  for (auto& [id, s] : c.streams) {
    s->tx.clear();
    s->tx_idx = 0;
    s->tx_off = 0;
  }
  c.free_protocol_state();
  conns.erase(c.id);
}

void Core::queue_accept(Conn& c) {
  accept_queue.push_back(c.shared_from_this());
  wake_all(accept_waiters);
}

void Core::register_cid(Conn& c, const ngtcp2_cid& cid) {
  std::string key = cid_key(cid.data, cid.datalen);
  by_cid[key] = c.shared_from_this();
  c.cids.push_back(std::move(key));
}

void Core::unregister_cid(const ngtcp2_cid& cid) { by_cid.erase(cid_key(cid.data, cid.datalen)); }

void Core::credit(Conn& c, Stream& s, size_t n) {
  if (n == 0 || (c.phase != Phase::Handshake && c.phase != Phase::Open)) return;
  ngtcp2_conn_extend_max_stream_offset(c.nc, s.id, n);
  ngtcp2_conn_extend_max_offset(c.nc, n);
}

void Core::close_all_locked(CloseInfo::Kind kind) {
  closed = true;
  std::vector<std::shared_ptr<Conn>> all;
  for (auto& [id, c] : conns) all.push_back(c);
  for (auto& c : all) {
    close_local(*c, 0, {}, CloseInfo{kind, 0, {}, {}});
    remove(*c);
  }
  accept_queue.clear();
  wake_all(accept_waiters);
  for (auto& s : sockets) {
    std::error_code ec;
    s->sock.close(ec);
  }
  if (mdns) mdns->close();  // the goodbye
}

std::set<TransportAddr> Core::direct_addrs_locked() const {
  std::set<TransportAddr> out;
  for (const auto& s : sockets) {
    if (!s->sock.is_open()) continue;
    const auto& local = s->local;
    if (!local.address().is_unspecified()) {
      out.insert(local);
      continue;
    }
    // Bound to an any-address: the addresses of the machine's interfaces, loopback only when
    // there is nothing else.
    bool v6 = local.address().is_v6();
    std::set<TransportAddr> found, loopback;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        if (i->ifa_addr->sa_family != (v6 ? AF_INET6 : AF_INET)) continue;
        asio::ip::address addr;
        if (v6) {
          auto* sa = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &sa->sin6_addr, 16);
          auto a6 = asio::ip::address_v6(b);
          if (a6.is_link_local()) continue;
          addr = a6;
        } else {
          auto* sa = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
          addr = asio::ip::address_v4(ntohl(sa->sin_addr.s_addr));
        }
        (addr.is_loopback() ? loopback : found).insert(SocketAddr(addr, local.port()));
      }
      freeifaddrs(list);
    }
    out.merge(found.empty() ? loopback : found);
  }
  return out;
}

}  // namespace qor::quic::detail
