/*
 * Crafts, classifies, opens and alters QUIC v1 Initial packets, and plays a bare ngtcp2 client to
 * see how a server ends an attempt. InitialMaker and server_close_code both go through ClientConn,
 * which ties an ngtcp2 connection to its TLS session; the first takes one datagram from it, the
 * second drives it over a UDP socket. seal_initial and open_initial work without ngtcp2, deriving
 * keys from a connection id, so a packet can be opened, its frames passed through
 * edit_client_hello, and sealed again. make_certificate stands apart and supplies self-signed
 * certificates.
 */
#include "tests/support/quic_probe.h"

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/unique_fd.h"
#include "net/quic_tls.h"

namespace qor::quic::probe {

namespace {

constexpr size_t kCidLen = 16;
// The most ngtcp2 may write into one outgoing datagram. The send buffer in server_close_code has
// to stay at least this large.
constexpr size_t kDatagram = 1452;

// ngtcp2 counts time in nanoseconds and expects it not to go back, hence the steady clock. Calls
// on one connection have to share this clock, or its timers make no sense.
ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// ngtcp2 chooses the id length and provides the room for both outputs; returning 0 reports
// success.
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
  // The TLS session is given a pointer to this, and get_conn finds the connection through it, so
  // it has to live as long as the session.
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage local{}, remote{};
  socklen_t local_len = 0, remote_len = 0;

  // `ref` and ngtcp2's user data point back at this object, so it must keep its address. Deleting
  // the copy operations also leaves it without a move.
  ClientConn() = default;
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;
  // The connection goes first because it holds the session as its native handle. Either may be
  // null when open() failed partway.
  ~ClientConn() {
    if (nc) ngtcp2_conn_del(nc);
    if (tls) gnutls_deinit(tls);
  }
  // The path points into this object rather than copying the addresses, so `local` and `remote`
  // must be filled in before open() and stay unchanged afterwards.
  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<sockaddr*>(&local), local_len},
                       {reinterpret_cast<sockaddr*>(&remote), remote_len},
                       nullptr};
  }

  // Reads `nc` at the time of the call, so `ref` can be set up before the connection exists.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* r) {
    return static_cast<ClientConn*>(r->user_data)->nc;
  }

  // Needs the addresses in place and is meant to be called once per object. What a failed call has
  // already created is freed by the destructor.
  Status open(const tls::Credentials& creds, uint32_t version, std::span<const Bytes> alpns,
              std::span<const uint8_t> token = {}) {
    ref.get_conn = get_conn;
    ref.user_data = this;
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = kCidLen;
    randombytes_buf(dcid.data, kCidLen);
    randombytes_buf(scid.data, kCidLen);
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = now();
    s.token = token.data();
    s.tokenlen = token.size();
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    // Limits offered to the server: 1 << 20 bytes (1 MiB) over the whole connection and on each
    // bidirectional stream the client opens, and one bidirectional stream opened by the server.
    p.initial_max_data = 1 << 20;
    p.initial_max_stream_data_bidi_local = 1 << 20;
    p.initial_max_streams_bidi = 1;
    static const ngtcp2_callbacks cb = client_callbacks();
    ngtcp2_path ps = path();
    int rv = ngtcp2_conn_client_new(&nc, &dcid, &scid, &ps, version, &cb, &s, &p, nullptr, this);
    if (rv != 0)
      return io_error(ErrorKind::Other, std::string("probe client: ") + ngtcp2_strerror(rv));
    // The session comes after the connection, and the two are joined below: the session reaches
    // the connection through `ref`, the connection reaches the session through its native handle.
    auto session = tls::new_session(creds, false, alpns, &ref, refuse_server);
    if (!session) return std::unexpected(session.error());
    tls = *session;
    ngtcp2_conn_set_tls_native_handle(nc, tls);
    return {};
  }
};

