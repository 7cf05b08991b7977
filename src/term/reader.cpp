/*
 * Drains a byte stream on a detached thread, counting cursor queries in each chunk before the
 * chunk is handed on. start_output_reader takes the stream from a session and gives it to
 * spawn_reader_thread, which moves it with the sink and the callback into a job and runs
 * reader_loop on that. The loop and the returned handle share three atomics, through which the
 * holder asks for a stop and reads the totals.
 */
#include "term/reader.h"

#include <cstring>
#include <vector>

#include "base/fatal.h"
#include "platform/memory.h"

namespace qor::reader {

namespace {

constexpr size_t kBufferSize = 8192;
constexpr uint8_t kEsc = 0x1B;

void reader_loop(ByteReader& output, const AnswerSink& answers, const OutputCallback& on_output,
                 const std::atomic<bool>& stop, std::atomic<uint64_t>& answered,
                 std::atomic<uint64_t>& bytes_read) {
  std::vector<uint8_t> buf(kBufferSize);
  // Lives across reads, so a query cut by a chunk boundary is still completed by the next chunk.
  uint8_t state = 0;
  for (;;) {
    // Checked only between reads: a read that is already waiting is not woken by the flag. Relaxed
    // order is enough because no other data is published through it.
    if (stop.load(std::memory_order_relaxed)) return;
    auto n = output.read(buf);
    if (!n) {
      if (n.error().kind == ErrorKind::Interrupted) continue;
      return;
    }
    if (*n == 0) return;
    const std::span<const uint8_t> chunk(buf.data(), *n);

    const uint64_t queries = count_cursor_queries(state, chunk);
    if (queries > 0) {
      // Owed before the broker sees the chunk that asked; paid by whoever writes the input.
      if (answers) answers(queries);
      answered.fetch_add(queries, std::memory_order_relaxed);
    }
    on_output(chunk);
    bytes_read.fetch_add(*n, std::memory_order_relaxed);
  }
}

}  // namespace

uint64_t count_cursor_queries(uint8_t& state, std::span<const uint8_t> chunk) {
  uint64_t count = 0;
  uint8_t s = state;
  const uint8_t* p = chunk.data();
  const uint8_t* const end = p + chunk.size();
  while (p < end) {
    if (s == 0) {
      // Outside a query only an ESC matters: skip to the next one.
      p = static_cast<const uint8_t*>(std::memchr(p, kEsc, static_cast<size_t>(end - p)));
      // No ESC in the rest of the chunk, so the state stays 0.
      if (p == nullptr) break;
      s = 1;
      ++p;
      continue;
    }
    const uint8_t b = *p++;
    if (b == kCursorQuery[s]) {
      if (++s == 4) {
        s = 0;
        ++count;
      }
    } else {
      // ESC occurs in the query only as its first byte, so a mismatch can leave a partial match of
      // one byte or none. After ESC [ 6 (state 3), another ESC gives 1 and another 6 gives 0.
      s = b == kEsc ? 1 : 0;
    }
  }
  state = s;
  return count;
}

std::string StartError::display() const {
  if (refused) return refused->display();
  return "cannot start the output reader thread: " + thread_cause;
}

std::expected<OutputReader, std::string> spawn_reader_thread(std::unique_ptr<ByteReader> output,
                                                             AnswerSink answers,
                                                             OutputCallback on_output) {
  OutputReader handle{std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<std::atomic<uint64_t>>(0),
                      std::make_shared<std::atomic<uint64_t>>(0)};
  // The thread's body owns its stream, sink and callback; they go when it ends.
  struct Job {
    std::unique_ptr<ByteReader> output;
    AnswerSink answers;
    OutputCallback on_output;
    OutputReader counters;
  };
  // The job holds a unique_ptr and cannot be copied; sharing it keeps the closure copyable. The
  // handle is copied in, so the counters outlive whichever side goes first.
  auto job = std::make_shared<Job>(
      Job{std::move(output), std::move(answers), std::move(on_output), handle});
  auto started = try_spawn_detached("qor-sess-out", [job]() mutable {
    platform::thread_keeps_no_cache();
    reader_loop(*job->output, job->answers, job->on_output, *job->counters.stop,
                *job->counters.answered, *job->counters.bytes_read);
    // Lets go of the stream, sink and callback as soon as the loop ends, without waiting for the
    // closure to be destroyed.
    job.reset();
  });
  if (!started) return std::unexpected(std::move(started.error()));
  return handle;
}

std::expected<OutputReader, StartError> start_output_reader(pty::PtySession& session,
                                                            OutputCallback on_output,
                                                            AnswerSink answers) {
  auto output = session.take_reader();
  if (!output) return std::unexpected(StartError{std::move(output.error()), {}});
  auto started = spawn_reader_thread(std::move(*output), std::move(answers), std::move(on_output));
  // The session's stream is spent by now, so a second try on the same session would be refused.
  if (!started) return std::unexpected(StartError{std::nullopt, std::move(started.error())});
  return std::move(*started);
}

}  // namespace qor::reader
