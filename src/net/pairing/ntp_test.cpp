/*
 * Tests the SNTP client and the clock-offset cache, using a UDP server that runs on a thread of
 * the test process, so no outside time server is needed. Reply parsing, saturating addition and
 * the server list are checked with plain values, while queries and measurements go over loopback
 * to a FakeSntp whose mode fixes its replies. Both ends read the same local clock, so a test
 * brackets a call with two clock readings and expects the answer between them. The cache's refresh
 * test passes in its own clock and measurement as callables and never sleeps.
 */
#include "net/pairing/ntp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/fatal.h"
#include "base/log_test_util.h"

namespace qor::ntp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Port 0 from the zeroed address lets the kernel pick a free port, and getsockname reads back
// which one it chose. Returns -1 on failure with nothing left open; otherwise the caller owns the
// descriptor and must close it.
int udp_socket_on_loopback(uint16_t* port_out) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  if (port_out) *port_out = ntohs(addr.sin_port);
  return fd;
}

// The seconds of the transmit timestamp sit big-endian in bytes 40 to 43, and the fraction after
// them stays zero. A reply cut to 44 bytes therefore still holds the whole field, and one cut to
// 43 bytes loses its last byte.
std::array<uint8_t, 48> reply_with_seconds(uint32_t ntp_secs) {
  std::array<uint8_t, 48> r{};
  r[0] = 0x24;  // leap 0, version 4, mode 4 (server)
  put_u32_be(std::span<uint8_t, 4>(r.data() + 40, 4), ntp_secs);
  return r;
}

// The sum is made in signed 64-bit arithmetic so that a negative offset works, and only the result
// is cut to the 32 bits of the wire field. With a local clock of 1000 and an offset of -42 the
// field holds NTP_UNIX_DELTA + 958.
uint32_t ntp_secs_at_offset(int64_t offset) {
  return static_cast<uint32_t>(static_cast<int64_t>(local_unix_seconds()) + offset +
                               static_cast<int64_t>(NTP_UNIX_DELTA));
}

// An SNTP server on 127.0.0.1 that answers every request as its mode says and counts requests.
class FakeSntp {
 public:
  enum class Mode {
    Offset,      // a well-formed reply whose time is the local clock plus `offset`
    Silent,      // never answers
    Short,       // a 43-byte reply
    PreEra,      // transmit seconds below the 1900-to-1970 delta
    StrayFirst,  // a reply 1000 s off from another port first, then the right one
  };

  explicit FakeSntp(Mode mode, int64_t offset = 0) : mode_(mode), offset_(offset) {
    uint16_t port = 0;
    fd_ = udp_socket_on_loopback(&port);
    // A second socket has a port of its own, so what it sends reaches the client from the same
    // address but not from the port the client asked.
    stray_fd_ = udp_socket_on_loopback(nullptr);
    if (fd_ < 0 || stray_fd_ < 0) fatal("fake SNTP server: cannot bind on loopback");
    addr_ = "127.0.0.1:" + std::to_string(port);
    // The thread starts last, once both sockets are bound. A request sent as soon as the
    // constructor returns waits in the socket's queue even if the loop has not polled yet.
    thread_ = spawn_joinable("fake-sntp", [this] { serve(); });
  }

  ~FakeSntp() {
    stop_.store(true);
    // The join must come before the closes: until serve() sees the stop flag it still polls fd_,
    // and a closed descriptor number could already belong to another socket.
    thread_.join();
    ::close(fd_);
    ::close(stray_fd_);
  }

  const std::string& addr() const { return addr_; }
  int requests() const { return requests_.load(); }
  // Every request so far was 48 bytes: 0x23 (version 4, client) and zeros.
  bool requests_well_formed() const { return well_formed_.load(); }