struct Addrs {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// Copies `to`, IPv4 or IPv6, into storage with room for either. It gives back one address, which
// make() uses for both ends.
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
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
InitialMaker::~InitialMaker() = default;

// The identity is generated once and shared by the Initials this maker produces; the connection
// ids are drawn anew in each make().
Result<std::unique_ptr<InitialMaker>> InitialMaker::create() {
  auto creds = tls::Credentials::create(identity::generate_identity(), std::nullopt);
  if (!creds) return std::unexpected(creds.error());
  auto st = std::make_unique<State>();
  st->creds = *creds;
  return std::unique_ptr<InitialMaker>(new InitialMaker(std::move(st)));
}

// The client connection ends with this call, so it cannot process an answer. A caller looks at the
// answer with classify() or open_initial() instead.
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
  // Takes the first datagram only. A ClientHello too long for it would continue in a second one,
  // which is not written. Zero means that ngtcp2 had nothing to send, which counts as a failure
  // here.
  auto n = ngtcp2_conn_write_pkt(c.nc, &ps.path, &pi, out.data(), out.size(), now());
  if (n <= 0) return io_error(ErrorKind::Other, "probe client wrote no Initial");
  out.resize(static_cast<size_t>(n));
  return out;
}

// Reads only what is visible without keys. When the bytes do not suffice, the answer goes back
// with whatever was filled in so far.
Answer classify(std::span<const uint8_t> d) {
  Answer a;
  if (d.empty()) return a;
  // A clear top bit marks a short header, which carries neither a version nor id lengths, so there
  // is nothing more to read.
  if (!(d[0] & 0x80)) {
    a.kind = Answer::Kind::Short;
    return a;
  }
  // Seven bytes are the least a long header takes: the first byte, four of version, and two id
  // lengths of zero.
  if (d.size() < 7) return a;
  a.version = (uint32_t{d[1]} << 24) | (uint32_t{d[2]} << 16) | (uint32_t{d[3]} << 8) | d[4];
  // Version 0 marks Version Negotiation. It has to be tested before the packet type, whose bits
  // mean nothing in such a packet.
  if (a.version == 0) {
    size_t pos = 5;
    size_t dcidlen = d[pos++];
    // The comparison is >= because the length byte of the second id must still follow. The check
    // on the second id uses > since the list after it may be empty.
    if (pos + dcidlen >= d.size()) return a;
    a.dcid.assign(d.begin() + static_cast<ptrdiff_t>(pos),
                  d.begin() + static_cast<ptrdiff_t>(pos + dcidlen));
    pos += dcidlen;
    size_t scidlen = d[pos++];
    if (pos + scidlen > d.size()) return a;
    a.scid.assign(d.begin() + static_cast<ptrdiff_t>(pos),
                  d.begin() + static_cast<ptrdiff_t>(pos + scidlen));
    pos += scidlen;
    a.kind = Answer::Kind::VersionNegotiation;
    // Takes whole 4-byte versions and ignores a shorter rest: 9 bytes left give two versions and
    // one byte unread.
    for (; pos + 4 <= d.size(); pos += 4) {
      a.versions.push_back((uint32_t{d[pos]} << 24) | (uint32_t{d[pos + 1]} << 16) |
                           (uint32_t{d[pos + 2]} << 8) | d[pos + 3]);
    }
    return a;
  }
  // The type bits are numbered differently in other versions of QUIC, so the switch below holds
  // for v1 alone.
  if (a.version != kVersion1) return a;
  // Bits 4 and 5 hold the type and are not covered by header protection. A first byte of 0xe5
  // gives 0xe & 3 = 2, a Handshake. Type 1 is 0-RTT, which servers do not send, and leaves the
  // kind as it was.
  switch ((d[0] >> 4) & 0x3) {
    case 0:
      a.kind = Answer::Kind::Initial;
      break;
    case 2:
      a.kind = Answer::Kind::Handshake;
      break;
    case 3: {
      // Set before the length checks, so a truncated Retry is still reported as one, with its
      // token empty.
      a.kind = Answer::Kind::Retry;
      // Its ids, then the token up to the integrity tag.
      constexpr size_t kIntegrityTag = 16;
      size_t pos = 5;
      const size_t dcidlen = d[pos++];
      if (pos + dcidlen >= d.size()) return a;
      a.dcid.assign(d.begin() + static_cast<ptrdiff_t>(pos),
                    d.begin() + static_cast<ptrdiff_t>(pos + dcidlen));
      pos += dcidlen;
      const size_t scidlen = d[pos++];
      // A Retry has no token length: the token is what lies between the ids and the tag. In 100
      // bytes with two 16-byte ids, it starts at 5 + 1 + 16 + 1 + 16 = 39 and ends at 84, so it
      // has 45 bytes.
      if (pos + scidlen + kIntegrityTag > d.size()) return a;
      a.scid.assign(d.begin() + static_cast<ptrdiff_t>(pos),
                    d.begin() + static_cast<ptrdiff_t>(pos + scidlen));
      pos += scidlen;
      a.token.assign(d.begin() + static_cast<ptrdiff_t>(pos),
                     d.end() - static_cast<ptrdiff_t>(kIntegrityTag));
      break;
    }
    default:
      break;
  }
  return a;
}

