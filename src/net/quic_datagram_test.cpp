// Tests of the QUIC endpoint's datagrams: the sizes taken and sent, path MTU discovery, the
// kernel's UDP offload and its fall-back, and the congestion controllers.

#include "net/quic.h"

#include <fstream>

#include "net/quic_core_internal.h"
#include "net/quic_fixture_test_util.h"

namespace qor::quic {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

// A long stream comes back whole both ways whichever way the kernel takes the datagrams: plain
// datagrams from the start (the offload refused at bind), a kernel that refuses every segmented
// send of one end (that end falls back on its first), and the offload on both ends.
TEST_F(QuicTest, ALongStreamEchoesWholeWithAndWithoutTheKernelsUdpOffload) {
  using Offload = EndpointConfig::UdpOffload;
  struct Side {
    Offload offload;
    bool refused_on_send;  // the kernel refuses every segmented send
  };
  struct Case {
    const char* name;
    Side server, client;
  };
  const Side plain{Offload::Off, false}, refused{Offload::Auto, true},
      offload{Offload::Auto, false};
  const Case cases[] = {
      {"plain datagrams on both ends", plain, plain},
      {"the server's segmented sends refused", refused, offload},
      {"the client's segmented sends refused", offload, refused},
      {"offload on both ends", offload, offload},
  };
  auto bind_side = [&](const Side& side) {
    auto cfg = config_for(identity::generate_identity(), {"test/echo"});
    cfg.udp_offload = side.offload;
    return unwrap(rt_->block_on(TestAccess::bind(std::move(cfg),
                                                 TestAccess::TestSettings::refusing_segmented_sends(
                                                     side.refused_on_send))),
                  "bind");
  };
  // Several flow-control windows, so credit and acknowledgements cross the plain path too.
  const Bytes data = pattern(12u << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint server = bind_side(c.server);
    Endpoint client = bind_side(c.client);
    rt_->spawn("echo", echo_forever(server, rt_->handle()));
    auto conn = dial(client, server.addr(), "test/echo");
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    auto echoed = rt_->block_on(echo_bounded(*conn, data));
    ASSERT_TRUE(echoed.has_value()) << "the stream stalled";
    ASSERT_EQ(echoed->size(), data.size());
    EXPECT_TRUE(*echoed == data);
    rt_->block_on(client.close());
    rt_->block_on(server.close());
  }
}

// ---- Datagram sizes ------------------------------------------------------------------------

// The endpoint advertises kMaxDatagramTaken, and a peer may send that much from its very first
// packet on: such an Initial is answered. A client's first datagram comes before it can know that
// size, so one larger is answered too, up to the largest UDP datagram, where the kernel joins
// datagrams (UDP_GRO) and so reads into room for any; without the offload the kernel cuts it to
// the advertised size and it is dropped, leaving no state.
TEST_F(QuicTest, AnInitialOfAnySizeIsAnsweredWhereTheKernelGivesRoomForIt) {
  auto maker = unwrap(probe::InitialMaker::create(), "maker");
  const Bytes alpn[] = {bytes("test/echo")};
  struct Sent {
    Bytes datagram;
    Bytes scid;  // what the server's answers are addressed to
  };
  auto initial_of = [&](size_t size) {
    auto p = unwrap(probe::open_initial(unwrap(maker->make(probe::kVersion1, alpn), "initial")),
                    "open");
    Sent c{unwrap(probe::seal_initial(p, p.dcid, true, size), "seal"), p.scid};
    EXPECT_EQ(c.datagram.size(), size);
    return c;
  };
  // The destination id of a long-header answer, which is in the clear (the fixed bit may be
  // greased, so the packet is not opened).
  auto answer_dcid = [](const Bytes& a) {
    if (a.size() < 6 || !(a[0] & 0x80) || a.size() < 6 + size_t{a[5]}) return Bytes();
    return Bytes(a.begin() + 6, a.begin() + 6 + a[5]);
  };
  using Offload = EndpointConfig::UdpOffload;
  for (Offload offload : {Offload::Auto, Offload::Off}) {
    SCOPED_TRACE(offload == Offload::Auto ? "offload" : "no offload");
    auto cfg = config_for(identity::generate_identity(), {"test/echo"});
    cfg.udp_offload = offload;
    Endpoint server = unwrap(rt_->block_on(bind(cfg)), "bind");
    size_t taken = 0;
    for (size_t size : {size_t{1300}, size_t{2049}, size_t{9000}, kMaxDatagramTaken,
                        kMaxDatagramTaken + 1, size_t{20000}, size_t{65507}}) {
      SCOPED_TRACE(size);
      const bool expected = offload == Offload::Auto || size <= kMaxDatagramTaken;
      RawPeer peer;
      // A small one follows from the same socket: the server reads them in order, so once the
      // second is answered the first had its chance.
      Sent tried = initial_of(size);
      Sent marker = initial_of(1300);
      peer.send_to(v4_addr_of(server), tried.datagram);
      peer.send_to(v4_addr_of(server), marker.datagram);
      taken += expected ? 2 : 1;
      bool tried_answered = false;
      bool marker_answered = false;
      // The first answer within a bound generous for a loaded machine, then what follows it.
      pollfd pf{peer.fd, POLLIN, 0};
      ASSERT_EQ(::poll(&pf, 1, 10000), 1) << "no answer";
      const auto give_up = rt::Clock::now() + 10s;
      while (!marker_answered && rt::Clock::now() < give_up) {
        for (const auto& a : peer.drain(300ms)) {
          tried_answered |= answer_dcid(a) == tried.scid;
          marker_answered |= answer_dcid(a) == marker.scid;
        }
      }
      ASSERT_TRUE(marker_answered);
      EXPECT_EQ(tried_answered, expected);
      EXPECT_EQ(server.connection_count(), taken);
    }
  }
}

// A dialler whose datagrams are large from the start (a path of jumbo frames) connects, and its
// stream's datagrams, all of that size, are taken whole.
TEST_F(QuicTest, APeerSendingDatagramsUpToTheAdvertisedSizeConnectsAndIsRead) {
  using Offload = EndpointConfig::UdpOffload;
  for (Offload offload : {Offload::Auto, Offload::Off}) {
    for (size_t size : {size_t{2049}, size_t{9000}, kMaxDatagramTaken}) {
      SCOPED_TRACE(::testing::Message() << size << (offload == Offload::Auto ? " offload" : ""));
      auto server_cfg = config_for(identity::generate_identity(), {"test/echo"});
      server_cfg.udp_offload = offload;
      auto client_cfg = config_for(identity::generate_identity(), {"test/echo"});
      auto link = echo_link(server_cfg, client_cfg,
                            TestAccess::TestSettings::of_datagram_size(size));
      ASSERT_TRUE(link);
      auto echoed = rt_->block_on(rt::timeout(20s, echo_of(link->conn, 1u << 20)));
      ASSERT_TRUE(echoed.has_value()) << "echo timed out";
      EXPECT_EQ(*echoed, pattern(1u << 20));
      EXPECT_EQ(link->conn.path_stats().largest_sent, size);
    }
  }
}

// Path MTU discovery runs: after a bulk transfer both ends send datagrams larger than the 1200
// bytes every path carries, as large as loopback takes from us, on IPv4 and IPv6.
TEST_F(QuicTest, BulkDatagramsGrowToWhatThePathCarries) {
  for (const SocketAddr& addr : {loopback4(), loopback6()}) {
    SCOPED_TRACE(addr.address().to_string());
    auto bound = rt_->block_on(
        bind(config_for(identity::generate_identity(), {"test/echo"}, {addr})));
    if (!bound && addr.address().is_v6()) GTEST_SKIP() << "no IPv6 loopback";
    Endpoint server = unwrap(std::move(bound), "bind");
    rt_->spawn("echo", echo_forever(server, rt_->handle()));
    Endpoint client = bind_ep(identity::generate_identity(), {"test/echo"}, {addr});
    auto conn = dial(client, server.addr(), "test/echo");
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    EXPECT_EQ(rt_->block_on(echo_of(*conn, 8u << 20)), pattern(8u << 20));
    const PathStats st = conn->path_stats();
    EXPECT_GT(st.path_max_datagram, 1400u);
    EXPECT_GT(st.largest_sent, 1400u);
    EXPECT_LE(st.largest_sent, st.path_max_datagram);
    // Loopback carries far more than Ethernet: discovery reaches what the route allows, the
    // whole datagram a peer of ours takes (where loopback has its usual 64 KiB MTU).
    const SocketAddr to = server.bound_addrs().front();
    const size_t route = detail::route_payload_limit(to.data(), static_cast<socklen_t>(to.size()));
    EXPECT_EQ(st.path_max_datagram, route);
    EXPECT_EQ(st.largest_sent, route);
  }
}

// What discovery probes, largest first: the route's own limit, then the common links below it
// down to the IPv6 minimum; nothing where the route carries no more than every path does.
TEST(PathMtu, ProbesStartAtWhatTheRouteCarriesAndStepDownThroughCommonLinks) {
  struct Case {
    size_t limit;
    std::vector<uint16_t> probes;
  };
  const Case cases[] = {
      {kMaxDatagramTaken, {16384, 8952, 1452, 1412, 1232}},
      {8952, {8952, 1452, 1412, 1232}},
      {1452, {1452, 1412, 1232}},
      {1300, {1300, 1232}},
      {1201, {1201}},
      {1200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    std::array<uint16_t, 8> out{};
    const size_t n = detail::pmtud_probe_sizes(c.limit, out.data(), out.size());
    EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + static_cast<ptrdiff_t>(n)),
              c.probes);
  }
}

