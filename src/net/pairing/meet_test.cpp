#include "net/pairing/meet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include "base/bytes.h"

#include "net/mdns.h"
#include "net/pairing/ceremony.h"
#include "net/pairing/totp.h"
#include "net/quic.h"
#include "tests/support/eventually.h"
#include "tests/support/meet_crowd.h"

namespace qor::meet {
namespace {

using namespace std::chrono_literals;
using endpoint::Connection;
using endpoint::Endpoint;
using endpoint::NetAddr;

constexpr uint64_t kWindow = 1000;

// The subnet name of this test process: rendezvous endpoints are found over the local network,
// so test processes that run at the same time must not share a name.
const std::string& home() {
  static const std::string name = "home-" + std::to_string(::getpid());
  return name;
}

// The tests whose endpoints find each other through local-network discovery.
#define SKIP_WITHOUT_MULTICAST()        \
  if (!mdns::has_multicast_interface()) \
  GTEST_SKIP() << "no multicast-capable interface on this machine"

Bytes label(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Answers probes until aborted.
rt::Task<void> serve_forever(Endpoint ep, NetAddr answer) {
  (void)co_await serve(std::move(ep), std::move(answer), {});
}

// The outcomes a serve reported, from any thread. The report owns a share of them: an aborted
// serve's probe tasks end in their own time, and one may still report after the test's body
// (and this object) is gone, above all on a loaded machine.
struct Outcomes {
  struct Got {
    std::mutex mu;
    std::vector<MeetResult<void>> got;
  };
  std::shared_ptr<Got> shared = std::make_shared<Got>();

  ProbeReport report() {
    return [g = shared](const MeetResult<void>& r) {
      std::lock_guard l(g->mu);
      g->got.push_back(r);
    };
  }
  size_t size() {
    std::lock_guard l(shared->mu);
    return shared->got.size();
  }
  MeetResult<void> at(size_t i) {
    std::lock_guard l(shared->mu);
    return shared->got.at(i);
  }
};

using qor::testing::eventually;

// What a serve reported but refusals, each distinct text with its count: what became of the
// probes that were neither answered nor turned away.
std::string outcome_summary(Outcomes& outcomes) {
  std::map<std::string, size_t> seen;
  size_t answered = 0, refused = 0;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    auto r = outcomes.at(i);
    if (r) {
      ++answered;
    } else if (refused_or_put_out(r.error())) {
      ++refused;
    } else {
      ++seen[r.error().display()];
    }
  }
  std::string out = std::to_string(answered) + " answered, " + std::to_string(refused) +
                    " refused or put out";
  for (const auto& [text, n] : seen) out += "; " + std::to_string(n) + " x " + text;
  return out;
}

// How a hostile prober stalls the host.
enum class Stall { NoStream, UnfinishedRequest, NeverHangsUp };

// Connects, stalls as told, says when it is stalling, and when the host closed on it.
rt::Task<void> stall(Endpoint ep, NetAddr to, Stall how, std::atomic<bool>* stalling,
                     std::atomic<bool>* closed) {
  auto conn = co_await endpoint::connect(ep, std::move(to), label(MEET_ALPN));
  if (!conn) co_return;
  std::optional<quic::BiStream> bi;
  if (how != Stall::NoStream) {
    auto opened = co_await conn->open_bi();
    if (!opened) co_return;
    bi.emplace(std::move(*opened));
    if (!co_await bi->first.write_all(Bytes(1, PROBE_BYTE))) co_return;
    if (how == Stall::NeverHangsUp) {
      (void)bi->first.finish();
      auto len = co_await bi->second.read_exact(4);
      if (!len) co_return;
      const uint32_t n = get_u32_be(std::span<const uint8_t, 4>(len->data(), 4));
      auto body = co_await bi->second.read_exact(n);
      if (!body) co_return;
    }
  }
  stalling->store(true);
  (void)co_await rt::timeout(30s, conn->closed());
  closed->store(true);
}

// A crowd member that stalls without opening its stream and, whenever the host closes on it,
// connects again at once until aborted: it holds a place for as long as the host lets it. Counts
// the members stalling now and the closes that said the probe was refused.
struct Crowd {
  std::atomic<size_t> stalling{0};
  std::atomic<size_t> refused{0};
};
rt::Task<void> restall(Endpoint ep, NetAddr to, Crowd* crowd) {
  for (;;) {
    auto conn = co_await endpoint::connect(ep, to, label(MEET_ALPN));
    if (!conn) {
      co_await rt::sleep(10ms);
      continue;
    }
    crowd->stalling.fetch_add(1);
    auto closed = co_await rt::timeout(30s, conn->closed());
    crowd->stalling.fetch_sub(1);
    if (closed && closed->kind == quic::CloseInfo::Kind::ApplicationClosed &&
        closed->code == MEET_REFUSED_CODE) {
      crowd->refused.fetch_add(1);
    }
  }
}

// A rendezvous host that takes the first probe that opens its stream and never answers: says
// when it holds the probe and when the probe's connection ended. Connections that end without
// a stream (a test's warm-up dial) are passed over.
rt::Task<void> silent_host(Endpoint ep, std::atomic<bool>* holding, std::atomic<bool>* ended) {
  for (;;) {
    auto in = co_await endpoint::accept(ep);
    if (!in) co_return;
    auto connecting = in->accept();
    if (!connecting) continue;
    auto conn = co_await connecting->handshake();
    if (!conn) continue;
    auto bi = co_await conn->accept_bi();
    if (!bi) continue;
    holding->store(true);
    (void)co_await conn->closed();
    ended->store(true);
    co_return;
  }
}

// A rendezvous host that answers one probe with `reply`, byte for byte.
rt::Task<void> scripted_host(Endpoint ep, Bytes reply) {
  auto in = co_await endpoint::accept(ep);
  if (!in) co_return;
  auto connecting = in->accept();
  if (!connecting) co_return;
  auto conn = co_await connecting->handshake();
  if (!conn) co_return;
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return;
  (void)co_await bi->second.read_to_end(MEET_REQUEST_MAX);
  (void)co_await bi->first.write_all(std::move(reply));
  (void)bi->first.finish();
  (void)co_await rt::timeout(5s, conn->closed());
}

// A prober that sends `size` bytes as its request and reads the reply's length.
rt::Task<Result<Bytes>> raw_probe(Endpoint ep, NetAddr to, size_t size) {
  auto conn = co_await endpoint::connect(ep, std::move(to), label(MEET_ALPN));
  if (!conn) co_return io_error(ErrorKind::Other, conn.error().text());
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  Bytes request(size, 0x55);
  if (auto w = co_await bi->first.write_all(std::move(request)); !w)
    co_return std::unexpected(w.error());
  (void)bi->first.finish();
  auto len = co_await bi->second.read_exact(4);
  conn->close(0, std::string_view("met"));
  co_return len;
}

struct Sought {
  MeetResult<Connection> conn = std::unexpected(MeetError::protocol("not run"));
  rt::Clock::duration took{};
};

rt::Task<Sought> timed_seek(Endpoint ep, std::string name, uint64_t window) {
  const auto start = rt::Clock::now();
  Sought out;
  out.conn = co_await seek(std::move(ep), std::move(name), window);
  out.took = rt::Clock::now() - start;
  co_return out;
}

// Waits until `flag` is set (at most `bound`), then starts the real host's answers.
rt::Task<void> serve_after(std::atomic<bool>* flag, rt::Clock::duration bound, Endpoint ep,
                           NetAddr answer) {
  const auto until = rt::Clock::now() + bound;
  while (!flag->load() && rt::Clock::now() < until) co_await rt::sleep(5ms);
  co_await serve_forever(std::move(ep), std::move(answer));
}

rt::Task<MeetResult<NetAddr>> timed_probe(Endpoint ep, NetAddr to, rt::Clock::duration* took) {
  const auto start = rt::Clock::now();
  auto r = co_await probe(std::move(ep), std::move(to));
  *took = rt::Clock::now() - start;
  co_return r;
}

class MeetTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*rt::Runtime::build(2, "meet-test")); }
  void TearDown() override { rt_.reset(); }

  Endpoint bind(const identity::IdentityKey& key, std::string_view alpn, bool discovery) {
    auto ep = rt_->block_on(endpoint::bind(key, endpoint::RelaySetting::Disabled(), !discovery,
                                           {label(alpn)}, endpoint::BindMode::Loopback()));
    if (!ep) throw std::runtime_error(ep.error().text());
    return *ep;
  }
  // A prober's endpoint on the loopback address `ip` (every address of 127.0.0.0/8 binds on
  // Linux), so that probers come from different source addresses.
  Endpoint bind_at(const char* ip) {
    // Made on the heap: g++ 12 takes the bind addresses of a local one for uninitialised when
    // they are assigned (a false -Wmaybe-uninitialized).
    auto config = std::make_unique<quic::EndpointConfig>();
    config->secret = identity::identity_secret_bytes(identity::generate_identity());
    config->alpns = {label(MEET_ALPN)};
    config->transport = endpoint::transport_config();
    config->bind_addrs = std::vector<quic::SocketAddr>{
        quic::SocketAddr(asio::ip::make_address(ip), 0)};
    config->relay_mode = quic::RelayMode::Disabled;
    config->port_mapping = false;
    auto ep = rt_->block_on(quic::bind(std::move(*config)));
    if (!ep) throw std::runtime_error(ep.error().message);
    return *ep;
  }
  Endpoint host_ok(std::string name, uint64_t window) {
    auto ep = rt_->block_on(host(std::move(name), window, endpoint::RelaySetting::Disabled(), false,
                                 endpoint::BindMode::Loopback()));
    if (!ep) throw std::runtime_error(ep.error().text());
    return *ep;
  }

  std::unique_ptr<rt::Runtime> rt_;
};