// Runs the attempt on the calling thread until the server closes or `bound` passes. The result is
// the close code, or nothing when no close was seen; socket and ngtcp2 failures come back as
// errors.
Result<std::optional<uint64_t>> server_close_code(const SocketAddr& server,
                                                  std::span<const Bytes> alpns,
                                                  std::chrono::milliseconds bound) {
  bool v6 = server.address().is_v6();
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return io_error(ErrorKind::Other, "probe socket");
  // Connecting a UDP socket sends nothing. It makes the kernel choose the local address, which
  // getsockname reads below for the path, and limits recv to datagrams from this server.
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
    // Sends all that ngtcp2 has ready before waiting. This also runs after each datagram read, so
    // that acknowledgements and handshake replies go out; 0 means nothing more for now.
    for (;;) {
      auto n = ngtcp2_conn_write_pkt(c.nc, &ps.path, &pi, buf, kDatagram, now());
      if (n < 0) {
        return io_error(ErrorKind::Other,
                        std::string("probe write: ") + ngtcp2_strerror(static_cast<int>(n)));
      }
      if (n == 0) break;
      (void)::send(fd.get(), buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{fd.get(), POLLIN, 0};
    // Waits are cut to 20 ms because ngtcp2's timers, such as the one for resending, are served
    // only when poll finds nothing. With 500 ms left it waits 20, with 7 left it waits 7.
    int wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 20));
    if (::poll(&pfd, 1, wait_ms) > 0) {
      ssize_t r = ::recv(fd.get(), buf, sizeof buf, 0);
      // On a connected UDP socket a closed port shows up as a recv error. It is treated like a
      // lost datagram, and the attempt goes on until the bound.
      if (r <= 0) continue;
      ngtcp2_path path = c.path();
      int rv = ngtcp2_conn_read_pkt(c.nc, &path, &pi, buf, static_cast<size_t>(r), now());
      // Draining means the server's CONNECTION_CLOSE has arrived, and ngtcp2 keeps its code. A TLS
      // alert comes as 0x100 plus the alert, so alert 120 (no application protocol) reads as 376.
      // Transport and application codes are not told apart.
      if (rv == NGTCP2_ERR_DRAINING) {
        return std::optional<uint64_t>(ngtcp2_conn_get_ccerr(c.nc)->error_code);
      }
      if (rv != 0) {
        return io_error(ErrorKind::Other, std::string("probe read: ") + ngtcp2_strerror(rv));
      }
    } else if (ngtcp2_conn_handle_expiry(c.nc, now()) != 0) {
      // ngtcp2 gave the connection up on a timer, so no close code was received.
      return std::nullopt;
    }
  }
}

// --- Initial packet protection of QUIC v1 ---

namespace {

// Tied to QUIC v1: both ends must extract with the same salt, or the packets do not decrypt.
constexpr uint8_t kInitialSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                    0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr size_t kTagLen = 16;
// Also the AES block size, and so the length of the mask that hp_mask writes.
constexpr size_t kSampleLen = 16;

// GnuTLS has no const datum, hence the cast; the datums made here are used for input only. Nothing
// is copied, so the bytes must outlive the datum.
gnutls_datum_t datum_of(const uint8_t* p, size_t n) {
  return gnutls_datum_t{const_cast<uint8_t*>(p), static_cast<unsigned>(n)};
}

// HKDF-Expand-Label of TLS 1.3 with an empty context.
Status expand_label(const uint8_t* secret, size_t secret_len, std::string_view label, uint8_t* out,
                    size_t out_len) {
  // The layout is output length in two bytes, label length, label, context length. For "quic key"
  // and 16 bytes of output that is 00 10, 0e, the 14 characters of "tls13 quic key", and 00.
  Bytes info;
  info.push_back(static_cast<uint8_t>(out_len >> 8));
  info.push_back(static_cast<uint8_t>(out_len));
  std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  gnutls_datum_t key = datum_of(secret, secret_len);
  gnutls_datum_t inf = datum_of(info.data(), info.size());
  if (gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &inf, out, out_len) < 0) {
    return io_error(ErrorKind::Other, "HKDF expand failed");
  }
  return {};
}

