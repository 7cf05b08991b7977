// Thread starts that refuse one client, and the episodes of a shortage.

#include "broker/threads.h"

#include <utility>

#include "base/fatal.h"
#include "base/log.h"
#include "platform/memory.h"

namespace qor::broker {

bool ShortageEpisode::begins(Clock::time_point now) {
  std::lock_guard lock(m_);
  // Decided before the mark moves below, since it compares against the previous failure. Failures
  // at 0 s, 4 s and 8.5 s are one episode (gaps of 4 s and 4.5 s); one at 13.5 s, exactly 5 s
  // later, begins another. An older `now` gives a negative gap, hence false.
  const bool begins = !last_failure_ || now - *last_failure_ >= SHORTAGE_QUIET;
  // A clock read before another thread's later failure must not move the mark back.
  if (!last_failure_ || now > *last_failure_) last_failure_ = now;
  return begins;
}

ShortageEpisode& thread_shortage() {
  static ShortageEpisode episodes;
  return episodes;
}

void report_thread_refusal(std::string_view text, std::string_view refused) {
  // `begins` also records the failure, so it must run for every refusal, including those that
  // print nothing.
  if (thread_shortage().begins()) {
    eprint_line("BROKER_THREAD_SHORTAGE: " + std::string(text) + "; " + std::string(refused));
  }
}

std::expected<void, std::string> start_or_refuse(std::string name, std::string_view what,
                                                 std::string_view refused,
                                                 std::function<void()> body) {
  auto started = try_spawn_detached(std::move(name), [body = std::move(body)] {
    // Called on the new thread, ahead of the body, because the setting belongs to the calling
    // thread.
    platform::thread_keeps_no_cache();
    body();
  });
  if (started) return {};
  return std::unexpected(refuse_thread(what, refused, started.error()));
}

std::string refuse_thread(std::string_view what, std::string_view refused,
                          std::string_view cause) {
  std::string text = "cannot start " + std::string(what) + ": " + std::string(cause);
  report_thread_refusal(text, refused);
  // The caller's text leaves out `refused`, which goes only into the log line.
  return text;
}

}  // namespace qor::broker
