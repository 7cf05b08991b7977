// The terminal output reader: one thread per session drains the program's output and hands each
// chunk, as read, to a callback (the broker numbers it, keeps it and fans it out).
//
// On the way it counts every cursor-position query ESC [ 6 n, whose answer ESC [ 1 ; 1 R (row 1,
// column 1) the program must get on its input: programs that ask where the cursor is would wait
// for an answer that no real terminal is there to give. A query split across two reads is still
// recognised. The reader does not write the answers itself: it hands the count of each chunk to
// an answer sink, before the chunk is handed on, and the sink gets them to the terminal's input
// without the reader waiting. A program that leaves its input unread while the session's input
// writer waits for room must not stop its own output at its next query. The chunk itself is
// passed on unchanged, query bytes included.
//
//   auto r = start_output_reader(*session, [hub](std::span<const uint8_t> chunk) { ... },
//                                [injector](uint64_t n) { injector->answer_cursor_queries(n); });
//   if (!r) return "drain failed: " + r.error().display();
//
// The thread ends at the end of the output, at a read error (an interrupted read is retried), or
// when `stop` is seen set before a read. It is detached, named "qor-sess-out": nothing joins
// it, and when it ends it drops its stream, its sink and the callback. A thread the system
// cannot start is a result like any other refusal, never an exception: the caller refuses its
// one request with the cause.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/io.h"
#include "term/pty.h"

namespace qor::reader {

// Called on the reader thread with each chunk (1 to 8192 bytes), in order. It must not keep the
// span.
using OutputCallback = std::function<void(std::span<const uint8_t> chunk)>;

// Called on the reader thread with the number of queries a chunk completed (at least 1), before
// that chunk reaches the output callback. It must not wait on the program's input. A reader
// given none counts the queries and answers none (for a program that is never asked).
using AnswerSink = std::function<void(uint64_t answers)>;

// The handle of a started reader. The counters are for the holder; they order nothing.
struct OutputReader {
  // Set to end the thread before its next read.
  std::shared_ptr<std::atomic<bool>> stop;
  // Complete cursor-position queries seen in the output.
  std::shared_ptr<std::atomic<uint64_t>> answered;
  // Output bytes read and delivered.
  std::shared_ptr<std::atomic<uint64_t>> bytes_read;
};

// The query ESC [ 6 n and its answer ESC [ 1 ; 1 R.
inline constexpr uint8_t kCursorQuery[4] = {0x1B, '[', '6', 'n'};
inline constexpr uint8_t kCursorAnswer[6] = {0x1B, '[', '1', ';', '1', 'R'};

// Counts the queries completed within `chunk`. `state` (0 to 3, 0 at the start of the output)
// is how many bytes of a query the previous chunks ended with; it is updated in place.
uint64_t count_cursor_queries(uint8_t& state, std::span<const uint8_t> chunk);

// Why a reader did not start: the session gave no stream (`refused`, its ReaderTaken error), or
// the system gave no thread (`thread_cause`, such as "Resource temporarily unavailable"; the
// stream taken for it is then closed).
struct StartError {
  std::optional<pty::PtyError> refused;
  std::string thread_cause;

  // The session's text, or "cannot start the output reader thread: <cause>".
  std::string display() const;
};

// Takes the session's output stream (a second call fails with the session's ReaderTaken
// error, and no thread starts) and starts the reader thread.
std::expected<OutputReader, StartError> start_output_reader(pty::PtySession& session,
                                                            OutputCallback on_output,
                                                            AnswerSink answers = {});

// Starts the reader thread on any stream; the error is why the system gave no thread, and the
// stream, the sink and the callback are then dropped.
std::expected<OutputReader, std::string> spawn_reader_thread(std::unique_ptr<ByteReader> output,
                                                             AnswerSink answers,
                                                             OutputCallback on_output);

}  // namespace qor::reader
