// Tests of the QUIC endpoint against foreign peers: other versions, floods of Initials, Retry and
// its tokens, hostile first datagrams, and peers without an accepted ALPN.

#include "net/quic.h"

#include "net/quic_fixture_test_util.h"

namespace qor::quic {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

// ---- Foreign peers: other versions, floods, no ALPN ----------------------------------------

TEST_F(QuicTest, InitialsOfOtherVersionsGetVersionNegotiationAndNoState) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  rt_->spawn("echo", echo_forever(server, rt_->handle()));
  auto maker = unwrap(probe::InitialMaker::create(), "maker");
  const Bytes alpn[] = {bytes("test/echo")};
  // Versions ngtcp2 knows but we cannot agree on, and a reserved one it does not know.
  for (uint32_t version : {probe::kDraft29, probe::kV2Draft, 0x1a2a3a4au}) {
    SCOPED_TRACE(version);
    RawPeer peer;
    peer.send_to(v4_addr_of(server), unwrap(maker->make(version, alpn), "initial"));
    auto answers = peer.drain(300ms);
    ASSERT_EQ(answers.size(), 1u);
    auto a = probe::classify(answers[0]);
    EXPECT_EQ(a.kind, probe::Answer::Kind::VersionNegotiation);
    EXPECT_EQ(a.versions, std::vector<uint32_t>{probe::kVersion1});
    EXPECT_EQ(server.connection_count(), 0u);
  }
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
  auto conn = dial(client, server.addr(), "test/echo");
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_EQ(rt_->block_on(echo_once(*conn, bytes("v1 only"))), bytes("v1 only"));
}

// A client Initial as a test crafted it: the datagram, and the destination id its keys (and
// the server's answer) are made from.
struct Crafted {
  Bytes datagram;
  Bytes key_dcid;
};

// The client Initial of a fresh dial whose ClientHello has its transport parameters renamed to
// `tp_as`, or removed when that is absent; still protected with the Initial keys, so the server
// reads the ClientHello.
Crafted initial_with_transport_parameters_as(probe::InitialMaker& maker,
                                             std::optional<uint16_t> tp_as) {
  const Bytes alpn[] = {bytes("test/echo")};
  auto p = unwrap(probe::open_initial(unwrap(maker.make(probe::kVersion1, alpn), "initial")),
                  "open");
  constexpr uint16_t kTransportParameters = 0x39;
  p.payload = unwrap(probe::edit_client_hello(p.payload, kTransportParameters, tp_as), "edit");
  return {unwrap(probe::seal_initial(p, p.dcid, true), "seal"), p.dcid};
}

// The error code of the transport CONNECTION_CLOSE in a server's Initial answer, if it holds one.
std::optional<uint64_t> initial_close_code(const Bytes& answer, const Bytes& key_dcid) {
  auto p = probe::open_initial(answer, key_dcid, false);
  if (!p) return std::nullopt;
  size_t pos = 0;
  while (pos < p->payload.size() && p->payload[pos] == 0) ++pos;  // PADDING
  if (pos + 1 >= p->payload.size() || p->payload[pos] != 0x1c) return std::nullopt;
  ++pos;
  size_t n = size_t{1} << (p->payload[pos] >> 6);
  if (pos + n > p->payload.size()) return std::nullopt;
  uint64_t code = p->payload[pos] & 0x3f;
  for (size_t i = 1; i < n; ++i) code = (code << 8) | p->payload[pos + i];
  return code;
}

