// Admission on the QUIC engine's server side: which datagrams that match no connection get one.
// A new peer's Initial of another version is answered with Version Negotiation; under a flood
// of Initials an unproven address is sent a Retry and must return its token; the handshakes in
// flight are bounded in all and per address; what passes becomes a server connection
// (accept_initial). Runs with the endpoint's lock held.

#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "net/quic_core_internal.h"

namespace qor::quic::detail {

namespace {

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

// The longest connection id a packet of any version may carry, as Version Negotiation echoes it.
constexpr size_t kMaxAnyVersionCidLen = 255;
// The integrity tag that ends a Retry.
constexpr size_t kRetryIntegrityTagLen = 16;
// Room for an Initial that holds nothing but a CONNECTION_CLOSE without a reason.
constexpr size_t kBareCloseBuffer = 256;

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

}  // namespace

// What an Initial that passed admission brings to its new server connection.
struct Core::Admission {
  size_t sock;
  const sockaddr_storage& from;
  socklen_t from_len;
  const ngtcp2_pkt_hd& hd;
  bool proven;       // it returned our Retry token
  ngtcp2_cid odcid;  // then: the id of the Initial that was sent the Retry
  std::string host;  // the peer's IP address, the key of its count
};

void Core::accept_initial(size_t sock, const sockaddr_storage& from, socklen_t from_len,
                          const uint8_t* data, size_t len, ngtcp2_tstamp ts) {
  if (closed_ || conns_.size() >= kMaxConnections || accept_queue_.size() >= kAcceptBacklog) return;
  if (len < kMinInitialDatagram) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0 || hd.type != NGTCP2_PKT_INITIAL ||
      hd.version != NGTCP2_PROTO_VER_V1) {
    return;
  }
  // A token is ours only as a Retry token; we issue no other kind, so any other is ignored.
  Admission adm{sock, from, from_len, hd, false, {}, {}};
  if (hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&adm.odcid, hd.token, hd.tokenlen, token_secret_.data(),
                                         token_secret_.size(), hd.version,
                                         reinterpret_cast<const sockaddr*>(&from), from_len,
                                         &hd.dcid, kRetryTokenLifetime, ts) != 0) {
      // Expired, forged, or from another address: the peer must start again.
      send_invalid_token(sock, from, from_len, hd);
      return;
    }
    adm.proven = true;
  }
  adm.host = host_key_of(from, from_len);
  auto per_host = handshakes_by_host_.find(adm.host);
  size_t from_host = per_host == handshakes_by_host_.end() ? 0 : per_host->second;
  if (handshakes_ >= kMaxHandshakes || from_host >= kMaxHandshakesPerHost) return;
  if (!adm.proven && handshakes_ >= kRetryAbove) {
    send_retry(sock, from, from_len, hd, ts);
    return;
  }
  auto c = new_server(adm, ts);
  if (!c) return;
  assert_owns(*c);
  c->received = true;
  c->last_received = ts;
  ngtcp2_path path = c->path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c->nc, &path, &pi, data, len, c->stamp(ts));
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

// The server connection of an admitted Initial, in the endpoint and counted among the handshakes
// in flight; null when ngtcp2 or TLS cannot make one.
std::shared_ptr<Conn> Core::new_server(const Admission& a, ngtcp2_tstamp ts) {
  const ngtcp2_pkt_hd& hd = a.hd;
  auto c = std::make_shared<Conn>(ctx_, this, next_conn_id_++, true);
  assert_owns(*c);
  c->validated = a.proven;
  c->host_key = a.host;
  c->sock = a.sock;
  c->local_sa = sockets_[a.sock]->local_sa;
  c->local_len = sockets_[a.sock]->local_len;
  c->remote_sa = a.from;
  c->remote_len = a.from_len;
  c->remote = socket_addr_of(a.from, a.from_len);
  c->client_scid = hd.scid;
  c->client_dcid = hd.dcid;

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, scid.datalen);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(*c, s, p, ts);
  if (a.proven) {
    // The Initial that asked for the Retry named odcid; this one names our Retry's id. The
    // token in the settings tells ngtcp2 the address is proven (no amplification limit).
    p.original_dcid = a.odcid;
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
    s.token = hd.token;
    s.tokenlen = hd.tokenlen;
    s.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  } else {
    p.original_dcid = hd.dcid;
  }
  p.original_dcid_present = 1;
  p.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, reset_secret_.data(),
                                                   reset_secret_.size(), &scid) != 0) {
    return nullptr;
  }
  ngtcp2_path path = c->path();
  if (ngtcp2_conn_server_new(&c->nc, &hd.scid, &scid, &path, hd.version, &callbacks(true), &s,
                             &p, nullptr, c.get()) != 0) {
    return nullptr;
  }
  auto session = tls::new_session(*creds_, true, config_.alpns, &c->ref, verify_peer_cb);
  if (!session) return nullptr;
  c->tls = *session;
  ngtcp2_conn_set_tls_native_handle(c->nc, c->tls);
  set_keep_alive(c->nc, *config_.transport);
  conns_.emplace(c->id, c);
  register_cid(*c, hd.dcid);
  register_cid(*c, scid);
  c->counted = true;
  ++handshakes_;
  ++handshakes_by_host_[c->host_key];
  return c;
}

void Core::send_version_negotiation(size_t sock, const sockaddr_storage& to, socklen_t to_len,
                                    const ngtcp2_version_cid& vc) {
  uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  // First byte, version 0, both ids (longer in other versions than in ours) with their
  // lengths, and the versions we speak.
  uint8_t buf[1 + 4 + 1 + kMaxAnyVersionCidLen + 1 + kMaxAnyVersionCidLen + sizeof versions];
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
  auto tokenlen = ngtcp2_crypto_generate_retry_token(token, token_secret_.data(),
                                                     token_secret_.size(), hd.version,
                                                     reinterpret_cast<const sockaddr*>(&to), to_len,
                                                     &scid, &hd.dcid, ts);
  if (tokenlen < 0) return;
  // A Retry is far smaller than the 1200-byte datagram that asked for it: first byte, version,
  // both ids with their lengths, the token and the integrity tag.
  uint8_t buf[1 + 4 + 1 + NGTCP2_MAX_CIDLEN + 1 + NGTCP2_MAX_CIDLEN +
              NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN + kRetryIntegrityTagLen];
  auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid,
                                     token, static_cast<size_t>(tokenlen));
  if (n > 0) {
    send_packets(sock, reinterpret_cast<const sockaddr*>(&to), to_len, buf,
                 static_cast<size_t>(n), static_cast<size_t>(n));
  }
}

void Core::send_invalid_token(size_t sock, const sockaddr_storage& to, socklen_t to_len,
                              const ngtcp2_pkt_hd& hd) {
  uint8_t buf[kBareCloseBuffer];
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
  --handshakes_;
  auto it = handshakes_by_host_.find(c.host_key);
  if (it != handshakes_by_host_.end() && --it->second == 0) handshakes_by_host_.erase(it);
}

}  // namespace qor::quic::detail