 private:
  void serve() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // The 10 ms limit bounds how long the destructor waits for the loop to notice stop_. A
      // time-out and a poll error both lead back to that check.
      if (::poll(&p, 1, 10) <= 0) continue;
      // Larger than a request, so an overlong datagram shows up as n above 48 instead of being cut
      // to a length that looks right.
      std::array<uint8_t, 64> buf{};
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                             &from_len);
      if (n < 0) continue;
      bool ok = n == 48 && buf[0] == 0x23;
      for (ssize_t i = 1; i < n; ++i) ok = ok && buf[i] == 0;
      if (!ok) well_formed_.store(false);
      // Counted, and its form judged, before the answer goes out, so a client that already holds
      // its reply finds its request in both results.
      requests_.fetch_add(1);
      answer(from);
    }
  }

  void send(int fd, const sockaddr_in& to, const uint8_t* data, std::size_t len) {
    ::sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  void answer(const sockaddr_in& to) {
    switch (mode_) {
      case Mode::Silent: return;
      case Mode::Offset: {
        auto r = reply_with_seconds(ntp_secs_at_offset(offset_));
        send(fd_, to, r.data(), r.size());
        return;
      }
      // The time in this reply is right and only the length is wrong, so a refusal can only come
      // from the length check.
      case Mode::Short: {
        auto r = reply_with_seconds(ntp_secs_at_offset(offset_));
        send(fd_, to, r.data(), 43);
        return;
      }
      case Mode::PreEra: {
        // One second before 1970 in NTP terms, the largest value that has no Unix time.
        auto r = reply_with_seconds(static_cast<uint32_t>(NTP_UNIX_DELTA - 1));
        send(fd_, to, r.data(), r.size());
        return;
      }
      case Mode::StrayFirst: {
        auto stray = reply_with_seconds(ntp_secs_at_offset(offset_ + 1000));
        send(stray_fd_, to, stray.data(), stray.size());
        auto r = reply_with_seconds(ntp_secs_at_offset(offset_));
        send(fd_, to, r.data(), r.size());
        return;
      }
    }
  }

  const Mode mode_;
  const int64_t offset_;
  int fd_ = -1;
  int stray_fd_ = -1;
  std::string addr_;
  // These three atomics are what the server thread and the test thread both touch while the server
  // runs. The other fields are set before the thread starts and are left alone until it has been
  // joined.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<bool> well_formed_{true};
  std::thread thread_;
};

// Fixes the time-out so that the query fits the one-argument callable that measure_offset takes.
std::optional<uint64_t> query_with_part_timeout(std::string_view server) {
  return sntp_query(server, NTP_QUERY_TIMEOUT);
}

using qor::testing::LineCapture;

TEST(NtpTest, TransmitSecondsOfReplies) {
  auto with = [](uint32_t secs, std::size_t len) {
    auto r = reply_with_seconds(secs);
    return unix_seconds(std::span<const uint8_t>(r.data(), len));
  };
  const uint32_t delta = static_cast<uint32_t>(NTP_UNIX_DELTA);
  EXPECT_EQ(with(delta + 1234567890u, 48), 1234567890u);
  EXPECT_EQ(with(delta, 44), 0u);  // 44 bytes are enough
  // The largest seconds value the 32-bit field can carry must still convert without wrapping.
  EXPECT_EQ(with(0xFFFFFFFFu, 48), 0xFFFFFFFFu - NTP_UNIX_DELTA);
  EXPECT_EQ(with(delta + 5, 43), std::nullopt);
  EXPECT_EQ(with(delta - 1, 48), std::nullopt);  // as after the 2036 era roll-over
  EXPECT_EQ(with(0, 48), std::nullopt);
}

TEST(NtpTest, OffsetAppliesWithSaturation) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(apply_offset(1000, -42), 958u);
  EXPECT_EQ(apply_offset(1000, 42), 1042u);
  EXPECT_EQ(apply_offset(1000, 0), 1000u);
  // 41 - 42 would be -1, which wraps to a huge unsigned time; the result stops at 0 instead.
  EXPECT_EQ(apply_offset(41, -42), 0u);
  // The magnitude of kMin is 2^63, which int64_t cannot hold, so this row fails for code that
  // simply negates a signed offset.
  EXPECT_EQ(apply_offset(5, kMin), 0u);
  // Plain unsigned addition would wrap round to 40 here.
  EXPECT_EQ(apply_offset(kMax - 1, 42), kMax);
  EXPECT_EQ(apply_offset(kMax, kI64Max), kMax);
}