TEST_F(MeetTest, HostIsFoundFromTheWindowsAroundItAndNoFarther) {
  SKIP_WITHOUT_MULTICAST();
  auto pairing_key = identity::generate_identity();
  Endpoint pairing = bind(pairing_key, wire::PAIR_ALPN, false);
  Endpoint seeker = bind(identity::generate_identity(), wire::PAIR_ALPN, true);
  Endpoint rendezvous = host_ok(home(), kWindow);
  EXPECT_EQ(rendezvous.id(), rendezvous_id(home(), kWindow));
  auto answering = rt_->spawn("serve", serve_forever(rendezvous, endpoint::own_addr(pairing)));

  for (uint64_t w : {kWindow - 1, kWindow, kWindow + 1}) {
    SCOPED_TRACE(w);
    auto conn = rt_->block_on(seek(seeker, home(), w));
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_EQ(conn->remote_id(), pairing_key.public_key());
    EXPECT_EQ(conn->alpn(), label(wire::PAIR_ALPN));
  }
  for (uint64_t w : {kWindow - 2, kWindow + 2}) {
    SCOPED_TRACE(w);
    auto conn = rt_->block_on(seek(seeker, home(), w));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().kind, MeetError::Kind::Endpoint);
    EXPECT_EQ(conn.error().display().rfind("rendezvous meet: connect failed: ", 0), 0u)
        << conn.error().display();
  }
  // Another subnet's name meets nobody either.
  EXPECT_FALSE(rt_->block_on(seek(seeker, "work", kWindow)).has_value());
  answering.abort();
}