// Datagrams that once ended the whole process: each is dropped, or its attempt refused without
// keeping state, and the endpoint goes on serving.
TEST_F(QuicTest, ADatagramThatCannotStartAConnectionLeavesTheServerServing) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  rt_->spawn("echo", echo_forever(server, rt_->handle()));
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
  auto maker = unwrap(probe::InitialMaker::create(), "maker");
  const uint64_t kMissingExtension = 0x100 + 109;  // CRYPTO_ERROR with that TLS alert
  struct Case {
    const char* name;
    Crafted sent;
    std::optional<uint64_t> close_code;  // nothing: no answer at all
  };
  const Case cases[] = {
      {"empty datagram", {}, std::nullopt},
      {"ClientHello without transport parameters",
       initial_with_transport_parameters_as(*maker, std::nullopt), kMissingExtension},
      {"transport parameters under the old draft code point only",
       initial_with_transport_parameters_as(*maker, 0xffa5), kMissingExtension},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's echo connection is gone first, so that what is counted below is
    // only what the datagram left.
    ASSERT_TRUE(holds_none_within(server, 20s));
    RawPeer peer;
    peer.send_to(v4_addr_of(server), c.sent.datagram);
    auto answers = peer.drain(1s);
    if (c.close_code) {
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(initial_close_code(answers[0], c.sent.key_dcid), c.close_code);
    } else {
      EXPECT_TRUE(answers.empty());
    }
    EXPECT_EQ(server.connection_count(), 0u);
    auto conn = dial(client, server.addr(), "test/echo");
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    EXPECT_EQ(rt_->block_on(echo_once(*conn, bytes("served"))), bytes("served"));
    conn->close(0, "next case");
  }
}

Task<bool> dial_within(Endpoint from, EndpointAddr to, std::chrono::milliseconds bound) {
  auto r = co_await rt::timeout(bound, from.connect(std::move(to), bytes("test/echo")));
  co_return r.has_value() && r->has_value();
}

// A "server" that answers a dial with an empty datagram: the dial gets nothing from it, and the
// dialling endpoint goes on dialling.
TEST_F(QuicTest, ADialAnsweredWithAnEmptyDatagramLeavesTheClientDialling) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  rt_->spawn("echo", echo_forever(server, rt_->handle()));
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
  RawPeer fake;
  sockaddr_in fake_sa{};
  socklen_t fake_len = sizeof fake_sa;
  ::getsockname(fake.fd, reinterpret_cast<sockaddr*>(&fake_sa), &fake_len);
  SocketAddr fake_addr(asio::ip::make_address("127.0.0.1"), ntohs(fake_sa.sin_port));
  auto attempt = rt_->spawn("dial",
                            dial_within(client,
                                        EndpointAddr(identity::generate_identity().public_key(),
                                                     {fake_addr}),
                                        500ms));
  ASSERT_FALSE(fake.drain(300ms).empty()) << "the dial sent nothing";
  fake.send_to(v4_addr_of(client), Bytes{});
  auto made = rt_->block_on(attempt.join());
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(*made);
  auto conn = dial(client, server.addr(), "test/echo");
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_EQ(rt_->block_on(echo_once(*conn, bytes("dialled"))), bytes("dialled"));
}