// The route's limit comes from the interface's MTU, less the IP and UDP headers, and never above
// what a peer of ours takes: loopback's usual 64 KiB gives that, on IPv4 and IPv6 alike.
TEST(PathMtu, LoopbacksRouteCarriesWhatItsMtuLeavesUpToWhatAPeerTakes) {
  std::ifstream sysfs("/sys/class/net/lo/mtu");
  size_t mtu = 0;
  if (!(sysfs >> mtu)) GTEST_SKIP() << "no MTU of lo to compare with";
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    const SocketAddr to(asio::ip::make_address(ip), 9);
    const size_t limit = detail::route_payload_limit(to.data(), static_cast<socklen_t>(to.size()));
    if (limit == detail::kEthernetPayload && to.address().is_v6()) continue;  // no IPv6 route
    EXPECT_EQ(limit, std::min(mtu - 48, kMaxDatagramTaken));
  }
}

// Each congestion controller an endpoint may choose carries a stream whole, both ways, and the
// sender's path figures report the controller's state: a window, round-trip times of which the
// least is no more than the smoothed one, and a pacing rate of its own where the controller is
// one that sets it (BBR), which tells that the chosen one runs.
TEST_F(QuicTest, EveryCongestionControllerCarriesAStreamWholeAndReportsItsWindow) {
  using Cc = EndpointConfig::Congestion;
  for (Cc cc : {Cc::Cubic, Cc::Reno, Cc::Bbr}) {
    SCOPED_TRACE(static_cast<int>(cc));
    auto link = echo_link(cc);
    ASSERT_TRUE(link);
    auto echoed = rt_->block_on(rt::timeout(30s, echo_of(link->conn, 4u << 20)));
    ASSERT_TRUE(echoed.has_value()) << "echo timed out";
    EXPECT_EQ(*echoed, pattern(4u << 20));
    const PathStats st = link->conn.path_stats();
    EXPECT_GT(st.cwnd, 0u);
    EXPECT_GT(st.min_rtt.count(), 0);
    EXPECT_LE(st.min_rtt, st.smoothed_rtt);
    link->conn.close(0, "done");
  }
}

