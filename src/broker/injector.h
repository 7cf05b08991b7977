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
// The program's answers to its cursor-position queries (ESC [ 1 ; 1 R, from the output reader)
// go through the stdin thread too, since it is the one that may wait for the program to read:
// the output reader only counts them in and never waits. They are written as soon as the chunk
// in progress is through, ahead of the chunks still queued and never inside one: the program
// asked just now and is usually waiting for the answer, while the queued input is still on its
// way, as keystrokes typed after the query would be. Being a count, not a queued chunk, an
// answer is never refused by a full queue and costs no memory however many are owed.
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
#include <cstdint>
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
  // Owes the program `n` answers to its cursor-position queries, without waiting; the stdin
  // thread writes them. Once that thread has stopped they are dropped with the session.
  void answer_cursor_queries(uint64_t n);
  // Writes the flag into the session's info.json, ignoring every error.
  void record_backpressure(bool on);

  const std::string& endpoint() const { return endpoint_; }
  bool backpressure() const { return backpressure_.load(std::memory_order_acquire); }

 private:
  // The answers owed, shared with the stdin thread. An empty chunk in the queue is the wake-up
  // of a thread idle in its wait for input; at most one is queued at a time, so that answers
  // never take more than one place of the queue from the input.
  struct AnswersOwed {
    std::atomic<uint64_t> count{0};
    std::atomic<bool> wake_queued{false};
  };

  InputInjector(Sender<Bytes> sender, std::shared_ptr<AnswersOwed> answers, std::string endpoint,
                perch::EnvLookup env)
      : sender_(std::move(sender)),
        answers_(std::move(answers)),
        endpoint_(std::move(endpoint)),
        env_(std::move(env)) {}

  Sender<Bytes> sender_;
  std::shared_ptr<AnswersOwed> answers_;
  std::string endpoint_;
  std::atomic<bool> backpressure_{false};
  perch::EnvLookup env_;
};

}  // namespace qor::broker