// A first datagram of an unknown version with connection ids of the lengths other versions allow
// (up to 255 bytes each): Version Negotiation that gives both ids back, swapped. A datagram too
// short to start a connection gets nothing.
TEST_F(QuicTest, VersionNegotiationAnswersConnectionIdsOfEveryLength) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  struct Case {
    size_t dcid_len, scid_len, size;
  };
  const Case cases[] = {{0, 0, 1200},   {8, 8, 1200},     {21, 0, 1200},
                        {0, 255, 1200}, {255, 255, 1200}, {20, 20, 1199}};
  for (auto [dcid_len, scid_len, size] : cases) {
    SCOPED_TRACE(::testing::Message()
                 << dcid_len << " + " << scid_len << " bytes of ids in " << size << " bytes");
    Bytes dcid = pattern(dcid_len), scid(scid_len, 0xa5);
    Bytes datagram = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, static_cast<uint8_t>(dcid_len)};
    datagram.insert(datagram.end(), dcid.begin(), dcid.end());
    datagram.push_back(static_cast<uint8_t>(scid_len));
    datagram.insert(datagram.end(), scid.begin(), scid.end());
    datagram.resize(size, 0);
    RawPeer peer;
    peer.send_to(v4_addr_of(server), datagram);
    auto answers = peer.drain(300ms);
    if (size < 1200) {
      EXPECT_TRUE(answers.empty());
      continue;
    }
    ASSERT_EQ(answers.size(), 1u);
    auto a = probe::classify(answers[0]);
    EXPECT_EQ(a.kind, probe::Answer::Kind::VersionNegotiation);
    EXPECT_EQ(a.versions, std::vector<uint32_t>{probe::kVersion1});
    EXPECT_EQ(a.dcid, scid);
    EXPECT_EQ(a.scid, dcid);
  }
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(QuicTest, AFloodOfInitialsIsAnsweredWithRetryAndARealPeerStillGetsIn) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  rt_->spawn("echo", echo_forever(server, rt_->handle()));
  auto maker = unwrap(probe::InitialMaker::create(), "maker");
  const Bytes alpn[] = {bytes("test/echo")};
  RawPeer flood;
  const size_t kFlood = 300;
  std::vector<Bytes> initials;
  for (size_t i = 0; i < kFlood; ++i) initials.push_back(unwrap(maker->make(1, alpn), "initial"));
  // In small bursts, so that neither side's socket buffer overflows on a loaded machine.
  std::vector<Bytes> answers;
  for (size_t i = 0; i < initials.size(); ++i) {
    flood.send_to(v4_addr_of(server), initials[i]);
    if (i % 10 == 9) {
      for (auto& b : flood.drain(5ms)) answers.push_back(std::move(b));
    }
  }
  for (auto& b : flood.drain(300ms)) answers.push_back(std::move(b));
  size_t retries = 0;
  for (const auto& b : answers) retries += probe::classify(b).kind == probe::Answer::Kind::Retry;
  // A few handshakes start unproven; everything past them costs the endpoint nothing.
  EXPECT_LE(server.connection_count(), 64u);
  EXPECT_GE(retries, kFlood - 64);
  // Toward an address that never proved itself the endpoint sends at most three times what it
  // received.
  EXPECT_LE(flood.received, 3 * flood.sent);

  // The half-open handshakes are still there: a real peer is asked to prove its address, does,
  // and is admitted at once.
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
  auto start = rt::Clock::now();
  auto conn = dial(client, server.addr(), "test/echo");
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  // At once: a dial that had to wait for a half-open handshake to time out would take far longer.
  EXPECT_LT(rt::Clock::now() - start, 5s);
  EXPECT_EQ(rt_->block_on(echo_once(*conn, bytes("proven"))), bytes("proven"));
}

// A client that returned a Retry token has proven its address: the server may send it more than
// three times what it received. A server whose certificate makes its handshake flight larger
// than that shows it: the whole flight comes back for the one Initial, where toward an unproven
// address the server would stop at three times its size and wait for more.
TEST_F(QuicTest, AClientProvenByRetryIsNotHeldToTheAmplificationLimit) {
  const auto cert = unwrap(probe::make_certificate(GNUTLS_PK_EDDSA_ED25519,
                                                   GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519),
                                                   6000),
                           "certificate");
  auto cfg = config_for(identity::generate_identity(), {"test/echo"});
  const tls::TestCertificate large{.none = false,
                                   .cert_pem = cert.cert_pem,
                                   .key_pem = cert.key_pem,
                                   .priority = {}};
  Endpoint server = unwrap(rt_->block_on(
                               TestAccess::bind(std::move(cfg),
                                                TestAccess::TestSettings::presenting(large))),
                           "bind");
  auto maker = unwrap(probe::InitialMaker::create(), "maker");
  const Bytes alpn[] = {bytes("test/echo")};
  // Enough unproven handshakes that every further Initial is asked to prove its address.
  RawPeer flood;
  for (size_t i = 0; i < 64; ++i) {
    flood.send_to(v4_addr_of(server), unwrap(maker->make(1, alpn), "initial"));
    if (i % 10 == 9) flood.drain(5ms);
  }
  ASSERT_TRUE(qor::testing::eventually([&] { return server.connection_count() >= 64; }, 5s));

  RawPeer client;
  const Bytes first = unwrap(maker->make(1, alpn), "initial");
  client.send_to(v4_addr_of(server), first);
  auto answers = client.drain(300ms);
  ASSERT_EQ(answers.size(), 1u);
  const probe::Answer retry = probe::classify(answers[0]);
  ASSERT_EQ(retry.kind, probe::Answer::Kind::Retry);
  ASSERT_FALSE(retry.token.empty());
  // The same ClientHello again, to the id the Retry gave, with its token.
  probe::InitialPacket again = unwrap(probe::open_initial(first), "open");
  again.dcid = retry.scid;
  again.token = retry.token;
  client.sent = 0;
  client.received = 0;
  client.send_to(v4_addr_of(server), unwrap(probe::seal_initial(again, again.dcid, true), "seal"));
  const auto give_up = rt::Clock::now() + 3s;
  while (client.received <= 3 * client.sent && rt::Clock::now() < give_up) client.drain(100ms);
  EXPECT_GT(client.received, 3 * client.sent);
}

