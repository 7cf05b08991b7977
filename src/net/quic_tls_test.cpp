/*
 * Checks that a QUIC peer gets an identity only from a single Ed25519 certificate. The first test
 * hands DER chains straight to the certificate check and compares its exact error messages. The
 * second runs real endpoints over loopback: clients presenting no certificate or an RSA one must
 * fail to connect, and afterwards an honest client must still get through to the same server,
 * which reports that client's public key.
 */
#include "net/quic_tls.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <ctime>

#include "net/quic.h"
#include "net/quic_test_util.h"
#include "tests/support/quic_probe.h"

namespace qor::quic {
namespace {

using namespace std::chrono_literals;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

using TestCert = probe::Certificate;

// A failed generation is recorded but does not stop the caller, which then gets an empty
// certificate. ASSERT_TRUE cannot be used here because it returns without a value.
TestCert make_cert(gnutls_pk_algorithm_t algo, unsigned bits) {
  auto made = probe::make_certificate(algo, bits);
  EXPECT_TRUE(made.has_value()) << made.error().message;
  return made.value_or(TestCert{});
}

// For curve keys the bits argument carries an encoded curve id, not a size; RSA passes a plain
// 2048.
const unsigned kEd25519Bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519);

TEST(QuicTls, PeerIdIsTheKeyOfExactlyOneEd25519Certificate) {
  TestCert ed = make_cert(GNUTLS_PK_EDDSA_ED25519, kEd25519Bits);
  TestCert ed2 = make_cert(GNUTLS_PK_EDDSA_ED25519, kEd25519Bits);
  TestCert rsa = make_cert(GNUTLS_PK_RSA, 2048);
  TestCert p256 = make_cert(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1));

  auto id = tls::peer_id_from_certificates(std::vector<Bytes>{ed.der});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(Bytes(id->bytes().begin(), id->bytes().end()), ed.raw_key);

  struct Case {
    std::vector<Bytes> chain;
    std::string error;
  };
  // The first certificate of the pair was accepted alone above, so only the count can refuse it
  // here. P-256 shows that being an elliptic-curve key is not enough.
  const Case refused[] = {
      {{}, "peer presented no certificate"},
      {{ed.der, ed2.der}, "peer presented 2 certificates, expected exactly one"},
      {{rsa.der}, "peer certificate key is not Ed25519"},
      {{p256.der}, "peer certificate key is not Ed25519"},
      {{bytes("not a certificate")}, "peer certificate does not parse"},
  };
  for (const auto& c : refused) {
    auto r = tls::peer_id_from_certificates(c.chain);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
}

// --- refused peers, end to end ---

EndpointConfig loopback_config(const identity::IdentityKey& key) {
  EndpointConfig c;
  c.secret = key.secret();
  c.alpns = {bytes("test/tls")};
  // Port 0 lets the system pick a free port, so clients must read the real one from the server's
  // addr().
  c.bind_addrs = std::vector<SocketAddr>{SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  return c;
}

Task<Result<EndpointId>> accept_peer_id(Endpoint ep) {
  auto in = co_await ep.accept();
  if (!in) co_return io_error(ErrorKind::Other, "closed");
  auto c = in->accept();
  if (!c) co_return std::unexpected(c.error());
  auto conn = co_await c->handshake();
  if (!conn) co_return std::unexpected(conn.error());
  co_return conn->remote_id();
}

TEST(QuicTls, PeersWithoutAnEd25519CertificateGetNoConnection) {
  auto rt = std::move(*rt::Runtime::build(2, "quic-tls-test"));
  auto server_key = identity::generate_identity();
  auto server = rt->block_on(bind(loopback_config(server_key)));
  ASSERT_TRUE(server.has_value()) << server.error().message;

  TestCert rsa = make_cert(GNUTLS_PK_RSA, 2048);
  std::vector<tls::TestCertificate> impostors = {
      {.none = true, .cert_pem = {}, .key_pem = {}, .priority = {}},
      // An RSA certificate, offered with a priority that lets this client sign with RSA.
      {.none = false,
       .cert_pem = rsa.cert_pem,
       .key_pem = rsa.key_pem,
       .priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE"},
  };
  // Nothing calls accept on the server during this loop, so the refusal comes from the endpoint
  // itself.
  for (const auto& impostor : impostors) {
    auto cfg = loopback_config(identity::generate_identity());
    auto client =
        rt->block_on(TestAccess::bind(cfg, TestAccess::TestSettings::presenting(impostor)));
    ASSERT_TRUE(client.has_value()) << client.error().message;
    auto conn = rt->block_on(client->connect(server->addr(), bytes("test/tls")));
    ASSERT_FALSE(conn.has_value()) << (impostor.none ? "no certificate" : "RSA certificate");
    // The server ends the handshake with an alert ("Certificate is required").
    EXPECT_NE(conn.error().message.find("TLS alert"), std::string::npos) << conn.error().message;
  }

  // The server goes on serving: the next connection it hands out is an honest client's.
  auto accepted = rt->spawn("accept", accept_peer_id(*server));
  auto honest_key = identity::generate_identity();
  auto honest = rt->block_on(bind(loopback_config(honest_key)));
  ASSERT_TRUE(honest.has_value());
  // The accept task runs on the workers while this thread blocks here.
  auto conn = rt->block_on(honest->connect(server->addr(), bytes("test/tls")));
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  auto id = rt->block_on(accepted.join());
  // The outer result says whether the task ended normally, the inner one whether accept and
  // handshake succeeded; both must hold before the double dereference.
  ASSERT_TRUE(id.has_value() && id->has_value());
  EXPECT_EQ(**id, honest_key.public_key());
}

}  // namespace
}  // namespace qor::quic
