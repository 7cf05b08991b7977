// An in-memory duplex byte pipe for tasks of the runtime: two ends, each with a reading and a
// writing half, where the bytes written at one end are read at the other. Each direction holds
// at most a fixed number of unread bytes; a writer waits while its direction is full and a reader
// waits while it is empty, without blocking a thread.
//
//   auto [a, b] = duplex::pair(64 * 1024);
//   co_await a.writer.write_all(bytes);     // waits while a->b is full
//   a.writer.shutdown();                    // b's reads give 0 bytes once the rest is read
//   auto piece = co_await b.reader.read(65536);  // 1..65536 bytes, or empty at the end
//
// A half may move between tasks; one task at a time uses it. Dropping a writing half shuts its
// direction down; dropping a reading half makes every later write to its direction fail with
// broken-pipe, and wakes a writer waiting on it. Waits honour cancellation (operation_aborted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/hex.h"
#include "base/result.h"
#include "net/runtime.h"

namespace qor::duplex {

namespace detail {
struct Direction;
}

class PipeReader {
 public:
  explicit PipeReader(std::shared_ptr<detail::Direction> d) : dir_(std::move(d)) {}
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&& o) noexcept;
  ~PipeReader();

  // The next unread bytes, at most `max` (at least 1), waiting while none are there. Empty once
  // the writing half has shut down and every byte before it has been read. The piece's memory is
  // fetched outside the direction's lock, so that a writer never waits on its page faults.
  rt::Task<Result<Bytes>> read(size_t max) { return read(max, nullptr); }
  // The same, with the piece read into `*spare` (moved out, left empty) when it fills at least
  // half of it; a smaller piece gets memory of its own size and `*spare` stays as it was.
  rt::Task<Result<Bytes>> read(size_t max, Bytes* spare);

 private:
  void close();
  std::shared_ptr<detail::Direction> dir_;
};

class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<detail::Direction> d) : dir_(std::move(d)) {}
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&& o) noexcept;
  ~PipeWriter();

  // Writes every byte, waiting while the direction is full. Fails with broken-pipe ("broken
  // pipe") once this half has shut down or the reading half is gone; bytes written before the
  // failure stay readable.
  rt::Task<Status> write_all(Bytes data);

  // No more bytes follow. A second shutdown changes nothing.
  void shutdown();

 private:
  std::shared_ptr<detail::Direction> dir_;
};

// One end of the pipe.
struct PipeEnd {
  PipeReader reader;
  PipeWriter writer;
};

// Two connected ends, each direction holding at most `capacity` unread bytes (at least 1).
std::pair<PipeEnd, PipeEnd> pair(size_t capacity);

}  // namespace qor::duplex
