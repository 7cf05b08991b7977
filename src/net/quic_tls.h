// The TLS 1.3 side of the QUIC endpoint layer (GnuTLS): the endpoint's self-signed Ed25519
// certificate made from its identity at bind, the sessions of its connections, and the check of
// what a peer's certificate proves.
//
// Both sides present a certificate; a session accepts exactly one Ed25519 certificate from its
// peer, and the peer's id is that certificate's key. GnuTLS runs the verify callback after the
// peer's CertificateVerify, so the peer has proven possession of the key when the id is taken.
// TLS 1.3 only, mandatory ALPN, no session tickets and no early data: every connection proves
// both keys afresh.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/result.h"
#include "proto/identity.h"

namespace qor::quic::tls {

// The peer's id proven by its certificate chain (DER certificates as received): exactly one
// certificate whose key is an Ed25519 public key that `parse_public_key` accepts.
Result<identity::IdentityPublicKey> peer_id_from_certificates(std::span<const Bytes> der_chain);

// For tests of refused peers only: what an endpoint presents instead of its identity.
struct TestCertificate {
  bool none = false;       // present no certificate at all
  std::string cert_pem;    // otherwise present this certificate...
  std::string key_pem;     // ...with this private key
  std::string priority;    // a TLS priority string instead of ours, when not empty
};

// An endpoint's certificate credentials and TLS priority, shared by all its sessions.
class Credentials {
 public:
  static Result<std::shared_ptr<Credentials>> create(const identity::IdentityKey& key,
                                                     const std::optional<TestCertificate>& test);
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials();

  gnutls_certificate_credentials_t certificate() const { return cred_; }
  gnutls_priority_t priority() const { return priority_; }

 private:
  Credentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// The callbacks every connection takes from ngtcp2's crypto helper, with the random source:
// handshake, packet protection, key update, path challenges and version negotiation, for the
// server or the client side. The caller adds its own connection-id and stream callbacks.
ngtcp2_callbacks crypto_callbacks(bool server);

// A new session for one connection, set up for QUIC: ALPN `alpns` (mandatory), the peer's
// certificate required and checked by `verify`, `user_ptr` as the session pointer: the
// connection's ngtcp2_crypto_conn_ref, through which a server session also checks that the
// ClientHello carried QUIC transport parameters.
Result<gnutls_session_t> new_session(const Credentials& creds, bool server,
                                     std::span<const Bytes> alpns, void* user_ptr,
                                     gnutls_certificate_verify_function* verify);

// The DER certificates the peer presented in `session`.
std::vector<Bytes> peer_certificates(gnutls_session_t session);

// The ALPN label the session negotiated.
std::optional<Bytes> selected_alpn(gnutls_session_t session);

// The name of a TLS alert ("bad certificate", ...).
std::string alert_name(uint8_t alert);

}  // namespace qor::quic::tls
