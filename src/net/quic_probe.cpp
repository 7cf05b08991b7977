/*
 * Plays the client side of QUIC with ngtcp2, either to produce a single Initial for a caller to
 * send, or to run an attempt against a live server until that server closes it. Both uses go
 * through one connection object whose addresses must be set before it is opened, since the path
 * given to ngtcp2 is built from them. Answers can also be sorted by their unencrypted header
 * alone, with no connection or keys. Everything runs on the calling thread, and the live probe
 * blocks it for about the given bound.
 */
#include "net/quic_probe.h"

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/unique_fd.h"
#include "net/quic_tls.h"

namespace qor::quic::probe {

namespace {

// Within version 1's limit of 20 bytes, and above the 8 that a client's first destination id
// needs.
constexpr size_t kCidLen = 16;
constexpr size_t kDatagram = 1452;

// Every time given to ngtcp2 must come from this one monotonic clock, in nanoseconds, or its
// timers would compare unrelated values.
ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

ngtcp2_callbacks client_callbacks() {
  ngtcp2_callbacks cb = tls::crypto_callbacks(false);
  cb.get_new_connection_id = new_cid_cb;
  return cb;
}

// The probe trusts no server: it only watches how the server ends the attempt.
int refuse_server(gnutls_session_t) { return -1; }

// One client connection of ngtcp2 with its TLS session.
struct ClientConn {
  ngtcp2_conn* nc = nullptr;
  gnutls_session_t tls = nullptr;
  // The TLS session keeps a pointer to this member, and its user_data points back at the object,
  // so a ClientConn must stay at one address; the deleted copies ensure that.
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage local{}, remote{};
  socklen_t local_len = 0, remote_len = 0;

  ClientConn() = default;
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;
  // open can fail with the connection made but no session yet, so each handle is tested on its
  // own.
  ~ClientConn() {
    if (nc) ngtcp2_conn_del(nc);
    if (tls) gnutls_deinit(tls);
  }
  // The result points into this object's own storage and must not outlive it.
  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<sockaddr*>(&local), local_len},
                       {reinterpret_cast<sockaddr*>(&remote), remote_len},
                       nullptr};
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* r) {
    return static_cast<ClientConn*>(r->user_data)->nc;
  }

  // On failure the object may be half built; the destructor releases whatever was made. An empty
  // token leaves the Initial without one.
  Status open(const tls::Credentials& creds, uint32_t version, std::span<const Bytes> alpns,
              std::span<const uint8_t> token = {}) {
    ref.get_conn = get_conn;
    ref.user_data = this;
    // Fresh random ids make each call a separate attempt to the server, even from the same
    // address.
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = kCidLen;
    randombytes_buf(dcid.data, kCidLen);
    randombytes_buf(scid.data, kCidLen);
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = now();
    s.token = ngtcp2_vec{const_cast<uint8_t*>(token.data()), token.size()};
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_data = 1 << 20;
    p.initial_max_stream_data_bidi_local = 1 << 20;
    p.initial_max_streams_bidi = 1;
    static const ngtcp2_callbacks cb = client_callbacks();
    ngtcp2_path ps = path();
    int rv = ngtcp2_conn_client_new(&nc, &dcid, &scid, &ps, version, &cb, &s, &p, nullptr, this);
    if (rv != 0) return io_error(ErrorKind::Other, std::string("probe client: ") + ngtcp2_strerror(rv));
    auto session = tls::new_session(creds, false, alpns, &ref, refuse_server);
    if (!session) return std::unexpected(session.error());
    tls = *session;
    // The first write takes the ClientHello from this session, so the handle must be set before
    // any packet is written.
    ngtcp2_conn_set_tls_native_handle(nc, tls);
    return {};
  }
};

struct Addrs {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

Addrs loopback_pair_for(const SocketAddr& to) {
  Addrs a;
  std::memcpy(&a.ss, to.data(), to.size());
  a.len = static_cast<socklen_t>(to.size());
  return a;
}

}  // namespace

struct InitialMaker::State {
  std::shared_ptr<tls::Credentials> creds;
};

InitialMaker::InitialMaker(std::unique_ptr<State> s) : state_(std::move(s)) {}
// Defined here because destroying the unique_ptr needs State to be complete.
InitialMaker::~InitialMaker() = default;

Result<std::unique_ptr<InitialMaker>> InitialMaker::create() {
  auto creds = tls::Credentials::create(identity::generate_identity(), std::nullopt);
  if (!creds) return std::unexpected(creds.error());
  auto st = std::make_unique<State>();
  st->creds = *creds;
  return std::unique_ptr<InitialMaker>(new InitialMaker(std::move(st)));
}

// Builds a whole connection, keeps its first packet and discards the rest, so a caller cannot
// continue the handshake from the result. The credentials are reused across calls.
Result<Bytes> InitialMaker::make(uint32_t version, std::span<const Bytes> alpns,
                                 std::span<const uint8_t> token) {
  ClientConn c;
  // The addresses only label the path inside ngtcp2; the caller sends the datagram.
  auto a = loopback_pair_for(SocketAddr(asio::ip::make_address("127.0.0.1"), 9));
  c.local = c.remote = a.ss;
  c.local_len = c.remote_len = a.len;
  if (auto st = c.open(*state_->creds, version, alpns, token); !st) {
    return std::unexpected(st.error());
  }
  Bytes out(kDatagram);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_pkt(c.nc, &ps.path, &pi, out.data(), out.size(), now());
  // Zero means ngtcp2 had nothing to send and a negative value is its error; neither leaves an
  // Initial to return.
  if (n <= 0) return io_error(ErrorKind::Other, "probe client wrote no Initial");
  out.resize(static_cast<size_t>(n));
  return out;
}