// The whole road of a joiner that knows only the subnet's name: rendezvous, then the ceremony
// on the connection the seek made.
rt::Task<wire::PairResult<wire::PairedJoiner>> respond_next(Endpoint ep,
                                                            const subnet::SubnetStore* subnets,
                                                            const roster::RosterStore* roster,
                                                            ratelimit::PairingRateLimiter* limiter,
                                                            uint64_t now) {
  auto in = co_await endpoint::accept(ep);
  if (!in) co_return std::unexpected(wire::PairError::io("closed"));
  auto connecting = in->accept();
  if (!connecting) co_return std::unexpected(wire::PairError::io(connecting.error().message));
  auto conn = co_await connecting->handshake();
  if (!conn) co_return std::unexpected(wire::PairError::io(conn.error().message));
  auto r = co_await wire::run_responder(*conn, endpoint::public_key(ep), subnets, roster, limiter,
                                        now);
  (void)co_await rt::timeout(10s, conn->closed());
  co_return r;
}

rt::Task<wire::PairResult<void>> seek_and_join(Endpoint ep, std::string code, uint64_t now,
                                               subnet::SubnetStore* subnets,
                                               roster::RosterStore* roster) {
  auto conn = co_await seek(ep, home(), totp::step_of(now));
  if (!conn) co_return std::unexpected(wire::PairError::io(conn.error().display()));
  auto r = co_await wire::run_joiner(*conn, endpoint::public_key(ep), home(), std::move(code),
                                     subnets, roster, now, 0, std::nullopt);
  conn->close(0, std::string_view("done"));
  co_return r;
}

TEST_F(MeetTest, AJoinerFindsTheResponderByNameAndPairs) {
  SKIP_WITHOUT_MULTICAST();
  const uint64_t now = kWindow * 30 + 12;
  const wire::Seed seed{7, 7, 7};
  subnet::SubnetStore responder_subnets;
  (void)responder_subnets.add(home(), seed, 2);
  roster::RosterStore responder_roster;
  ratelimit::PairingRateLimiter limiter;

  Endpoint pairing = bind(identity::generate_identity(), wire::PAIR_ALPN, false);
  Endpoint joiner = bind(identity::generate_identity(), wire::PAIR_ALPN, true);
  Endpoint rendezvous = host_ok(home(), kWindow);
  auto answering = rt_->spawn("serve", serve_forever(rendezvous, endpoint::own_addr(pairing)));
  auto responder = rt_->spawn("respond", respond_next(pairing, &responder_subnets,
                                                      &responder_roster, &limiter, now));

  subnet::SubnetStore joiner_subnets;
  roster::RosterStore joiner_roster;
  auto joined = rt_->block_on(seek_and_join(joiner, totp::code_string(seed, kWindow), now,
                                            &joiner_subnets, &joiner_roster));
  ASSERT_TRUE(joined.has_value()) << joined.error().display();
  auto responded = rt_->block_on(responder.join());
  ASSERT_TRUE(responded.has_value() && responded->has_value());
  EXPECT_EQ((*responded)->pubkey_hex, endpoint::id_hex(joiner));
  ASSERT_NE(joiner_subnets.find(home()), nullptr);
  EXPECT_EQ(joiner_subnets.find(home())->seed(), std::optional<subnet::Seed>(seed));
  answering.abort();
}

TEST_F(MeetTest, TheFirstAnswerWinsAndTheProbeStillWaitingIsStopped) {
  SKIP_WITHOUT_MULTICAST();
  Endpoint pairing = bind(identity::generate_identity(), wire::PAIR_ALPN, false);
  Endpoint seeker = bind(identity::generate_identity(), wire::PAIR_ALPN, true);
  Endpoint silent = host_ok(home(), kWindow - 1);
  Endpoint real = host_ok(home(), kWindow);
  // The seeker finds both hosts once before the seek, so that the seek's probes reach them
  // from its cache: no lookup on the shared group, whose answers a loaded machine delays by
  // seconds, comes between its start and the silent host's holding its probe.
  for (const auto& host : {silent, real}) {
    auto warm = rt_->block_on(endpoint::connect(seeker, NetAddr(host.id()), label(MEET_ALPN)));
    ASSERT_TRUE(warm.has_value()) << warm.error().text();
    warm->close(0, std::string_view("warm-up"));
  }
  std::atomic<bool> holding{false}, ended{false};
  auto quiet = rt_->spawn("silent", silent_host(silent, &holding, &ended));
  // The real host answers only once the silent one holds its probe, so that probe is surely
  // still waiting when the answer comes; the bound only ends the test should it never come.
  auto answering = rt_->spawn("serve",
                              serve_after(&holding, 60s, real, endpoint::own_addr(pairing)));

  const auto seek_started = rt::Clock::now();
  auto sought = rt_->block_on(timed_seek(seeker, home(), kWindow));
  ASSERT_TRUE(sought.conn.has_value()) << sought.conn.error().display();
  EXPECT_TRUE(holding.load());
  // A seek that waited for the silent probe would take its whole bound.
  const auto probe_bound = std::chrono::seconds(MEET_PROBE_TIMEOUT_SECS);
  EXPECT_LT(sought.took, probe_bound);

  // The losing probe's connection goes with its task, before its own bound would have ended it.
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_LT(rt::Clock::now() - seek_started, probe_bound);
  answering.abort();
  quiet.abort();
  // The silent host writes to this body's flags: it has surely ended before they go.
  (void)rt_->block_on(quiet.join());
}

