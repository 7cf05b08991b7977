/*
 * Overfills a small history, then checks which chunk numbers survive and what a replay returns
 * from before, within and past the retained range.
 */
#include "broker/output_history.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "broker/session_test_util.h"

namespace qor::broker {
namespace {

using testing::seq_range;

TEST(OutputHistory, KeepsTheNewestChunksAndReplaysFromASequenceNumber) {
  OutputHistory history(4);
  // Each chunk's text is its own number, so bytes can be matched to it; pushes 4 and 5 drop chunks
  // 0 and 1.
  for (int i = 0; i < 6; ++i) history.push(ChunkBytes(std::to_string(i)));
  EXPECT_EQ(history.size(), 4u);
  EXPECT_EQ(history.next_seq(), 6u);
  auto seqs = [](const std::vector<OutputChunk>& chunks) {
    std::vector<uint64_t> out;
    for (const auto& c : chunks) out.push_back(c.seq);
    return out;
  };
  EXPECT_EQ(seqs(history.since(0)), seq_range(2, 5));  // older than retained: all retained
  EXPECT_EQ(seqs(history.since(4)), seq_range(4, 5));
  EXPECT_EQ(seqs(history.since(6)), std::vector<uint64_t>{});  // beyond the newest
  // Skips 5 - 2 = 3 of the four kept, so front() has one chunk to read.
  EXPECT_EQ(history.since(5).front().bytes.view(), "5");
}

}  // namespace
}  // namespace qor::broker