// The secrets of one direction: the AES-128-GCM key, the base that nonce_for mixes with the packet
// number, and the header protection key.
struct InitialKeys {
  uint8_t key[16];
  uint8_t iv[12];
  uint8_t hp[16];
};

// `client` names the sender, not the caller. Both directions start from the same id, the
// destination id of the client's first Initial, and part ways at the "client in" and "server in"
// labels.
Result<InitialKeys> initial_keys(std::span<const uint8_t> dcid, bool client) {
  uint8_t initial[32], secret[32];
  gnutls_datum_t ikm = datum_of(dcid.data(), dcid.size());
  gnutls_datum_t salt = datum_of(kInitialSalt, sizeof kInitialSalt);
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, initial) < 0) {
    return io_error(ErrorKind::Other, "HKDF extract failed");
  }
  InitialKeys k;
  Status st = expand_label(initial, sizeof initial, client ? "client in" : "server in", secret,
                           sizeof secret);
  // Each step runs only if the one before it succeeded, so `st` keeps the first error.
  if (st) st = expand_label(secret, sizeof secret, "quic key", k.key, sizeof k.key);
  if (st) st = expand_label(secret, sizeof secret, "quic iv", k.iv, sizeof k.iv);
  if (st) st = expand_label(secret, sizeof secret, "quic hp", k.hp, sizeof k.hp);
  if (!st) return std::unexpected(st.error());
  return k;
}

// The header protection mask: AES-128 of one block (CBC with a zero IV over one block is ECB).
Status hp_mask(const InitialKeys& k, const uint8_t* sample, uint8_t* mask) {
  // Reads 16 bytes at `sample` and writes 16 at `mask`, so callers must have checked that much is
  // there. They use the first five bytes of the mask: one for the first header byte, four for the
  // packet number.
  gnutls_cipher_hd_t h;
  uint8_t zero[16] = {};
  gnutls_datum_t key = datum_of(k.hp, sizeof k.hp);
  gnutls_datum_t iv = datum_of(zero, sizeof zero);
  if (gnutls_cipher_init(&h, GNUTLS_CIPHER_AES_128_CBC, &key, &iv) < 0) {
    return io_error(ErrorKind::Other, "header protection cipher");
  }
  int rv = gnutls_cipher_encrypt2(h, sample, kSampleLen, mask, kSampleLen);
  gnutls_cipher_deinit(h);
  if (rv < 0) return io_error(ErrorKind::Other, "header protection failed");
  return {};
}

// The top two bits of the first byte give the size, so 300 (0x12c) is written as 41 2c. The
// longest form here is 4 bytes, so `v` must stay below 2^30.
void put_varint(Bytes& out, uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<uint8_t>(v));
  } else {
    for (int i = 3; i >= 0; --i) {
      uint8_t b = static_cast<uint8_t>(v >> (8 * i));
      out.push_back(i == 3 ? static_cast<uint8_t>(0x80 | b) : b);
    }
  }
}

// Reads a variable-length integer at `pos`; false when it runs past the end.
bool get_varint(std::span<const uint8_t> d, size_t& pos, uint64_t& v) {
  if (pos >= d.size()) return false;
  // The top two bits 0 to 3 mean 1, 2, 4 or 8 bytes. For 41 2c, 0x41 >> 6 is 1, so two bytes are
  // read and (1 << 8) | 0x2c gives 300. `pos` moves only on success.
  size_t n = size_t{1} << (d[pos] >> 6);
  if (pos + n > d.size()) return false;
  v = d[pos] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | d[pos + i];
  pos += n;
  return true;
}

// The number is XORed into the last four of the 12 bytes, lowest byte last, so packet number 2
// changes nonce[11] alone.
void nonce_for(const InitialKeys& k, uint32_t pn, uint8_t* nonce) {
  std::memcpy(nonce, k.iv, sizeof k.iv);
  for (int i = 0; i < 4; ++i) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
}

}  // namespace