TEST_F(MeetTest, ProbeAcceptsAReplyOfTheLimitAndRefusesOneByteMore) {
  Endpoint seeker = bind(identity::generate_identity(), MEET_ALPN, false);
  auto answered_key = identity::generate_identity();
  std::string addr_json = endpoint::net_addr_to_json(NetAddr(answered_key.public_key())).dump();

  struct Case {
    const char* name;
    uint32_t declared;  // the length the host announces
    std::string body;
    std::optional<std::string> error;  // display text; nothing: the address is returned
  };
  std::string padded = addr_json + std::string(MEET_REPLY_MAX - addr_json.size(), ' ');
  const std::vector<Case> cases = {
      {"exactly the limit", MEET_REPLY_MAX, padded, std::nullopt},
      {"one byte more", MEET_REPLY_MAX + 1, padded + " ",
       "rendezvous meet protocol error: meet reply too large: 4097"},
      {"empty body", 0, "", "rendezvous meet protocol error: decode addr: "},
      {"not an address", 2, "{}",
       "rendezvous meet protocol error: decode addr: missing field `id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint fake = bind(identity::generate_identity(), MEET_ALPN, false);
    Bytes reply(4 + c.body.size());
    put_u32_be(std::span<uint8_t, 4>(reply.data(), 4), c.declared);
    std::copy(c.body.begin(), c.body.end(), reply.begin() + 4);
    auto host_task = rt_->spawn("fake", scripted_host(fake, std::move(reply)));
    auto got = rt_->block_on(probe(seeker, endpoint::own_addr(fake)));
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got->id, answered_key.public_key());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display().rfind(*c.error, 0), 0u) << got.error().display();
    }
    (void)rt_->block_on(host_task.join());
  }
}

TEST_F(MeetTest, ServeRefusesAnOversizedRequestAndAnswersTheNextProbe) {
  Endpoint seeker = bind(identity::generate_identity(), MEET_ALPN, false);
  Endpoint rendezvous = host_ok(home(), kWindow);
  const NetAddr answer(identity::generate_identity().public_key());

  Outcomes outcomes;
  auto served = rt_->spawn("serve", serve(rendezvous, answer, outcomes.report()));
  for (size_t size : {MEET_REQUEST_MAX + 1, MEET_REQUEST_MAX}) {
    SCOPED_TRACE(size);
    const size_t before = outcomes.size();
    auto len = rt_->block_on(raw_probe(seeker, endpoint::own_addr(rendezvous), size));
    ASSERT_TRUE(eventually([&] { return outcomes.size() == before + 1; }, 20s));
    auto r = outcomes.at(before);
    if (size > MEET_REQUEST_MAX) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text.rfind("read probe: ", 0), 0u) << r.error().display();
      EXPECT_FALSE(len.has_value());
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().display();
      ASSERT_TRUE(len.has_value()) << len.error().message;
    }
  }
  served.abort();
}

// A prober that stalls at any point of its probe holds only itself: the next probe is answered
// while it still stalls, and the host closes on it once its step bound has passed.
TEST_F(MeetTest, AStalledProberDelaysNoOtherAndIsClosedAfterTheStepBound) {
  Endpoint seeker = bind(identity::generate_identity(), MEET_ALPN, false);
  Endpoint rendezvous = host_ok(home(), kWindow);
  const NetAddr answer(identity::generate_identity().public_key());
  const auto step = 2s;
  Outcomes outcomes;
  auto served = rt_->spawn("serve", serve(rendezvous, answer, outcomes.report(), step));

  struct Case {
    const char* name;
    Stall how;
    std::optional<std::string> outcome;  // of the stalled probe; nothing: answered
  };
  const Case cases[] = {
      {"never opens its stream", Stall::NoStream,
       "rendezvous meet protocol error: probe stream exceeded the 2s bound"},
      {"never finishes its request", Stall::UnfinishedRequest,
       "rendezvous meet protocol error: read probe exceeded the 2s bound"},
      {"reads the answer and never hangs up", Stall::NeverHangsUp, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = outcomes.size();
    std::atomic<bool> stalling{false}, closed{false};
    auto staller = rt_->spawn("stall", stall(seeker, endpoint::own_addr(rendezvous), c.how,
                                             &stalling, &closed));
    ASSERT_TRUE(eventually([&] { return stalling.load(); }, 5s));
    const auto stalled_at = rt::Clock::now();

    rt::Clock::duration took{};
    auto got = rt_->block_on(timed_probe(seeker, endpoint::own_addr(rendezvous), &took));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->id, answer.id);
    EXPECT_FALSE(closed.load()) << "the staller was let go before the probe was answered";
    EXPECT_LT(took, step);

    ASSERT_TRUE(eventually([&] { return closed.load(); }, step + 3s));
    EXPECT_GE(rt::Clock::now() - stalled_at, step - 200ms);
    ASSERT_TRUE(eventually([&] { return outcomes.size() == before + 2; }, 20s));
    // The real probe's outcome comes once its prober hangs up, which on a loaded machine may
    // be after the staller's bound: which one is the staller's is told by its text, not order.
    std::vector<std::string> failures;
    for (size_t i = before; i < before + 2; ++i) {
      if (auto r = outcomes.at(i); !r) failures.push_back(r.error().display());
    }
    if (c.outcome) {
      EXPECT_EQ(failures, std::vector<std::string>{*c.outcome});
    } else {
      EXPECT_TRUE(failures.empty()) << failures.front();
    }
    (void)rt_->block_on(staller.join());
  }
  served.abort();
}