// Each controller an endpoint may choose moves data at a fair share of the default's rate on the
// same path: a controller that carries a stream but keeps its window at a few packets (as the
// newer BBR of the old library line did, at a tenth of the rate) is not one to offer. Rounds
// alternate between the controllers and each one's best round counts, so that a loaded machine
// slows them alike.
TEST_F(QuicTest, EachOfferedCongestionControllerReachesAShareOfTheDefaultsRate) {
  using Cc = EndpointConfig::Congestion;
  const Cc offered[] = {Cc::Cubic, Cc::Reno, Cc::Bbr};
  std::vector<EchoLink> links;
  for (Cc cc : offered) {
    auto link = echo_link(cc);
    ASSERT_TRUE(link);
    links.push_back(std::move(*link));
  }
  constexpr size_t kBytes = 8u << 20;
  std::vector<rt::Clock::duration> best(links.size(), rt::Clock::duration::max());
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < links.size(); ++i) {
      const auto start = rt::Clock::now();
      auto echoed = rt_->block_on(rt::timeout(60s, echo_of(links[i].conn, kBytes)));
      ASSERT_TRUE(echoed.has_value()) << "echo timed out";
      ASSERT_EQ(echoed->size(), kBytes);
      best[i] = std::min(best[i], rt::Clock::now() - start);
    }
  }
  for (size_t i = 1; i < links.size(); ++i) {
    SCOPED_TRACE(static_cast<int>(offered[i]));
    const double share = std::chrono::duration<double>(best[0]) /
                         std::chrono::duration<double>(best[i]);
    EXPECT_GE(share, 0.25) << "best round " << std::chrono::duration<double>(best[i]).count()
                           << " s against " << std::chrono::duration<double>(best[0]).count();
  }
  for (auto& l : links) l.conn.close(0, "done");
}

}  // namespace
}  // namespace qor::quic
