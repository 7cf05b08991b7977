// A session's input queue: producers (connection threads, the translation's injection thread)
// offer byte chunks without ever waiting, and one thread per session takes them out in order and
// writes them to the program's terminal.
//
//   auto started = InputInjector::start(pty, endpoint);
//   if (!started) return handler_failure("spawn failed: " + started.error());
//   std::shared_ptr<InputInjector> injector = std::move(*started);
//   if (injector->push(bytes) != PushOutcome::Queued) { ... the chunk is lost ... }
//
// The queue holds `QOR_INPUT_QUEUE_DEPTH` chunks (4096 when unset, unparsable or 0), whatever
// their sizes. A full queue refuses the chunk and marks `input_backpressure` in the session's
// info.json; the next accepted chunk clears it. Only a change of the flag touches the file, from
// the thread whose push changed it, so a stream of accepted chunks costs no file I/O.
//
// The stdin thread ends when every share of the injector is gone and what was still queued has
// been written; a failed write to the terminal loses that chunk and the thread goes on. It ends
// at once when the terminal has ended (its program has exited, killed or by itself): a write
// that waited for a program that never reads gives up, what is still queued is dropped, and
// later chunks are refused (Closed), so that nothing of the session outlives it. A stdin
// thread the system cannot start refuses the injector with "cannot start a session stdin
// thread: <cause>", said once per episode of thread shortage (broker/threads.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/hex.h"
#include "store/perch.h"
#include "term/pty.h"

namespace qor::broker {

inline constexpr size_t DEFAULT_INPUT_QUEUE_DEPTH = 4096;

// The depth a value of QOR_INPUT_QUEUE_DEPTH gives: the value exactly as read (no trimming) as a
// decimal number with an optional leading "+"; nothing, anything unparsable, or 0 gives 4096.
size_t parse_input_queue_depth(std::optional<std::string_view> value);
// Reads QOR_INPUT_QUEUE_DEPTH now.
size_t input_queue_depth();

enum class PushOutcome {
  Queued,
  Full,    // refused: the queue is full
  Closed,  // refused: the stdin thread has stopped
};

class InputInjector {
 public:
  // Writes one chunk to the terminal, on the stdin thread. Its failure is the chunk's loss;
  // false says the terminal has ended and will take nothing more.
  using TerminalWrite = std::function<bool(std::span<const uint8_t> chunk)>;

  // The injector, or why its stdin thread could not be started.
  using Started = std::expected<std::shared_ptr<InputInjector>, std::string>;

  // The session's injector over its pseudo-terminal, with the depth read now.
  static Started start(std::shared_ptr<pty::PtySession> pty, std::string endpoint);
  // The same over any terminal writer; `env` is where the session's info.json is found.
  static Started start_with(TerminalWrite write, std::string endpoint, size_t depth,
                            perch::EnvLookup env = perch::process_env());

  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // Offers the chunk without waiting.
  PushOutcome push(Bytes chunk);
  // Writes the flag into the session's info.json, ignoring every error.
  void record_backpressure(bool on);

  const std::string& endpoint() const { return endpoint_; }
  bool backpressure() const { return backpressure_.load(std::memory_order_acquire); }

 private:
  InputInjector(Sender<Bytes> sender, std::string endpoint, perch::EnvLookup env)
      : sender_(std::move(sender)), endpoint_(std::move(endpoint)), env_(std::move(env)) {}

  Sender<Bytes> sender_;
  std::string endpoint_;
  std::atomic<bool> backpressure_{false};
  perch::EnvLookup env_;
};

}  // namespace qor::broker