// The probes in hand are bounded in number. One more, while every probe in hand is within its
// grace, is refused and puts none out; once the one held longest is past its grace, one more
// takes its place, and it is closed as refused. Once the stalled ones have timed out the next
// probe is answered.
TEST_F(MeetTest, AProbeBeyondTheLimitTakesThePlaceOfTheOneHeldLongestOnlyPastItsGrace) {
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    bool first_put_out;  // else the newcomer is refused
  };
  const Case cases[] = {
      {"every probe within its grace", 60s, false},
      {"the first past its grace", 300ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint seeker = bind(identity::generate_identity(), MEET_ALPN, false);
    Endpoint rendezvous = host_ok(home(), kWindow);
    const NetAddr answer(identity::generate_identity().public_key());
    // Long enough that no staller times out before the last of them has shaken hands, even
    // on a loaded machine: otherwise the one past the limit would find room.
    const auto step = 10s;
    Outcomes outcomes;
    auto served = rt_->spawn("serve", serve(rendezvous, answer, outcomes.report(), step, c.grace));

    // The stallers come from enough addresses, and few enough from each, that only the bound
    // in all can put one out, whatever order they arrive in.
    constexpr size_t kPerAddr = 3;
    static_assert(kPerAddr <= MEET_SERVE_MAX_PROBES_PER_ADDR);
    std::vector<Endpoint> crowd;
    for (size_t i = 0; crowd.size() * kPerAddr <= MEET_SERVE_MAX_PROBES; ++i) {
      crowd.push_back(bind_at(("127.0.0." + std::to_string(2 + i)).c_str()));
    }
    std::vector<std::unique_ptr<std::atomic<bool>>> flags;
    std::vector<rt::JoinHandle<void>> stallers;
    auto start_staller = [&](size_t i) {
      flags.push_back(std::make_unique<std::atomic<bool>>(false));
      flags.push_back(std::make_unique<std::atomic<bool>>(false));
      stallers.push_back(
          rt_->spawn("stall", stall(crowd[i / kPerAddr], endpoint::own_addr(rendezvous),
                                    Stall::NoStream, flags[2 * i].get(), flags[2 * i + 1].get())));
    };
    // The first staller in hand before the others, so that it is surely the one held longest.
    start_staller(0);
    ASSERT_TRUE(eventually([&] { return flags[0]->load(); }, step));
    const auto first_in_hand = rt::Clock::now();
    for (size_t i = 1; i < MEET_SERVE_MAX_PROBES; ++i) start_staller(i);
    size_t stalling = 0;
    ASSERT_TRUE(eventually(
        [&] {
          stalling = 0;
          for (size_t i = 0; i < MEET_SERVE_MAX_PROBES; ++i)
            stalling += flags[2 * i]->load() ? 1 : 0;
          return stalling == MEET_SERVE_MAX_PROBES;
        },
        step))
        << stalling;
    EXPECT_EQ(outcomes.size(), 0u);
    if (c.first_put_out) {
      // The grace is what the host goes by, not how long the staller has waited here.
      ASSERT_TRUE(eventually([&] { return rt::Clock::now() - first_in_hand > c.grace; }));
    }
    start_staller(MEET_SERVE_MAX_PROBES);  // the one past the limit

    ASSERT_TRUE(eventually([&] { return outcomes.size() >= 1; }, step));
    ASSERT_FALSE(outcomes.at(0).has_value());
    const std::string told = c.first_put_out
                                 ? "rendezvous meet protocol error: meet probe put out: " +
                                       std::to_string(MEET_SERVE_MAX_PROBES) +
                                       " probes in hand, this one for "
                                 : "rendezvous meet protocol error: meet probe refused: " +
                                       std::to_string(MEET_SERVE_MAX_PROBES) +
                                       " probes in hand, none to give its place to 127.0.0." +
                                       std::to_string(2 + MEET_SERVE_MAX_PROBES / kPerAddr);
    EXPECT_EQ(outcomes.at(0).error().display().rfind(told, 0), 0u)
        << outcomes.at(0).error().display();
    const size_t out = c.first_put_out ? 0 : MEET_SERVE_MAX_PROBES;
    ASSERT_TRUE(eventually([&] { return flags[2 * out + 1]->load(); }, step));
    if (c.first_put_out) {
      ASSERT_TRUE(eventually([&] { return flags[2 * MEET_SERVE_MAX_PROBES]->load(); }, step));
    }
    for (size_t i = 0; i <= MEET_SERVE_MAX_PROBES; ++i) {
      if (i == out) continue;
      EXPECT_FALSE(flags[2 * i + 1]->load()) << "staller " << i << " was let go";
    }

    ASSERT_TRUE(
        eventually([&] { return outcomes.size() == MEET_SERVE_MAX_PROBES + 1; }, step + 5s));
    auto got = rt_->block_on(probe(seeker, endpoint::own_addr(rendezvous)));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    for (auto& s : stallers) s.abort();
    served.abort();
    // The stallers write to this body's flags: they have surely ended before the flags go.
    for (auto& s : stallers) (void)rt_->block_on(s.join());
  }
}

