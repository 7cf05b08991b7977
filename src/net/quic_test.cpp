#include "net/quic.h"

#include <gtest/gtest.h>

#include <sodium.h>

namespace qor::quic {
namespace {

using namespace std::chrono_literals;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

EndpointConfig config_for(const identity::IdentityKey& key, std::vector<std::string> alpns) {
  EndpointConfig c;
  c.secret = key.secret();
  for (auto& a : alpns) c.alpns.push_back(bytes(a));
  c.bind_addrs = std::vector<SocketAddr>{SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  return c;
}

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*rt::Runtime::build(2, "quic-test")); }
  void TearDown() override { rt_.reset(); }

  Endpoint bind_ep(const identity::IdentityKey& key, std::vector<std::string> alpns) {
    auto ep = rt_->block_on(bind(config_for(key, std::move(alpns))));
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().message);
    return *ep;
  }

  std::unique_ptr<rt::Runtime> rt_;
};

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  return b;
}

// The server side of an echo: accepts one connection and one stream, sends back what it read,
// and reports how the connection ended.
Task<Result<CloseInfo>> echo_server(Endpoint ep, std::shared_ptr<EndpointId> seen_peer) {
  auto in = co_await ep.accept();
  if (!in) co_return io_error(ErrorKind::Other, "no incoming");
  auto connecting = in->accept();
  if (!connecting) co_return std::unexpected(connecting.error());
  auto conn = co_await connecting->handshake();
  if (!conn) co_return std::unexpected(conn.error());
  *seen_peer = conn->remote_id();
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return std::unexpected(bi.error());
  auto data = co_await bi->second.read_to_end(64u << 20);
  if (!data) co_return std::unexpected(data.error());
  auto w = co_await bi->first.write_all(std::move(*data));
  if (!w) co_return std::unexpected(w.error());
  auto f = bi->first.finish();
  if (!f) co_return std::unexpected(f.error());
  co_return co_await conn->closed();
}

struct EchoResult {
  Bytes echoed;
  EndpointId server_id;
};

Task<Result<EchoResult>> echo_client(Endpoint ep, EndpointAddr to, Bytes payload) {
  auto conn = co_await ep.connect(to, bytes("test/echo"));
  if (!conn) co_return std::unexpected(conn.error());
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  auto w = co_await bi->first.write_all(payload);
  if (!w) co_return std::unexpected(w.error());
  auto f = bi->first.finish();
  if (!f) co_return std::unexpected(f.error());
  auto back = co_await bi->second.read_to_end(64u << 20);
  if (!back) co_return std::unexpected(back.error());
  EndpointId server = conn->remote_id();
  conn->close(7, "bye");
  co_return EchoResult{std::move(*back), server};
}

TEST_F(QuicTest, EchoWithBothIdsProvenAndCloseSeenByPeer) {
  auto server_key = identity::generate_identity();
  auto client_key = identity::generate_identity();
  Endpoint server = bind_ep(server_key, {"test/echo"});
  Endpoint client = bind_ep(client_key, {"test/echo"});
  auto seen = std::make_shared<EndpointId>(client_key.public_key());
  auto server_task = rt_->spawn("echo-server", echo_server(server, seen));
  Bytes payload = pattern(3u << 20);
  auto start = rt::Clock::now();
  auto r = rt_->block_on(echo_client(client, server.addr(), payload));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->echoed, payload);
  EXPECT_EQ(r->server_id, server_key.public_key());
  auto closed = rt_->block_on(server_task.join());
  ASSERT_TRUE(closed.has_value());
  ASSERT_TRUE(closed->has_value()) << closed->error().message;
  EXPECT_LT(rt::Clock::now() - start, 5s);
  EXPECT_EQ((*closed)->kind, CloseInfo::Kind::ApplicationClosed);
  EXPECT_EQ((*closed)->code, 7u);
  EXPECT_EQ((*closed)->reason, bytes("bye"));
  EXPECT_EQ(*seen, client_key.public_key());
}

}  // namespace
}  // namespace qor::quic
