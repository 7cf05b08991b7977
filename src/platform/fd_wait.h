// Waiting for room to write on a non-blocking descriptor, up to a deadline. Shared by the
// platform layer's bounded writers (local sockets, child pipes).
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"

namespace qor::platform::detail {

// After a write that found no room: waits until there may be some, or gives a TimedOut error
// with `timed_out_text` once `deadline` has passed. A failed wait is an errno error with
// `poll_context`. Ready, an error or a hang-up all return success: the next write says which.
Status wait_writable(int fd, std::chrono::steady_clock::time_point deadline,
                     std::string_view timed_out_text, std::string_view poll_context = {});

}  // namespace qor::platform::detail