// Crowds of stallers from many addresses, each filling every place they can and connecting again
// whenever they are put out: every honest probe from another address is still answered, long
// before any staller's step bound, and the stallers put out are told that they were refused.
TEST_F(MeetTest, ACrowdOfStallersFromManyAddressesKeepsNoHonestProbeOut) {
  struct Case {
    size_t addrs;
    size_t per_addr;
  };
  for (const Case c : {Case{8, 4}, Case{40, 1}}) {
    SCOPED_TRACE(std::to_string(c.addrs) + " addresses x " + std::to_string(c.per_addr));
    static_assert(MEET_SERVE_MAX_PROBES_PER_ADDR >= 4);
    Endpoint rendezvous = host_ok(home(), kWindow);
    const NetAddr answer(identity::generate_identity().public_key());
    // No staller in hand times out while the test runs, even on a loaded machine.
    const auto step = 20s;
    auto served = rt_->spawn("serve", serve(rendezvous, answer, {}, step));
    Crowd crowd;
    std::vector<Endpoint> sources;
    std::vector<rt::JoinHandle<void>> stallers;
    for (size_t a = 0; a < c.addrs; ++a) {
      sources.push_back(bind_at(("127.0.0." + std::to_string(10 + a)).c_str()));
      for (size_t k = 0; k < c.per_addr; ++k) {
        stallers.push_back(
            rt_->spawn("restall", restall(sources.back(), endpoint::own_addr(rendezvous), &crowd)));
      }
    }
    Endpoint honest = bind_at("127.0.0.2");
    for (int attempt = 0; attempt < 10; ++attempt) {
      SCOPED_TRACE(attempt);
      // Every place the host lets the crowd hold taken before each honest probe: all of them
      // at first, half of them once its addresses are known to stall.
      ASSERT_TRUE(eventually([&] { return crowd.stalling.load() >= MEET_SERVE_STALLER_PLACES; }))
          << crowd.stalling.load() << " stalling";
      rt::Clock::duration took{};
      auto got = rt_->block_on(timed_probe(honest, endpoint::own_addr(rendezvous), &took));
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got->id, answer.id);
      EXPECT_LT(took, step / 2);  // answered, not let in once a staller's bound has passed
    }
    EXPECT_GE(crowd.refused.load(), 1u);
    for (auto& s : stallers) s.abort();
    served.abort();
    // The stallers write to this body's crowd: they have surely ended before it goes.
    for (auto& s : stallers) (void)rt_->block_on(s.join());
  }
}

// Forty stalled probers from one address hold only that address's places: the rest of them are
// refused at once, and a probe from another address is answered while they still stall.
TEST_F(MeetTest, ACrowdOfStalledProbersFromOneAddressKeepsNoOtherAddressOut) {
  Endpoint crowd = bind(identity::generate_identity(), MEET_ALPN, false);  // 127.0.0.1
  Endpoint honest = bind_at("127.0.0.2");
  Endpoint rendezvous = host_ok(home(), kWindow);
  const NetAddr answer(identity::generate_identity().public_key());
  // No staller in hand times out while the test runs, even on a loaded machine.
  const auto step = 10s;
  Outcomes outcomes;
  auto served = rt_->spawn("serve", serve(rendezvous, answer, outcomes.report(), step));

  constexpr size_t kStallers = 40;
  std::vector<std::unique_ptr<std::atomic<bool>>> flags;
  std::vector<rt::JoinHandle<void>> stallers;
  for (size_t i = 0; i < kStallers; ++i) {
    flags.push_back(std::make_unique<std::atomic<bool>>(false));
    flags.push_back(std::make_unique<std::atomic<bool>>(false));
    stallers.push_back(
        rt_->spawn("stall", stall(crowd, endpoint::own_addr(rendezvous), Stall::NoStream,
                                  flags[2 * i].get(), flags[2 * i + 1].get())));
  }
  const std::string refused = "rendezvous meet protocol error: meet probe refused: " +
                              std::to_string(MEET_SERVE_MAX_PROBES_PER_ADDR) +
                              " probes in hand from 127.0.0.1";
  auto refusals = [&] {
    size_t n = 0;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      if (auto r = outcomes.at(i); !r && r.error().display() == refused) ++n;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return refusals() >= kStallers - MEET_SERVE_MAX_PROBES_PER_ADDR; },
                         step / 2))
      << refusals() << " refused as the crowd of one address; first outcome: "
      << (outcomes.size() > 0 && !outcomes.at(0) ? outcomes.at(0).error().display() : "none");

  rt::Clock::duration took{};
  auto got = rt_->block_on(timed_probe(honest, endpoint::own_addr(rendezvous), &took));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->id, answer.id);
  EXPECT_LT(took, step / 2);  // answered, not let in once a staller's bound has passed
  // The refused ones may see their connection end at once; those in hand still stall.
  size_t closed = 0;
  for (size_t i = 0; i < kStallers; ++i) closed += flags[2 * i + 1]->load() ? 1 : 0;
  EXPECT_LE(closed, kStallers - MEET_SERVE_MAX_PROBES_PER_ADDR)
      << "a staller in hand was let go before the honest probe was answered";
  // One more probe from the crowded address is refused, and its prober is told so.
  auto refused_probe = rt_->block_on(probe(crowd, endpoint::own_addr(rendezvous)));
  ASSERT_FALSE(refused_probe.has_value());
  EXPECT_EQ(refused_probe.error().display(),
            "rendezvous meet protocol error: meet probe refused by the rendezvous host");

  for (auto& s : stallers) s.abort();
  served.abort();
  // The stallers write to this body's flags: they have surely ended before the flags go.
  for (auto& s : stallers) (void)rt_->block_on(s.join());
}

