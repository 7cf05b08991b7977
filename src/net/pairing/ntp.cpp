// The SNTP query that measures the ceremony clock's offset.

#include "net/pairing/ntp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/bytes.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace qor::ntp {

namespace {

std::atomic<bool> g_enabled{true};

constexpr std::size_t kPacketLen = 48;


bool set_timeout(int fd, int option, std::chrono::microseconds t) {
  if (t.count() <= 0) return false;  // a zero timeval would mean "wait for ever"
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Splits "host:port" at its last colon; the port must be a decimal number that fits 16 bits.
bool split_host_port(std::string_view server, std::string& host, std::string& port) {
  const std::size_t colon = server.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view p = server.substr(colon + 1);
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  host.assign(server.substr(0, colon));
  port.assign(p);
  return host.find('\0') == std::string::npos;
}

// The first IPv4 address `host`:`port` resolves to. The query socket is bound to an IPv4
// wildcard, so only IPv4 addresses can be reached from it.
std::optional<sockaddr_in> resolve_first(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  std::optional<sockaddr_in> first;
  if (found->ai_family == AF_INET && found->ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in addr{};
    std::memcpy(&addr, found->ai_addr, sizeof addr);
    first = addr;
  }
  ::freeaddrinfo(found);
  return first;
}

}  // namespace

void set_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

bool is_enabled() { return g_enabled.load(std::memory_order_relaxed); }

uint64_t local_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

uint64_t apply_offset(uint64_t local, int64_t offset) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (offset >= 0) {
    const uint64_t up = static_cast<uint64_t>(offset);
    return local > kMax - up ? kMax : local + up;
  }
  // -(offset + 1) + 1 stays in range for the most negative offset.
  const uint64_t down = static_cast<uint64_t>(-(offset + 1)) + 1;
  return local < down ? 0 : local - down;
}

std::optional<uint64_t> unix_seconds(std::span<const uint8_t> reply) {
  if (reply.size() < 44) return std::nullopt;
  const uint64_t ntp_secs = get_u32_be(reply.subspan<40, 4>());
  if (ntp_secs < NTP_UNIX_DELTA) return std::nullopt;
  return ntp_secs - NTP_UNIX_DELTA;
}

std::optional<uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::nullopt;

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::nullopt;
  }
  if (!set_timeout(sock.get(), SO_RCVTIMEO, timeout) ||
      !set_timeout(sock.get(), SO_SNDTIMEO, timeout)) {
    return std::nullopt;
  }

  std::array<uint8_t, kPacketLen> request{};
  request[0] = 0x23;  // leap indicator 0, version 4, mode 3 (client)

  std::string host, port;
  if (!split_host_port(server, host, port)) return std::nullopt;
  const std::optional<sockaddr_in> to = resolve_first(host, port);
  if (!to) return std::nullopt;

  ssize_t sent;
  do {
    sent = ::sendto(sock.get(), request.data(), request.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(request.size())) return std::nullopt;

  // Datagrams from any other sender are dropped. The read time-out bounds the whole wait, not
  // each receive, so a stream of stray datagrams cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<uint8_t, kPacketLen> reply{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!set_timeout(sock.get(), SO_RCVTIMEO, left)) return std::nullopt;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t got = ::recvfrom(sock.get(), reply.data(), reply.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // time-out or a socket error
    }
    if (from_len >= sizeof from && from.sin_family == AF_INET &&
        from.sin_addr.s_addr == to->sin_addr.s_addr && from.sin_port == to->sin_port) {
      return unix_seconds(std::span<const uint8_t>(reply.data(), static_cast<std::size_t>(got)));
    }
  }
}

std::vector<std::string> servers_for(std::optional<std::string_view> env_value) {
  // A value that is not text counts as unset, as the variable could not be read as text.
  if (env_value && !is_valid_utf8(*env_value)) env_value.reset();
  if (!env_value) return {DEFAULT_NTP_SERVERS.begin(), DEFAULT_NTP_SERVERS.end()};
  if (*env_value == "off") return {};
  return {std::string(*env_value)};
}

std::optional<int64_t> measure_offset(bool enabled, std::optional<std::string_view> env_value,
                                      const QueryFn& query) {
  if (!enabled) return std::nullopt;
  constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (const std::string& server : servers_for(env_value)) {
    const std::optional<uint64_t> answer = query(server);
    if (!answer) continue;
    const uint64_t local = local_unix_seconds();  // read after the answer arrived
    // An answer is below 2^32 and the local clock far below 2^63: the clamps never bite.
    return static_cast<int64_t>(std::min(*answer, kI64Max)) -
           static_cast<int64_t>(std::min(local, kI64Max));
  }
  return std::nullopt;
}

std::optional<int64_t> clock_offset() {
  // Read at every measurement; getenv is safe here because nothing in this process sets
  // variables while threads run.
  const char* raw = std::getenv("QOR_NTP_SERVER");
  return measure_offset(is_enabled(), raw ? std::optional<std::string_view>(raw) : std::nullopt,
                        [](std::string_view server) {
                          return sntp_query(server, NTP_QUERY_TIMEOUT);
                        });
}

int64_t OffsetCache::get(const Now& now, const Measure& measure) {
  std::lock_guard lock(mu_);
  const Clock::time_point at = now();
  if (refreshed_at_ && at - *refreshed_at_ < std::chrono::seconds(NTP_REFRESH_SECS)) {
    return offset_;
  }
  // Fresh from now on, answer or not: a failed measurement is not retried for a while either.
  refreshed_at_ = at;
  offset_ = measure().value_or(0);
  if (offset_ != 0) {
    eprint_line("NTP_TOTP_OFFSET: ceremony clock corrected by " + std::to_string(offset_) +
                "s (system clock skewed; OS clock untouched)");
  }
  return offset_;
}

int64_t ceremony_offset() {
  // Never destroyed: detached threads may still ask while the process exits.
  static OffsetCache* const cache = new OffsetCache;
  return cache->get([] { return OffsetCache::Clock::now(); }, [] { return clock_offset(); });
}

uint64_t ceremony_now() {
  const uint64_t local = local_unix_seconds();
  return apply_offset(local, ceremony_offset());
}

}  // namespace qor::ntp
