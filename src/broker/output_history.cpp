// A session's retained output: numbering and the bounded window of chunks kept for replay.

#include "broker/output_history.h"

#include <cstddef>
#include <limits>
#include <utility>

#include "base/fatal.h"

namespace qor::broker {

uint64_t OutputHistory::push(ChunkBytes bytes) {
  if (next_seq_ == std::numeric_limits<uint64_t>::max()) fatal("output sequence number overflow");
  // Numbered only once kept: a failed allocation leaves the history as it was.
  chunks_.push_back(OutputChunk{next_seq_, std::move(bytes)});
  const uint64_t seq = next_seq_++;
  while (chunks_.size() > capacity_) chunks_.pop_front();
  return seq;
}

std::vector<OutputChunk> OutputHistory::since(uint64_t from_seq) const {
  std::vector<OutputChunk> out;
  if (chunks_.empty() || from_seq >= next_seq_) return out;
  uint64_t first = chunks_.front().seq;
  size_t skip = from_seq > first ? static_cast<size_t>(from_seq - first) : 0;
  out.assign(chunks_.begin() + static_cast<std::ptrdiff_t>(skip), chunks_.end());
  return out;
}

}  // namespace qor::broker