// Crowds from many addresses whose members come back the moment they are closed on, as stallers
// that never ask or as lingerers that read their answer and never hang up, with the host's own
// grace: each honest probe from an address of its own is still answered, and
// the crowd is turned away again and again rather than each newcomer taking a place.
TEST_F(MeetTest, ACrowdThatReconnectsAtOnceFromManyAddressesKeepsNoHonestProbeOut) {
  using testing::MeetCrowd;
  auto crowd_rt = rt::Runtime::build(2, "meet-crowd");
  ASSERT_TRUE(crowd_rt.has_value());
  struct Case {
    size_t addrs;
    size_t per_addr;
    MeetCrowd::Kind kind;
  };
  for (const Case c :
       {Case{64, 4, MeetCrowd::Kind::Stallers}, Case{200, 1, MeetCrowd::Kind::Stallers},
        Case{64, 4, MeetCrowd::Kind::Lingerers}}) {
    SCOPED_TRACE(std::to_string(c.addrs) + " addresses x " + std::to_string(c.per_addr) +
                 (c.kind == MeetCrowd::Kind::Stallers ? " stallers" : " lingerers"));
    Endpoint rendezvous = host_ok(home(), kWindow);
    const NetAddr answer(identity::generate_identity().public_key());
    Outcomes outcomes;
    // The host's own grace; a step bound that a probe held up on a loaded machine (all of this
    // runs on one) does not run into.
    auto served = rt_->spawn("serve", serve(rendezvous, answer, outcomes.report(), 10s));
    Endpoint honest = bind_at("127.0.0.2");
    {
      // The crowd's own work on a runtime of its own, as it would be on machines of its own.
      MeetCrowd crowd(**crowd_rt, endpoint::own_addr(rendezvous), c.addrs, c.per_addr, c.kind);
      // The crowd at its full weight: every member has come and gone at least once, and its
      // sources have been turned away often enough to have earned their strikes. Before that a
      // crowd of fresh addresses is a crowd of probers like any other, which an honest probe
      // meets as an equal (and gets through by trying again, or not, by chance).
      const size_t members = c.addrs * c.per_addr;
      const size_t weight = std::max(members, size_t{MEET_SERVE_STALL_STRIKES} *
                                                  MEET_SERVE_REFUSALS_PER_STRIKE * c.addrs);
      ASSERT_TRUE(eventually([&] { return crowd.counts.refused.load() >= weight; }, 120s))
          << crowd.counts.refused.load() << " refusals, " << crowd.counts.connects.load()
          << " connections";
      for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        auto got = rt_->block_on(probe(honest, endpoint::own_addr(rendezvous)));
        ASSERT_TRUE(got.has_value())
            << got.error().display() << "; the host saw " << outcome_summary(outcomes);
        EXPECT_EQ(got->id, answer.id);
      }
    }
    served.abort();
    (void)rt_->block_on(served.join());
  }
}

// A probe of a source that stalled nowhere keeps its place against a crowd whose sources are
// known to stall, however long it waits without asking (a prober's question held up on a
// loaded machine looks the same to the host), and that crowd goes on being turned away.
TEST_F(MeetTest, AProbeOfASourceThatStalledNowhereKeepsItsPlaceAgainstAKnownCrowd) {
  using testing::MeetCrowd;
  Endpoint rendezvous = host_ok(home(), kWindow);
  const NetAddr answer(identity::generate_identity().public_key());
  // A short grace, passed long before the test looks; a step bound no wait here reaches.
  const std::chrono::milliseconds step = 30s, grace = 100ms;
  auto served = rt_->spawn("serve", serve(rendezvous, answer, {}, step, grace));
  Endpoint slow = bind_at("127.0.0.2");
  {
    MeetCrowd crowd(*rt_, endpoint::own_addr(rendezvous), 16, 4, MeetCrowd::Kind::Stallers);
    // Every member turned away a few times: its source has its strikes.
    const size_t members = 16 * 4;
    ASSERT_TRUE(eventually(
        [&] { return crowd.counts.refused.load() >= 2 * MEET_SERVE_REFUSALS_PER_STRIKE * members; },
        60s))
        << crowd.counts.refused.load() << " refusals";
    std::atomic<bool> stalling{false}, closed{false};
    auto staller = rt_->spawn("stall", stall(slow, endpoint::own_addr(rendezvous), Stall::NoStream,
                                             &stalling, &closed));
    ASSERT_TRUE(eventually([&] { return stalling.load(); }, 20s));
    const auto in_hand = rt::Clock::now();
    // The crowd comes back many times over while the slow probe is past its grace.
    const size_t connects = crowd.counts.connects.load();
    ASSERT_TRUE(eventually(
        [&] {
          return crowd.counts.connects.load() >= connects + 4 * members &&
                 rt::Clock::now() - in_hand > 4 * grace;
        },
        20s));
    EXPECT_FALSE(closed.load()) << "the probe of a source that stalled nowhere was put out";
    staller.abort();
    (void)rt_->block_on(staller.join());
  }
  served.abort();
  (void)rt_->block_on(served.join());
}

