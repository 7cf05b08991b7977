// The broker's threads when the system may have none to give, and shortage episodes.
//
//   auto started = start_or_refuse("qor-sess-view", "a session writer thread",
//                                  "refusing that attach", [thread] { thread->run(); });
//   if (!started) return handler_failure("subscribe failed: " + started.error());
//
// Running out of threads, memory or descriptors refuses the one client or request that needed
// one, never the daemon, and is said once per episode rather than once per refusal: an episode
// begins with a failure after a quiet period of SHORTAGE_QUIET without one, so that a shortage
// that eases for a moment (one freed slot let one client in) is still one episode.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/annotated_mutex.h"
#include "base/thread_annotations.h"

namespace qor::broker {

// How long a resource must go without a failure before the next failure is a new episode. Far
// above the accept loop's longest pause (1 s), so that a shortage that lasts is one episode.
inline constexpr std::chrono::seconds SHORTAGE_QUIET{5};

// The episodes of one kind of shortage. Safe to share between threads.
class ShortageEpisode {
 public:
  using Clock = std::chrono::steady_clock;

  // Notes a failure at `now`; true when it begins an episode (the first failure, or the first
  // after SHORTAGE_QUIET without one).
  bool begins(Clock::time_point now = Clock::now()) QOR_EXCLUDES(m_);

 private:
  // Lets tests forget the failures of the process's episodes; defined in test code only.
  friend class ShortageEpisodeTestAccess;

  AnnotatedMutex m_;
  std::optional<Clock::time_point> last_failure_ QOR_GUARDED_BY(m_);
};

// The episodes of thread shortage of the whole broker, whichever thread could not start.
ShortageEpisode& thread_shortage();

// Notes a thread the system refused, `text` saying which and why: one "BROKER_THREAD_SHORTAGE"
// line with it and with what is refused (`refused`) when this begins an episode.
void report_thread_refusal(std::string_view text, std::string_view refused);

// Starts a detached thread `name`; when the system refuses, returns "cannot start <what>:
// <cause>" and, when the refusal begins an episode of `thread_shortage`, writes one
// "BROKER_THREAD_SHORTAGE" line with that text and what is refused (`refused`).
std::expected<void, std::string> start_or_refuse(std::string name, std::string_view what,
                                                 std::string_view refused,
                                                 std::function<void()> body);

// The same for a thread started elsewhere (a `feed::Feed`'s), whose refusal came back as its
// `cause`: returns "cannot start <what>: <cause>", reported as `start_or_refuse` does.
std::string refuse_thread(std::string_view what, std::string_view refused,
                          std::string_view cause);

}  // namespace qor::broker