// The order is fixed: the header is finished in the clear, the payload is sealed with that header
// as associated data, and only then is the header masked. `key_dcid` is separate from the packet's
// own id because a server's Initials are keyed by the id the client first chose. An id may exceed
// v1's 20 bytes, up to what its length byte can hold.
Result<Bytes> seal_initial(const InitialPacket& p, std::span<const uint8_t> key_dcid,
                           bool from_client, size_t min_size) {
  if (p.dcid.size() > 255 || p.scid.size() > 255) {
    return io_error(ErrorKind::InvalidInput, "connection id too long");
  }
  auto keys = initial_keys(key_dcid, from_client);
  if (!keys) return std::unexpected(keys.error());
  constexpr size_t kPnLen = 4;
  Bytes out;
  out.push_back(0xc0 | (kPnLen - 1));  // long header, fixed bit, Initial, 4-byte number
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(kVersion1 >> (8 * i)));
  out.push_back(static_cast<uint8_t>(p.dcid.size()));
  out.insert(out.end(), p.dcid.begin(), p.dcid.end());
  out.push_back(static_cast<uint8_t>(p.scid.size()));
  out.insert(out.end(), p.scid.begin(), p.scid.end());
  put_varint(out, p.token.size());
  out.insert(out.end(), p.token.begin(), p.token.end());
  Bytes payload = p.payload;
  // The header protection sample needs 4 bytes of packet number plus 16 after it.
  if (payload.size() < kSampleLen) payload.resize(kSampleLen, 0);
  // The length field is 2 bytes, or 4 where the packet may pass 16383 bytes (padded or not), so
  // the padding is exact.
  size_t len_field = std::max(payload.size() + kPnLen + kTagLen, min_size) < 16384 ? 2 : 4;
  size_t total = out.size() + len_field + kPnLen + payload.size() + kTagLen;
  // Zero bytes are PADDING frames. With a 24-byte header so far, a 100-byte payload and a
  // `min_size` of 1200, the total is 24 + 2 + 4 + 100 + 16 = 146, so 1054 zeros are added.
  if (total < min_size) payload.resize(payload.size() + (min_size - total), 0);
  // Counts the packet number, payload and tag, but not the header before them. In the example
  // above that is 4 + 1154 + 16 = 1174, written as 44 96.
  uint64_t length = kPnLen + payload.size() + kTagLen;
  if (len_field == 2) {
    out.push_back(static_cast<uint8_t>(0x40 | (length >> 8)));
    out.push_back(static_cast<uint8_t>(length));
  } else {
    // Written by hand because put_varint would choose the 2-byte form for a small length, and the
    // padding was computed for four.
    out.push_back(static_cast<uint8_t>(0x80 | ((length >> 24) & 0x3f)));
    out.push_back(static_cast<uint8_t>(length >> 16));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
  }
  size_t pn_off = out.size();
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(p.pn >> (8 * i)));

  uint8_t nonce[12];
  nonce_for(*keys, p.pn, nonce);
  gnutls_aead_cipher_hd_t aead;
  gnutls_datum_t key = datum_of(keys->key, sizeof keys->key);
  if (gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key) < 0) {
    return io_error(ErrorKind::Other, "AEAD init failed");
  }
  Bytes sealed(payload.size() + kTagLen);
  size_t sealed_len = sealed.size();
  // The associated data is the header with its packet number still unmasked, which is what the
  // receiver authenticates after removing the mask.
  int rv = gnutls_aead_cipher_encrypt(aead, nonce, sizeof nonce, out.data(), out.size(), kTagLen,
                                      payload.data(), payload.size(), sealed.data(), &sealed_len);
  gnutls_aead_cipher_deinit(aead);
  if (rv < 0) return io_error(ErrorKind::Other, "AEAD encrypt failed");
  out.insert(out.end(), sealed.begin(), sealed.begin() + static_cast<ptrdiff_t>(sealed_len));

  uint8_t mask[kSampleLen];
  // The sample starts 4 bytes after the start of the packet number, whatever that number's real
  // length, since a receiver does not know it yet. Here that is the first byte of the ciphertext.
  if (auto st = hp_mask(*keys, out.data() + pn_off + 4, mask); !st) {
    return std::unexpected(st.error());
  }
  // A long header has only its low four bits masked, so the packet type stays readable.
  out[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < kPnLen; ++i) out[pn_off + i] ^= mask[1 + i];
  return out;
}