// A server that answers with Version Negotiation listing none of our versions ends the dial at
// once with that cause, and the attempt leaves nothing behind: there is no CONNECTION_CLOSE to
// send after Version Negotiation, so no closing period either.
TEST_F(QuicTest, ADialAnsweredWithVersionNegotiationFailsAtOnceAndKeepsNothing) {
  RawPeer server;
  sockaddr_in sa{};
  socklen_t sa_len = sizeof sa;
  ASSERT_EQ(::getsockname(server.fd, reinterpret_cast<sockaddr*>(&sa), &sa_len), 0);
  const SocketAddr server_addr(asio::ip::address_v4::loopback(), ntohs(sa.sin_port));
  std::thread answer([&] {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    Bytes in(2048);
    pollfd p{server.fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    ssize_t n = ::recvfrom(server.fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    if (n < 7) return;
    // The client's ids, swapped, and one version that is not QUIC v1.
    const size_t dcid_len = in[5];
    const size_t scid_len = in[6 + dcid_len];
    Bytes vn = {0x80, 0, 0, 0, 0, static_cast<uint8_t>(scid_len)};
    vn.insert(vn.end(), in.begin() + 7 + static_cast<ptrdiff_t>(dcid_len),
              in.begin() + 7 + static_cast<ptrdiff_t>(dcid_len + scid_len));
    vn.push_back(static_cast<uint8_t>(dcid_len));
    vn.insert(vn.end(), in.begin() + 6, in.begin() + 6 + static_cast<ptrdiff_t>(dcid_len));
    for (uint8_t b : {0x70, 0x9a, 0x50, 0xc4}) vn.push_back(b);
    ::sendto(server.fd, vn.data(), vn.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  });
  Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"});
  const auto start = rt::Clock::now();
  auto conn = dial(client, EndpointAddr(identity::generate_identity().public_key(), {server_addr}),
                   "test/echo");
  answer.join();
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message, "the peer speaks no QUIC version of ours");
  // At once, not at a time-out.
  EXPECT_LT(rt::Clock::now() - start, 5s);
  EXPECT_EQ(client.connection_count(), 0u);
}

TEST_F(QuicTest, AnInitialWithAForgedRetryTokenIsClosedWithoutState) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  auto maker = unwrap(probe::InitialMaker::create(), "maker");
  const Bytes alpn[] = {bytes("test/echo")};
  // Shaped like one of our Retry tokens (its first byte), but not made with the endpoint's key.
  Bytes forged(80, 0x5a);
  forged[0] = 0xb6;
  RawPeer peer;
  peer.send_to(v4_addr_of(server), unwrap(maker->make(1, alpn, forged), "initial"));
  auto answers = peer.drain(300ms);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(probe::classify(answers[0]).kind, probe::Answer::Kind::Initial);
  EXPECT_LT(answers[0].size(), 200u) << "more than a CONNECTION_CLOSE came back";
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(QuicTest, AClientWithoutAnAcceptedAlpnHearsNoApplicationProtocol) {
  Endpoint server = bind_ep(identity::generate_identity(), {"test/echo"});
  rt_->spawn("echo", echo_forever(server, rt_->handle()));
  const uint64_t kNoApplicationProtocol = 0x100 + 120;  // CRYPTO_ERROR with that TLS alert
  std::vector<std::vector<Bytes>> offers = {{}, {bytes("test/other")}};
  for (const auto& offer : offers) {
    SCOPED_TRACE(offer.size());
    auto code = probe::server_close_code(v4_addr_of(server), offer, 2s);
    ASSERT_TRUE(code.has_value()) << code.error().message;
    ASSERT_TRUE(code->has_value()) << "the server never closed the attempt";
    EXPECT_EQ(**code, kNoApplicationProtocol);
  }
}

}  // namespace
}  // namespace qor::quic
