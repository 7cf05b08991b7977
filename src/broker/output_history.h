// A session's output as it is kept for replay: numbered chunks, each held as the bytes the
// program wrote, the newest few thousand of them.
//
//   OutputHistory history(HISTORY_CAPACITY);
//   uint64_t seq = history.push(ChunkBytes(text));
//   for (const OutputChunk& c : history.since(from_seq)) replay(c.seq, c.bytes);
//
// The history keeps the bytes, not their "output" frame: the frame is base64 and a third larger,
// and the history is most of what a session keeps at rest. Live clients share one frame encoded
// once per chunk; a replay encodes each chunk as it writes it, so that it never holds more than
// one frame.
//
// Numbers are consecutive from 0 in order of arrival, and a chunk beyond the capacity drops the
// oldest, whatever their sizes. The history has no lock: its owner (a session's hub) guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "ipc/codec.h"

namespace qor::broker {

// The number of output chunks every session keeps for late subscribers.
inline constexpr size_t HISTORY_CAPACITY = 4096;

// One or more whole frames, encoded once and shared by every queue.
using codec::SharedFrame;

// A chunk's bytes as the program wrote them, shared by the history and every replay that has
// yet to send them. They live in the block a shared frame uses, which holds any bytes: one
// allocation with its reference count, a handle of one pointer.
using ChunkBytes = codec::SharedFrame;

// One numbered chunk of output. Its bytes are empty for a chunk too large for a frame (never one
// of the output reader's), which is numbered but sent to no one.
struct OutputChunk {
  uint64_t seq = 0;
  ChunkBytes bytes;
};

// The retained output, oldest first, at most `capacity` chunks whatever their sizes; sequence
// numbers are consecutive from 0 in order of arrival.
class OutputHistory {
 public:
  explicit OutputHistory(size_t capacity) : capacity_(capacity) {}

  // Appends the next chunk and drops the oldest beyond the capacity. Returns its number.
  // Running out of sequence numbers is a broken invariant.
  uint64_t push(ChunkBytes bytes);
  // Every chunk whose number is at least `from_seq`, oldest first.
  std::vector<OutputChunk> since(uint64_t from_seq) const;

  size_t size() const { return chunks_.size(); }
  // The number the next chunk gets.
  uint64_t next_seq() const { return next_seq_; }
  // The newest chunk; the history must not be empty.
  const OutputChunk& back() const { return chunks_.back(); }

 private:
  size_t capacity_;
  uint64_t next_seq_ = 0;
  std::deque<OutputChunk> chunks_;
};

}  // namespace qor::broker
