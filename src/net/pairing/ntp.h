// The ceremony clock: the system clock plus an offset measured against NTP servers, so that a
// node whose clock is off still produces and accepts the right pairing steps. The offset is used
// inside this process only; the system clock is never changed.
//
// Process-wide state: the NTP switch (an atomic, on at start) and the offset cache (measured at
// most once per NTP_REFRESH_SECS, under a mutex held through the blocking measurement). Nothing
// here fails towards callers: every NTP problem ends as an absent answer, then as offset 0.
//
// QOR_NTP_SERVER is read at every measurement: unset means the two default servers, exactly
// "off" means no measurement, any other value (the empty text too) is the one server to ask,
// written "host:port".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/annotated_mutex.h"
#include "base/thread_annotations.h"

namespace qor::ntp {

// Seconds from 1900-01-01 (NTP era 0) to 1970-01-01.
inline constexpr uint64_t NTP_UNIX_DELTA = 2208988800;
// The read and the write time-out of one SNTP query.
inline constexpr std::chrono::milliseconds NTP_QUERY_TIMEOUT{1500};
// Age after which the cached offset is measured again.
inline constexpr uint64_t NTP_REFRESH_SECS = 900;
// Asked in this order when QOR_NTP_SERVER is unset.
inline constexpr std::array<std::string_view, 2> DEFAULT_NTP_SERVERS = {
    "time.cloudflare.com:123", "pool.ntp.org:123"};

// The ceremony clock in Unix seconds: `local_unix_seconds` plus `ceremony_offset`.
uint64_t ceremony_now();

// Sets the process-wide NTP switch; the last call wins. Turning it off affects only later
// measurements: a cached offset stays in use until it is due for refresh.
void set_enabled(bool on);
bool is_enabled();

// The cached offset (server time minus local time, seconds), measured first when it is absent
// or NTP_REFRESH_SECS old. A measurement without an answer caches 0 for as long.
int64_t ceremony_offset();

// Measures the offset now with the process's switch and QOR_NTP_SERVER, or nothing.
std::optional<int64_t> clock_offset();

// Asks `server` ("host:port") once over UDP with `timeout` for reading and for writing; the
// server's transmit time in Unix seconds, or nothing on any failure.
std::optional<uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout);

// The transmit time of an SNTP reply in Unix seconds: nothing when the reply is shorter than 44
// bytes or its seconds fall before 1970 (as after the NTP era rolls over in 2036).
std::optional<uint64_t> unix_seconds(std::span<const uint8_t> reply);

// The system clock as whole Unix seconds; 0 before 1970.
uint64_t local_unix_seconds();

// ---- Seams of the above, pure or parameterised, for tests and for the process-wide state.

// `local` plus `offset`, saturating at 0 and at the largest unsigned 64-bit value.
uint64_t apply_offset(uint64_t local, int64_t offset);

// The servers to ask for a QOR_NTP_SERVER value (nothing when the variable is unset): an empty
// list for exactly "off", the value alone for any other value, else DEFAULT_NTP_SERVERS.
std::vector<std::string> servers_for(std::optional<std::string_view> env_value);

using QueryFn = std::function<std::optional<uint64_t>(std::string_view server)>;

// One measurement: nothing when `enabled` is false or the servers for `env_value` are none;
// otherwise the first answer of `query` over those servers, in order, minus the local clock read
// after that answer arrived. Servers that give no answer are skipped silently.
std::optional<int64_t> measure_offset(bool enabled, std::optional<std::string_view> env_value,
                                      const QueryFn& query);

// A cached offset with its refresh instant on the monotonic clock.
class OffsetCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Measure = std::function<std::optional<int64_t>()>;

  using Now = std::function<Clock::time_point()>;

  // Under the cache's lock: the cached offset when it was measured less than NTP_REFRESH_SECS
  // before `now()`; otherwise marks the cache fresh at `now()`, measures, caches the answer (0
  // when there is none) and, when it is not 0, writes the "NTP_TOTP_OFFSET: " notice. The lock
  // is held through the measurement, so concurrent callers wait and then share its result.
  int64_t get(const Now& now, const Measure& measure) QOR_EXCLUDES(mu_);

 private:
  // A mutex without `Mutex<T>`'s poison: a thread stopped while holding it leaves the fields as
  // they are, and the next caller takes them over unchanged.
  AnnotatedMutex mu_;
  int64_t offset_ QOR_GUARDED_BY(mu_) = 0;
  std::optional<Clock::time_point> refreshed_at_ QOR_GUARDED_BY(mu_);
};

}  // namespace qor::ntp