TEST(NtpTest, ServersFromEnvironmentValue) {
  const std::vector<std::string> defaults(DEFAULT_NTP_SERVERS.begin(), DEFAULT_NTP_SERVERS.end());
  ASSERT_EQ(defaults.size(), 2u);
  struct Case {
    std::optional<std::string_view> value;
    std::vector<std::string> servers;
  };
  const Case cases[] = {
      {std::nullopt, defaults},
      {"off", {}},
      {"OFF", {"OFF"}},  // compared as is, case included
      {" off", {" off"}},
      {"", {""}},  // set but empty: that one (unusable) server, not the defaults
      {"127.0.0.1:1234", {"127.0.0.1:1234"}},
      {"\xFF\xFE:123", defaults},  // not text: as if unset
  };
  for (const Case& c : cases) {
    EXPECT_EQ(servers_for(c.value), c.servers) << (c.value ? *c.value : "<unset>");
  }
}

TEST(NtpTest, QueryReadsTheFakeServersClock) {
  FakeSntp server(FakeSntp::Mode::Offset, -42);
  const uint64_t before = local_unix_seconds();
  const std::optional<uint64_t> answer = query_with_part_timeout(server.addr());
  const uint64_t after = local_unix_seconds();
  ASSERT_TRUE(answer.has_value());
  // Adding the 42 s back recovers the server's own reading, which was taken during the query. If
  // the clock stands at 1000, the reply says 958 and 958 + 42 lies between the two readings.
  EXPECT_GE(*answer + 42, before);
  EXPECT_LE(*answer + 42, after);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(server.requests_well_formed());
}

TEST(NtpTest, QueryIgnoresRepliesFromOtherSenders) {
  FakeSntp server(FakeSntp::Mode::StrayFirst, 0);
  const uint64_t before = local_unix_seconds();
  const std::optional<uint64_t> answer = query_with_part_timeout(server.addr());
  ASSERT_TRUE(answer.has_value());
  EXPECT_GE(*answer, before);
  EXPECT_LE(*answer, local_unix_seconds());  // not the stray reply 1000 s ahead
}

TEST(NtpTest, MalformedRepliesGiveNoAnswer) {
  for (FakeSntp::Mode mode : {FakeSntp::Mode::Short, FakeSntp::Mode::PreEra}) {
    FakeSntp server(mode);
    const auto start = steady_clock::now();
    EXPECT_EQ(query_with_part_timeout(server.addr()), std::nullopt);
    // A count of one shows that the client did not ask again after the bad reply.
    EXPECT_EQ(server.requests(), 1);
    // The bad reply ends the query; it does not wait for the time-out.
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
  }
}

TEST(NtpTest, UnusableServerTextsGiveNoAnswerAtOnce) {
  // In order: empty, no port, no host, empty port, port above 65535, trailing letter, negative
  // port.
  for (std::string_view text : {"", "127.0.0.1", ":123", "127.0.0.1:", "127.0.0.1:99999",
                                "127.0.0.1:12a", "127.0.0.1:-1"}) {
    EXPECT_EQ(sntp_query(text, NTP_QUERY_TIMEOUT), std::nullopt) << text;
  }
  // The address is well formed this time, so this line is about the zero time-out, which must give
  // no answer rather than wait without limit.
  EXPECT_EQ(sntp_query("127.0.0.1:123", milliseconds(0)), std::nullopt);
}

TEST(NtpTest, SilentServerCostsOneTimeoutAndDefaultsAreNotTried) {
  FakeSntp server(FakeSntp::Mode::Silent);
  std::vector<std::string> asked;
  const auto start = steady_clock::now();
  const std::optional<int64_t> offset =
      measure_offset(true, server.addr(), [&](std::string_view s) {
        asked.emplace_back(s);
        return query_with_part_timeout(s);
      });
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(offset, std::nullopt);
  EXPECT_EQ(asked, std::vector<std::string>{server.addr()});
  EXPECT_EQ(server.requests(), 1);
  // The lower bound shows that the query waited out its whole time-out; the upper one leaves a
  // second of slack for a busy machine.
  EXPECT_GE(took, NTP_QUERY_TIMEOUT);
  EXPECT_LT(took, NTP_QUERY_TIMEOUT + milliseconds(1000));
}