// Input that is too short or not recognised keeps the default kind; nothing is decrypted or
// authenticated.
Answer classify(std::span<const uint8_t> d) {
  Answer a;
  if (d.empty()) return a;
  if (!(d[0] & 0x80)) {
    a.kind = Answer::Kind::Short;
    return a;
  }
  // A first byte, four of version and two id lengths: the least a long header with empty ids can
  // hold here.
  if (d.size() < 7) return a;
  a.version = (uint32_t{d[1]} << 24) | (uint32_t{d[2]} << 16) | (uint32_t{d[3]} << 8) | d[4];
  // Version 0 marks Version Negotiation, whose ids may be up to 255 bytes long. With two 8-byte
  // ids, pos goes 6, 14, 15, 23, and the versions start at byte 23.
  if (a.version == 0) {
    size_t pos = 5;
    size_t dcidlen = d[pos++];
    pos += dcidlen;
    if (pos >= d.size()) return a;
    size_t scidlen = d[pos++];
    pos += scidlen;
    // Ending exactly at the end is allowed: the list is then empty. Below, a tail shorter than
    // four bytes is ignored.
    if (pos > d.size()) return a;
    a.kind = Answer::Kind::VersionNegotiation;
    for (; pos + 4 <= d.size(); pos += 4) {
      a.versions.push_back((uint32_t{d[pos]} << 24) | (uint32_t{d[pos + 1]} << 16) |
                           (uint32_t{d[pos + 2]} << 8) | d[pos + 3]);
    }
    return a;
  }
  // The type bits read next have this meaning in version 1 only. A first byte of 0xf0 gives 3, a
  // Retry; 0xc0 gives 0, an Initial.
  if (a.version != kVersion1) return a;
  switch ((d[0] >> 4) & 0x3) {
    case 0:
      a.kind = Answer::Kind::Initial;
      break;
    case 2:
      a.kind = Answer::Kind::Handshake;
      break;
    case 3:
      a.kind = Answer::Kind::Retry;
      break;
    default:
      break;
  }
  return a;
}

// Yields the code the server closed with, nothing if the bound passes or the attempt times out
// first, and an error if the socket, TLS or ngtcp2 fails.
Result<std::optional<uint64_t>> server_close_code(const SocketAddr& server,
                                                  std::span<const Bytes> alpns,
                                                  std::chrono::milliseconds bound) {
  bool v6 = server.address().is_v6();
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return io_error(ErrorKind::Other, "probe socket");
  // Connecting makes the kernel choose the local address that getsockname reads below, and limits
  // what is received to this server's datagrams.
  if (::connect(fd.get(), server.data(), static_cast<socklen_t>(server.size())) != 0) {
    return io_error(ErrorKind::Other, "probe connect");
  }
  ClientConn c;
  c.remote_len = static_cast<socklen_t>(server.size());
  std::memcpy(&c.remote, server.data(), server.size());
  c.local_len = sizeof c.local;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&c.local), &c.local_len);
  auto creds = tls::Credentials::create(identity::generate_identity(), std::nullopt);
  if (!creds) return std::unexpected(creds.error());
  if (auto st = c.open(**creds, kVersion1, alpns); !st) return std::unexpected(st.error());

  const auto give_up = std::chrono::steady_clock::now() + bound;
  uint8_t buf[2048];
  for (;;) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // Sends all that is due before waiting. The buffer is shared with the receive below, which is
    // fine as each packet is sent before the next use.
    for (;;) {
      auto n = ngtcp2_conn_write_pkt(c.nc, &ps.path, &pi, buf, kDatagram, now());
      if (n < 0) {
        return io_error(ErrorKind::Other, std::string("probe write: ") + ngtcp2_strerror(static_cast<int>(n)));
      }
      if (n == 0) break;
      (void)::send(fd.get(), buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    // Checked after the writes, so even a bound of zero sends the first flight.
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{fd.get(), POLLIN, 0};
    // Short waits stand in for asking ngtcp2 when its next timer is due: a silent round ends in
    // the expiry call, which lets lost packets be sent again. With 5 ms left it waits 5, not 20.
    int wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 20));
    if (::poll(&pfd, 1, wait_ms) > 0) {
      ssize_t r = ::recv(fd.get(), buf, sizeof buf, 0);
      // An empty datagram or a socket error, such as a refused port, does not end the probe; it
      // tries on until the bound.
      if (r <= 0) continue;
      ngtcp2_path path = c.path();
      int rv = ngtcp2_conn_read_pkt(c.nc, &path, &pi, buf, static_cast<size_t>(r), now());
      // Draining means the server's CONNECTION_CLOSE has arrived. A TLS alert comes as 0x100 plus
      // its number, so alert 120 is returned as 376.
      if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_conn_get_connection_close_error(c.nc, &ccerr);
        return std::optional<uint64_t>(ccerr.error_code);
      }
      if (rv != 0) {
        return io_error(ErrorKind::Other, std::string("probe read: ") + ngtcp2_strerror(rv));
      }
    } else if (ngtcp2_conn_handle_expiry(c.nc, now()) != 0) {
      // The connection's own time-out counts as never having heard a close, not as an error.
      return std::nullopt;
    }
  }
}

}  // namespace qor::quic::probe
