// TLS 1.3 for QUIC on GnuTLS: Ed25519 certificates and the single-key peer check.

#include "net/quic_tls.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <ctime>

namespace qor::quic::tls {

namespace {

// The priority string is read left to right, so each "-…-ALL" has to stand before the "+" entries
// that add back the few allowed choices. Ed25519 is the only signature scheme left, so a peer
// holding another kind of key already fails in the handshake. The compatibility mode goes because
// QUIC forbids the TLS 1.3 middlebox compatibility exchange.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE";

std::unexpected<IoError> tls_error(std::string_view what, int rv) {
  return io_error(ErrorKind::Other, std::string(what) + ": " + gnutls_strerror(rv));
}

// Borrows the bytes without copying: the buffer must outlive every use of the datum. The
// const_cast is there because GnuTLS has no const datum type, so pass the result only to calls
// that read it.
gnutls_datum_t datum(const void* p, size_t n) {
  return gnutls_datum_t{static_cast<unsigned char*>(const_cast<void*>(p)),
                        static_cast<unsigned>(n)};
}

// Owns GnuTLS objects until they are handed over.
struct KeyParts {
  gnutls_privkey_t key = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Members still null are skipped, so a return after any step frees just what was initialised by
  // then.
  ~KeyParts() {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (pub) gnutls_pubkey_deinit(pub);
    if (key) gnutls_privkey_deinit(key);
  }
};

// A self-signed X.509 certificate for the identity's Ed25519 key, made afresh at every bind.
// Nothing but its key is ever looked at by a peer.
Status add_identity_certificate(gnutls_certificate_credentials_t cred,
                                const identity::IdentityKey& identity) {
  KeyParts p;
  int rv = gnutls_privkey_init(&p.key);
  if (rv < 0) return tls_error("private key", rv);
  const auto& pub = identity.public_key().bytes();
  gnutls_datum_t x = datum(pub.data(), pub.size());
  gnutls_datum_t k = datum(identity.secret().data(), identity.secret().size());
  // An Ed25519 public key is a single coordinate, hence the null where y would go.
  rv = gnutls_privkey_import_ecc_raw(p.key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) return tls_error("import identity key", rv);
  if ((rv = gnutls_pubkey_init(&p.pub)) < 0 ||
      (rv = gnutls_pubkey_import_privkey(p.pub, p.key, 0, 0)) < 0) {
    return tls_error("public key", rv);
  }
  if ((rv = gnutls_x509_crt_init(&p.crt)) < 0) return tls_error("certificate", rv);
  unsigned char serial[16];
  randombytes_buf(serial, sizeof serial);
  // A serial is a signed DER integer; clearing the top bit keeps it from being negative, e.g. 0xf3
  // becomes 0x73.
  serial[0] &= 0x7f;
  std::string cn = "qor " + identity::public_key_hex(identity.public_key());
  time_t now = time(nullptr);
  // The chain stops at the first failure, leaving that step's code in rv for the message. Signing
  // must stay last, since the signature covers every field set before it; passing p.crt as its own
  // issuer makes it self-signed. The start lies a day back so that a clock up to 24 hours slow
  // still finds it valid, and the end is 20 × 365 days ahead.
  if ((rv = gnutls_x509_crt_set_version(p.crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(p.crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(p.crt, now - 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(p.crt, now + 20LL * 365 * 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(p.crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          cn.size())) < 0 ||
      (rv = gnutls_x509_crt_set_pubkey(p.crt, p.pub)) < 0 ||
      (rv = gnutls_x509_crt_set_key_usage(p.crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rv = gnutls_x509_crt_privkey_sign(p.crt, p.crt, p.key, GNUTLS_DIG_UNKNOWN, 0)) < 0) {
    return tls_error("self-signed certificate", rv);
  }
  gnutls_pcert_st pcert;
  if ((rv = gnutls_pcert_import_x509(&pcert, p.crt, 0)) < 0) return tls_error("certificate", rv);
  // Success moves the key and the contents of pcert into cred. On failure both still belong here:
  // pcert is released by hand, the key by KeyParts. The crt and pub objects are freed by KeyParts
  // either way.
  rv = gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, p.key);
  if (rv < 0) {
    gnutls_pcert_deinit(&pcert);
    return tls_error("certificate key", rv);
  }
  p.key = nullptr;  // owned by the credentials now, with the certificate
  return {};
}

}  // namespace

// Turns the peer's DER chain into its identity, refusing anything but one parseable certificate
// with an Ed25519 key; a chain of two gives "peer presented 2 certificates, expected exactly one".
// Names, dates and the certificate's signature are not examined here.
Result<identity::IdentityPublicKey> peer_id_from_certificates(std::span<const Bytes> der_chain) {
  if (der_chain.empty()) return io_error(ErrorKind::InvalidData, "peer presented no certificate");
  if (der_chain.size() != 1) {
    return io_error(ErrorKind::InvalidData, "peer presented " + std::to_string(der_chain.size()) +
                                                " certificates, expected exactly one");
  }
  gnutls_x509_crt_t crt;
  if (gnutls_x509_crt_init(&crt) < 0) return io_error(ErrorKind::Other, "certificate init");
  // Declared only after the init succeeded, so every return below releases crt.
  struct Free {
    gnutls_x509_crt_t c;
    ~Free() { gnutls_x509_crt_deinit(c); }
  } free_crt{crt};
  gnutls_datum_t der = datum(der_chain[0].data(), der_chain[0].size());
  if (gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER) < 0) {
    return io_error(ErrorKind::InvalidData, "peer certificate does not parse");
  }
  // Checked before the raw read, which accepts other elliptic-curve keys too. A negative error
  // code also differs from the constant and ends here.
  if (gnutls_x509_crt_get_pk_algorithm(crt, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    return io_error(ErrorKind::InvalidData, "peer certificate key is not Ed25519");
  }
  gnutls_ecc_curve_t curve;
  // GnuTLS allocates these and the caller frees them, so the key is copied into raw first. For
  // Ed25519 y stays null, which gnutls_free accepts.
  gnutls_datum_t x{}, y{};
  if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) < 0) {
    return io_error(ErrorKind::InvalidData, "peer certificate key is unreadable");
  }
  Bytes raw(x.data, x.data + x.size);
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (curve != GNUTLS_ECC_CURVE_ED25519) {
    return io_error(ErrorKind::InvalidData, "peer certificate key is not Ed25519");
  }
  auto key = identity::parse_public_key(raw);
  if (!key) return io_error(ErrorKind::InvalidData, std::string(identity::to_string(key.error())));
  return *key;
}

// Certificate first, then priorities. c owns the object from the start, so an error at any step
// lets the destructor free what was already made.
Result<std::shared_ptr<Credentials>> Credentials::create(
    const identity::IdentityKey& key, const std::optional<TestCertificate>& test) {
  std::shared_ptr<Credentials> c(new Credentials());
  int rv = gnutls_certificate_allocate_credentials(&c->cred_);
  if (rv < 0) return tls_error("credentials", rv);
  std::string priority = kPriority;
  if (!test) {
    auto st = add_identity_certificate(c->cred_, key);
    if (!st) return std::unexpected(st.error());
  } else {
    // With none set, no certificate is loaded and the endpoint has none to present. An empty test
    // priority keeps kPriority.
    if (!test->none) {
      gnutls_datum_t cert = datum(test->cert_pem.data(), test->cert_pem.size());
      gnutls_datum_t pk = datum(test->key_pem.data(), test->key_pem.size());
      rv = gnutls_certificate_set_x509_key_mem(c->cred_, &cert, &pk, GNUTLS_X509_FMT_PEM);
      if (rv < 0) return tls_error("test certificate", rv);
    }
    if (!test->priority.empty()) priority = test->priority;
  }
  const char* err_pos = nullptr;
  rv = gnutls_priority_init(&c->priority_, priority.c_str(), &err_pos);
  if (rv < 0) return tls_error("TLS priority", rv);
  return c;
}

Credentials::~Credentials() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

namespace {

// Runs once the server has read the ClientHello, before it answers.
//  - GnuTLS refuses a client whose ALPN labels match none of ours, but lets one pass that offers
//    no ALPN at all; refuse it the same way, so that the client hears no_application_protocol
//    instead of silence.
//  - A ClientHello without QUIC transport parameters (none, or only under a draft's code point)
//    is refused with missing_extension, as QUIC requires. GnuTLS would answer it, and ngtcp2,
//    which takes the connection's version from those parameters, cannot write the 1-RTT
//    packets of that answer (its assertions end the process).
int check_client_hello(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  // The version stays 0 until transport parameters have been processed. This test comes first, so
  // a client lacking both parameters and ALPN gets missing_extension.
  if (ref == nullptr || ngtcp2_conn_get_negotiated_version(ref->get_conn(ref)) == 0) {
    return GNUTLS_E_MISSING_EXTENSION;
  }
  gnutls_datum_t proto;
  return gnutls_alpn_get_selected_protocol(s, &proto) == 0 ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

}  // namespace

// On success the caller owns the session and must gnutls_deinit it; on failure it is already
// freed. GnuTLS keeps only a pointer to the credentials, so creds must outlive the session.
// user_ptr must be an ngtcp2_crypto_conn_ref, because check_client_hello casts the session pointer
// to that.
Result<gnutls_session_t> new_session(const Credentials& creds, bool server,
                                     std::span<const Bytes> alpns, void* user_ptr,
                                     gnutls_certificate_verify_function* verify) {
  gnutls_session_t s = nullptr;
  // No early data and no tickets: every connection runs a full handshake with both keys.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA |
                   GNUTLS_NO_TICKETS;
  int rv = gnutls_init(&s, flags);
  if (rv < 0) return tls_error("TLS session", rv);
  auto fail = [&](std::string_view what, int code) {
    gnutls_deinit(s);
    return tls_error(what, code);
  };
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
              : ngtcp2_crypto_gnutls_configure_client_session(s);
  // This result is not a GnuTLS error code, so it bypasses fail, whose gnutls_strerror text would
  // mislead.
  if (rv != 0) {
    gnutls_deinit(s);
    return io_error(ErrorKind::Other, "TLS session: QUIC set-up failed");
  }
  if ((rv = gnutls_priority_set(s, creds.priority())) < 0) return fail("TLS priority", rv);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds.certificate())) < 0) {
    return fail("TLS credentials", rv);
  }
  std::vector<gnutls_datum_t> protos;
  // These datums point into alpns; GnuTLS copies the names, so neither needs to outlive the call.
  for (const auto& a : alpns) protos.push_back(datum(a.data(), a.size()));
  rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                 GNUTLS_ALPN_MANDATORY);
  if (rv < 0) return fail("ALPN", rv);
  if (server) {
    // A client that sends no certificate fails the handshake. The hook is server-only, as only a
    // server receives a ClientHello.
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       check_client_hello);
  }
  // The session does no certificate check of its own here: accepting the peer rests on verify,
  // where a nonzero result ends the handshake.
  gnutls_session_set_verify_function(s, verify);
  gnutls_session_set_ptr(s, user_ptr);
  return s;
}

// Copies the chain, since the list belongs to the session. A peer without X.509 certificates
// yields an empty vector, which peer_id_from_certificates reports as an error.
std::vector<Bytes> peer_certificates(gnutls_session_t session) {
  std::vector<Bytes> out;
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) return out;
  unsigned n = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &n);
  for (unsigned i = 0; list != nullptr && i < n; ++i) {
    out.emplace_back(list[i].data, list[i].data + list[i].size);
  }
  return out;
}

// Gives nullopt while no protocol has been agreed; otherwise a copy independent of the session.
std::optional<Bytes> selected_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return std::nullopt;
  return Bytes(proto.data, proto.data + proto.size);
}

std::string alert_name(uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  // GnuTLS returns null for codes it doesn't know, so 200 becomes "alert 200"; to_string widens
  // the byte to an int and prints digits.
  return name ? name : "alert " + std::to_string(alert);
}

namespace {
void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }
}  // namespace

// Fills in only the TLS and packet-protection callbacks plus randomness; the rest stay null for
// the caller to set. The sides differ in how Initial keys arise: a client derives them when it
// starts and again after a Retry, a server on the client's first Initial packet.
ngtcp2_callbacks crypto_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  return cb;
}

}  // namespace qor::quic::tls