// Strikes come before age: a newcomer from a source that stalled nowhere puts out the probe of
// a source struck for coming straight back after each refusal, though every probe in hand is
// within its grace, where it would otherwise be refused.
TEST_F(MeetTest, ANewcomerPutsOutAStruckSourcesProbeBeforeAnyWithinItsGrace) {
  Endpoint rendezvous = host_ok(home(), kWindow);
  const NetAddr answer(identity::generate_identity().public_key());
  // No probe here is past its grace or its step bound while the test runs.
  const std::chrono::milliseconds step = 120s, grace = 60s;
  Outcomes outcomes;
  auto served = rt_->spawn("serve", serve(rendezvous, answer, outcomes.report(), step, grace));
  auto outcomes_starting = [&](const std::string& prefix) {
    size_t n = 0;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      if (auto r = outcomes.at(i); !r && r.error().text.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  };

  struct Staller {
    explicit Staller(Endpoint e) : from(std::move(e)) {}
    Endpoint from;
    std::atomic<bool> stalling{false}, closed{false};
    rt::JoinHandle<void> task;
  };
  std::vector<std::unique_ptr<Staller>> stallers;
  auto start = [&](const std::string& ip) -> Staller& {
    auto s = std::make_unique<Staller>(bind_at(ip.c_str()));
    s->task = rt_->spawn("stall", stall(s->from, endpoint::own_addr(rendezvous), Stall::NoStream,
                                        &s->stalling, &s->closed));
    stallers.push_back(std::move(s));
    return *stallers.back();
  };
  for (size_t i = 0; i < MEET_SERVE_MAX_PROBES; ++i) {
    Staller& s = start("127.0.0." + std::to_string(10 + i));
    ASSERT_TRUE(eventually([&] { return s.stalling.load(); }, 20s));
  }
  // The struck source comes back each time it is refused, until it has its strike.
  Endpoint struck = bind_at("127.0.0.60");
  for (unsigned i = 0; i < MEET_SERVE_REFUSALS_PER_STRIKE; ++i) {
    auto got = rt_->block_on(raw_probe(struck, endpoint::own_addr(rendezvous), 1));
    ASSERT_FALSE(got.has_value());
  }
  ASSERT_TRUE(eventually(
      [&] { return outcomes_starting("meet probe refused: ") >= MEET_SERVE_REFUSALS_PER_STRIKE; }));
  // One place frees, and the struck source takes it.
  stallers.front()->task.abort();
  (void)rt_->block_on(stallers.front()->task.join());
  std::atomic<bool> struck_stalling{false}, struck_closed{false};
  auto struck_staller = rt_->spawn("stall",
                                   stall(struck, endpoint::own_addr(rendezvous), Stall::NoStream,
                                         &struck_stalling, &struck_closed));
  ASSERT_TRUE(eventually([&] { return struck_stalling.load(); }, 20s));
  ASSERT_EQ(outcomes_starting("meet probe put out: "), 0u);

  Staller& newcomer = start("127.0.0.61");
  ASSERT_TRUE(eventually([&] { return newcomer.stalling.load(); }, 20s));
  ASSERT_TRUE(eventually([&] { return struck_closed.load(); }, 20s));
  EXPECT_EQ(outcomes_starting("meet probe put out: "), 1u);
  for (size_t i = 1; i < stallers.size(); ++i) {
    EXPECT_FALSE(stallers[i]->closed.load()) << "staller " << i << " was let go";
  }

  struck_staller.abort();
  (void)rt_->block_on(struck_staller.join());
  for (auto& s : stallers) s->task.abort();
  for (auto& s : stallers) (void)rt_->block_on(s->task.join());
  served.abort();
}

// A crowd's refusals make one line at first and then one count a second at most, every
// refusal counted once; what is left untold when the serve ends is told then. Outcomes that
// are not the host's refusals are not counted.
TEST(MeetRefusalLinesTest, TheFirstRefusalIsToldAndTheRestCountedOnceASecond) {
  RefusalLines lines;
  const rt::Clock::time_point t0{};
  auto at = [&](std::chrono::milliseconds ms) { return t0 + ms; };
  EXPECT_EQ(lines.untold(at(0ms)), std::nullopt);
  EXPECT_EQ(lines.refused("first", at(0ms)), "first");
  EXPECT_EQ(lines.refused("second", at(100ms)), std::nullopt);
  EXPECT_EQ(lines.refused("third", at(999ms)), std::nullopt);
  EXPECT_EQ(lines.refused("fourth", at(1000ms)), "3 more refused in the last 1s");
  EXPECT_EQ(lines.untold(at(1200ms)), std::nullopt);
  EXPECT_EQ(lines.refused("fifth", at(1500ms)), std::nullopt);
  EXPECT_EQ(lines.refused("sixth", at(1999ms)), std::nullopt);
  // A quiet spell: the next refusal tells the count over the whole of it.
  EXPECT_EQ(lines.refused("seventh", at(5200ms)), "3 more refused in the last 4s");
  EXPECT_EQ(lines.refused("eighth", at(5300ms)), std::nullopt);
  EXPECT_EQ(lines.untold(at(5400ms)), "1 more refused in the last 1s");
  EXPECT_EQ(lines.untold(at(9000ms)), std::nullopt);

  struct Case {
    MeetError error;
    bool counted;
  };
  const Case cases[] = {
      {MeetError::protocol("meet probe refused: 4 probes in hand from 10.0.0.1"), true},
      {MeetError::protocol("meet probe put out: 32 probes in hand, this one for 1200 ms"), true},
      {MeetError::protocol("probe stream exceeded the 3s bound"), false},
      {MeetError::protocol("read probe: connection lost"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused_or_put_out(c.error), c.counted) << c.error.text;
  }
}

}  // namespace
}  // namespace qor::meet
