/*
 * Turns the time left before a deadline into one poll for writability; callers try their write
 * again after success.
 */
#include "platform/fd_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

namespace qor::platform::detail {

Status wait_writable(int fd, std::chrono::steady_clock::time_point deadline,
                     std::string_view timed_out_text, std::string_view poll_context) {
  using namespace std::chrono;
  auto left = deadline - steady_clock::now();
  if (left <= steady_clock::duration::zero())
    return io_error(ErrorKind::TimedOut, std::string(timed_out_text));
  // Rounded up, so that a wait never ends just before the deadline and spins.
  auto ms = duration_cast<milliseconds>(left + milliseconds(1) - nanoseconds(1)).count();
  pollfd p{fd, POLLOUT, 0};
  // Capped at 60,000 ms so the count fits an int. The cap or a signal ends the wait as success,
  // and the caller's next write shows whether there is room.
  if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 60'000))) < 0 && errno != EINTR) {
    return errno_error(errno, poll_context);
  }
  return {};
}

}  // namespace qor::platform::detail