// Undoes seal_initial in reverse order. An empty `key_dcid` means the packet's own destination id,
// which suits a client's first Initial; a server's answer needs the id that client used. Bytes
// after the packet's stated length are ignored, as another packet may share the datagram.
Result<InitialPacket> open_initial(std::span<const uint8_t> d, std::span<const uint8_t> key_dcid,
                                   bool from_client) {
  auto bad = [](const char* why) { return io_error(ErrorKind::InvalidData, why); };
  // The low four bits are still masked at this point, so only the upper four are compared.
  if (d.size() < 7 || (d[0] & 0xf0) != 0xc0) return bad("not an Initial");
  uint32_t version = (uint32_t{d[1]} << 24) | (uint32_t{d[2]} << 16) | (uint32_t{d[3]} << 8) | d[4];
  if (version != kVersion1) return bad("not QUIC v1");
  InitialPacket p;
  size_t pos = 5;
  for (Bytes* id : {&p.dcid, &p.scid}) {
    if (pos >= d.size()) return bad("truncated");
    size_t n = d[pos++];
    if (pos + n > d.size()) return bad("truncated");
    id->assign(d.begin() + static_cast<ptrdiff_t>(pos),
               d.begin() + static_cast<ptrdiff_t>(pos + n));
    pos += n;
  }
  uint64_t token_len = 0, length = 0;
  // Compared with the bytes left rather than added to `pos`, since a varint can be large enough to
  // make the sum wrap.
  if (!get_varint(d, pos, token_len) || token_len > d.size() - pos) return bad("truncated");
  p.token.assign(d.begin() + static_cast<ptrdiff_t>(pos),
                 d.begin() + static_cast<ptrdiff_t>(pos + token_len));
  pos += token_len;
  // At least 20 bytes must follow, which keeps both the four possible packet number bytes and the
  // 16-byte sample inside the datagram.
  if (!get_varint(d, pos, length) || length > d.size() - pos || length < 4 + kSampleLen) {
    return bad("truncated");
  }
  const size_t pn_off = pos;
  auto keys = initial_keys(key_dcid.empty() ? std::span<const uint8_t>(p.dcid) : key_dcid,
                           from_client);
  if (!keys) return std::unexpected(keys.error());
  // Copies four packet number bytes because the real length is hidden until the first byte is
  // unmasked; the surplus is cut off after that.
  Bytes hdr(d.begin(), d.begin() + static_cast<ptrdiff_t>(pn_off + 4));
  uint8_t mask[kSampleLen];
  if (auto st = hp_mask(*keys, d.data() + pn_off + 4, mask); !st) {
    return std::unexpected(st.error());
  }
  hdr[0] ^= mask[0] & 0x0f;
  size_t pn_len = (hdr[0] & 0x03) + 1;
  hdr.resize(pn_off + pn_len);
  for (size_t i = 0; i < pn_len; ++i) {
    hdr[pn_off + i] ^= mask[1 + i];
    // The number is taken as sent, without restoring upper bits the sender left out, so the nonce
    // is right only while the full number fits in these bytes.
    p.pn = (p.pn << 8) | hdr[pn_off + i];
  }
  uint8_t nonce[12];
  nonce_for(*keys, p.pn, nonce);
  const uint8_t* ct = d.data() + pn_off + pn_len;
  // Still includes the 16-byte tag. The length check above leaves at least 20 - 4 = 16 bytes here.
  size_t ct_len = length - pn_len;
  gnutls_aead_cipher_hd_t aead;
  gnutls_datum_t key = datum_of(keys->key, sizeof keys->key);
  if (gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key) < 0) {
    return io_error(ErrorKind::Other, "AEAD init failed");
  }
  p.payload.resize(ct_len);
  size_t pt_len = p.payload.size();
  int rv = gnutls_aead_cipher_decrypt(aead, nonce, sizeof nonce, hdr.data(), hdr.size(), kTagLen,
                                      ct, ct_len, p.payload.data(), &pt_len);
  gnutls_aead_cipher_deinit(aead);
  // A wrong `key_dcid` or `from_client` ends up here too, since either one gives different keys.
  if (rv < 0) return bad("Initial does not decrypt");
  p.payload.resize(pt_len);
  return p;
}

