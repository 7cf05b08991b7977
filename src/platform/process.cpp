// Process ids through getpid(2) and kill(2) with signal 0.

#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace qor::platform {

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

bool process_exists(uint64_t pid) {
  // 0 and negative values would name process groups; pid_t is a signed int.
  if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 checks without sending: EPERM means it exists but belongs to someone else.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

}  // namespace qor::platform
