// The terminal output reader: one thread per session drains the program's output and hands each
// chunk, as read, to a callback (the broker numbers it, keeps it and fans it out).
//
// On the way it answers every cursor-position query ESC [ 6 n itself, with ESC [ 1 ; 1 R (row 1,
// column 1) written to the terminal's input: programs that ask where the cursor is would wait
// for an answer that no real terminal is there to give. A query split across two reads is still
// recognised. All answers of one chunk are written back to back under one hold of the shared
// writer lock, and before the chunk is handed on; the chunk itself is passed on unchanged, query
// bytes included.
//
//   auto r = start_output_reader(*session, [hub](std::span<const uint8_t> chunk) { ... });
//   if (!r) return "drain failed: " + r.error().display();
//
// The thread ends at the end of the output, at a read error (an interrupted read is retried), or
// when `stop` is seen set before a read. It is detached, named "qor-sess-out": nothing joins
// it, and when it ends it drops its stream, its share of the writer and the callback. A thread
// the system cannot start is a result like any other refusal, never an exception: the caller
// refuses its one request with the cause.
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
// error, and no thread starts) and its shared writer, and starts the reader thread.
std::expected<OutputReader, StartError> start_output_reader(pty::PtySession& session,
                                                            OutputCallback on_output);

// Starts the reader thread on any stream and writer; the error is why the system gave no
// thread, and the stream, the writer's share and the callback are then dropped.
std::expected<OutputReader, std::string> spawn_reader_thread(std::unique_ptr<ByteReader> output,
                                                             std::shared_ptr<pty::PtyWriter> writer,
                                                             OutputCallback on_output);

}  // namespace qor::reader