// Removes the first extension of this type, or gives it another type when `rename_to` is set, and
// returns frames of the same total size. The ClientHello must lie whole in the first CRYPTO frame.
Result<Bytes> edit_client_hello(std::span<const uint8_t> frames, uint16_t type,
                                std::optional<uint16_t> rename_to) {
  auto bad = [](const char* why) { return io_error(ErrorKind::InvalidData, why); };
  // Find the CRYPTO frame at offset 0, after any PADDING or PING.
  size_t pos = 0;
  while (pos < frames.size() && (frames[pos] == 0x00 || frames[pos] == 0x01)) ++pos;
  if (pos >= frames.size() || frames[pos] != 0x06) return bad("no CRYPTO frame first");
  const size_t frame_at = pos++;
  uint64_t offset = 0, len = 0;
  if (!get_varint(frames, pos, offset) || offset != 0 || !get_varint(frames, pos, len) ||
      len > frames.size() - pos) {
    return bad("bad CRYPTO frame");
  }
  Bytes ch(frames.begin() + static_cast<ptrdiff_t>(pos),
           frames.begin() + static_cast<ptrdiff_t>(pos + len));
  const size_t after_frame = pos + len;
  // Does no bounds check of its own: callers first make sure that two bytes are left at `at`.
  auto rd16 = [&](size_t at) { return static_cast<size_t>((ch[at] << 8) | ch[at + 1]); };
  if (ch.size() < 4 || ch[0] != 0x01) return bad("no ClientHello");
  // The 24-bit length must match what the frame holds, so a ClientHello that continues in another
  // frame is turned down.
  if ((size_t{ch[1]} << 16 | size_t{ch[2]} << 8 | ch[3]) != ch.size() - 4) {
    return bad("ClientHello not whole");
  }
  // Gives 38, the place of the session id's length byte. The fields after it vary in size, so each
  // is skipped by its own length, with a check before every read.
  size_t at = 4 + 2 + 32;  // type and length, legacy version, random
  if (at >= ch.size()) return bad("short ClientHello");
  at += 1 + ch[at];  // session id
  if (at + 2 > ch.size()) return bad("short ClientHello");
  at += 2 + rd16(at);  // cipher suites
  if (at >= ch.size()) return bad("short ClientHello");
  at += 1 + ch[at];  // compression methods
  if (at + 2 > ch.size()) return bad("short ClientHello");
  // Kept because removing an extension has to correct this total afterwards.
  const size_t ext_len_at = at;
  at += 2;
  while (at + 4 <= ch.size()) {
    size_t t = rd16(at), n = rd16(at + 2);
    if (at + 4 + n > ch.size()) return bad("bad extension");
    if (t == type) {
      if (rename_to) {
        // A rename leaves every length as it was, so two bytes change and the rest stays in place.
        ch[at] = static_cast<uint8_t>(*rename_to >> 8);
        ch[at + 1] = static_cast<uint8_t>(*rename_to);
      } else {
        // Takes out the type, the length and the body. For a 10-byte body that is 14 bytes, and
        // both the extensions total and the handshake length must then drop by 14, or the message
        // no longer parses.
        ch.erase(ch.begin() + static_cast<ptrdiff_t>(at),
                 ch.begin() + static_cast<ptrdiff_t>(at + 4 + n));
        size_t ext_total = rd16(ext_len_at) - (4 + n);
        ch[ext_len_at] = static_cast<uint8_t>(ext_total >> 8);
        ch[ext_len_at + 1] = static_cast<uint8_t>(ext_total);
        size_t body = ch.size() - 4;
        ch[1] = static_cast<uint8_t>(body >> 16);
        ch[2] = static_cast<uint8_t>(body >> 8);
        ch[3] = static_cast<uint8_t>(body);
      }
      // Rebuilds the CRYPTO frame header, as its length may have changed, and keeps the frames
      // before and after it as they were.
      Bytes out(frames.begin(), frames.begin() + static_cast<ptrdiff_t>(frame_at));
      out.push_back(0x06);
      put_varint(out, 0);
      put_varint(out, ch.size());
      out.insert(out.end(), ch.begin(), ch.end());
      out.insert(out.end(), frames.begin() + static_cast<ptrdiff_t>(after_frame), frames.end());
      if (out.size() > frames.size()) return bad("edited frames grew");
      // Fills the gap with zeros, which read as PADDING frames, so the packet built from the
      // result keeps its size.
      out.resize(frames.size(), 0);
      return out;
    }
    at += 4 + n;
  }
  return bad("no such extension");
}