TEST(NtpTest, MeasurementAgainstFakeServer) {
  FakeSntp server(FakeSntp::Mode::Offset, -42);
  const uint64_t before = local_unix_seconds();
  const std::optional<int64_t> offset =
      measure_offset(true, server.addr(), query_with_part_timeout);
  // The seconds that passed during the measurement limit the error. If the server reads 1000 and
  // replies 958, and the local clock is read at 1001, the offset is -43, which a spread of 1
  // allows.
  const int64_t spread = static_cast<int64_t>(local_unix_seconds() - before);
  ASSERT_TRUE(offset.has_value());
  // -42 unless a second boundary fell between the server's reading and ours.
  EXPECT_LE(*offset, -42);
  EXPECT_GE(*offset, -42 - spread);
}

TEST(NtpTest, SwitchOffOrOffValueSendsNothing) {
  // The non-zero offset means that a query sent by mistake would be answered, and so would show in
  // the result as well as in the count.
  FakeSntp server(FakeSntp::Mode::Offset, 7);
  EXPECT_EQ(measure_offset(false, server.addr(), query_with_part_timeout), std::nullopt);
  EXPECT_EQ(measure_offset(true, "off", query_with_part_timeout), std::nullopt);
  EXPECT_EQ(server.requests(), 0);
}

TEST(NtpTest, CacheMeasuresOncePerRefreshPeriod) {
  struct Step {
    seconds at;
    std::optional<int64_t> answer;  // what a measurement would give
    int64_t offset;
    int measurements;  // in all, after this step
  };
  // The steps share one cache, so their order matters. The failed measurement at 900 starts a new
  // period, which is why 1799 is still served from the cache and 1800, 900 s later, measures
  // again.
  const Step steps[] = {
      {seconds(0), -42, -42, 1},
      {seconds(899), 5, -42, 1},          // cached
      {seconds(900), std::nullopt, 0, 2},  // due: no answer caches 0
      {seconds(1799), 5, 0, 2},           // a failed measurement is fresh for as long
      {seconds(1800), 42, 42, 3},
  };
  LineCapture capture;
  OffsetCache cache;
  const steady_clock::time_point t0 = steady_clock::now();
  int measurements = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    // The second callable runs only when the cache decides to measure, so its counter separates a
    // cached answer from a fresh one.
    const int64_t got = cache.get([&] { return t0 + s.at; },
                                  [&] {
                                    ++measurements;
                                    return s.answer;
                                  });
    EXPECT_EQ(got, s.offset);
    EXPECT_EQ(measurements, s.measurements);
  }
  // One notice per measurement that gave a non-zero offset, with its sign.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "NTP_TOTP_OFFSET: ceremony clock corrected by -42s (system clock skewed; OS "
                "clock untouched)",
                "NTP_TOTP_OFFSET: ceremony clock corrected by 42s (system clock skewed; OS "
                "clock untouched)"}));
}

TEST(NtpTest, CacheSendsOneRequestForTwoCallsAndConcurrentCallersShareIt) {
  FakeSntp server(FakeSntp::Mode::Offset, 0);
  OffsetCache cache;
  auto measure = [&] { return measure_offset(true, server.addr(), query_with_part_timeout); };
  auto now = [] { return steady_clock::now(); };
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    // The lambdas hold references to the cache, the clock and the measurement, so the threads must
    // be joined before these go out of scope.
    callers.push_back(spawn_joinable("ntp-caller", [&] { EXPECT_EQ(cache.get(now, measure), 0); }));
  }
  for (auto& t : callers) t.join();
  // A fifth call, made after the others have finished, must be served from the cache too; the
  // count below covers all five.
  EXPECT_EQ(cache.get(now, measure), 0);
  EXPECT_EQ(server.requests(), 1);
}

TEST(NtpTest, ProcessClockWithSwitchOffEqualsSystemClock) {
  // Off before anything was cached in this process: nothing is sent, whatever QOR_NTP_SERVER
  // says, and the ceremony clock is the system clock.
  LineCapture capture;
  set_enabled(false);
  EXPECT_FALSE(is_enabled());
  // No offset is reported as such here, while ceremony_offset below gives a plain 0 in the same
  // state.
  EXPECT_EQ(clock_offset(), std::nullopt);
  const uint64_t before = local_unix_seconds();
  const uint64_t now = ceremony_now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, local_unix_seconds());
  EXPECT_EQ(ceremony_offset(), 0);
  // The switch belongs to the whole process, so it is turned on again for tests that run later in
  // it.
  set_enabled(true);
  EXPECT_TRUE(is_enabled());
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace qor::ntp