// Makes a self-signed certificate with a new key; `filler` adds about that many bytes to its size.
Result<Certificate> make_certificate(gnutls_pk_algorithm_t algo, unsigned bits, size_t filler) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  Certificate out;
  // Run on the spot, so that an early return on failure still reaches the cleanup below. `key` and
  // `crt` live outside for the same reason.
  auto made = [&]() -> Status {
    auto ok = [](int rv, const char* what) -> Status {
      if (rv < 0) return io_error(ErrorKind::Other, std::string(what) + ": " + gnutls_strerror(rv));
      return {};
    };
    if (auto st = ok(gnutls_x509_privkey_init(&key), "key"); !st) return st;
    if (auto st = ok(gnutls_x509_privkey_generate(key, algo, bits, 0), "generate"); !st) return st;
    if (auto st = ok(gnutls_x509_crt_init(&crt), "certificate"); !st) return st;
    unsigned char serial[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const time_t now = time(nullptr);
    gnutls_x509_crt_set_version(crt, 3);
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    // Valid from an hour ago to an hour ahead, which leaves room for clocks that disagree a
    // little.
    gnutls_x509_crt_set_activation_time(crt, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 3600);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "test", 4);
    if (filler > 0) {
      // An OCTET STRING of `filler` bytes under a private-use arc.
      Bytes der = {0x04, 0x82, static_cast<uint8_t>(filler >> 8), static_cast<uint8_t>(filler)};
      // The length has two bytes, so `filler` can be at most 65535. A filler of 1000 gives 04 82
      // 03 e8 and then 1000 bytes, 1004 in all.
      der.resize(der.size() + filler, 0x5a);
      if (auto st = ok(gnutls_x509_crt_set_extension_by_oid(crt, "1.3.6.1.4.1.55555.1", der.data(),
                                                            der.size(), 0),
                       "extension");
          !st) {
        return st;
      }
    }
    if (auto st = ok(gnutls_x509_crt_set_key(crt, key), "set key"); !st) return st;
    // Signing comes after the fields and the key are set, because the signature covers them. The
    // certificate is its own issuer, which makes it self-signed.
    if (auto st = ok(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0), "sign"); !st)
      return st;
    gnutls_datum_t d{};
    if (auto st = ok(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d), "export"); !st)
      return st;
    // GnuTLS allocates the exported data, so it is copied out and freed before `d` is used again.
    out.der.assign(d.data, d.data + d.size);
    gnutls_free(d.data);
    if (auto st = ok(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &d), "export"); !st)
      return st;
    out.cert_pem.assign(reinterpret_cast<char*>(d.data), d.size);
    gnutls_free(d.data);
    // PKCS #8: GnuTLS writes an EdDSA key in its own form under an UNKNOWN label it cannot read.
    if (auto st = ok(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr,
                                                       GNUTLS_PKCS_PLAIN, &d),
                     "export key");
        !st) {
      return st;
    }
    out.key_pem.assign(reinterpret_cast<char*>(d.data), d.size);
    gnutls_free(d.data);
    // The raw public key is filled in for Ed25519 alone, where `x` holds the whole key and `y`
    // stays empty.
    if (algo == GNUTLS_PK_EDDSA_ED25519) {
      gnutls_ecc_curve_t curve;
      gnutls_datum_t x{}, y{};
      if (auto st = ok(gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y), "raw key"); !st)
        return st;
      out.raw_key.assign(x.data, x.data + x.size);
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
    return {};
  }();
  // Each handle is null if its init was never reached. On failure the partly filled `out` is
  // dropped and the error alone is returned.
  if (crt) gnutls_x509_crt_deinit(crt);
  if (key) gnutls_x509_privkey_deinit(key);
  if (!made) return std::unexpected(made.error());
  return out;
}

}  // namespace qor::quic::probe
