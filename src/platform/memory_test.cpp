#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace qor::platform {
namespace {

const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// A fresh anonymous mapping, none of whose pages has been touched.
struct Fresh {
  explicit Fresh(size_t pages) : size(pages * kPage) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~Fresh() {
    if (base != nullptr) ::munmap(base, size);
  }
  std::vector<bool> resident() const {
    std::vector<unsigned char> v(size / kPage);
    if (::mincore(base, size, v.data()) != 0) return {};
    std::vector<bool> out;
    for (unsigned char c : v) out.push_back((c & 1) != 0);
    return out;
  }
  uint8_t* base;
  size_t size;
};

TEST(PopulateForWrite, BacksTheWholePagesInsideOnly) {
  Fresh m(8);
  ASSERT_NE(m.base, nullptr);
  ASSERT_EQ(m.resident(), std::vector<bool>(8, false));
  // From the middle of page 1 to the middle of page 6: pages 2 to 5 are inside.
  populate_for_write(m.base + kPage + kPage / 2, 5 * kPage);
  auto r = m.resident();
  if (r[3] == false) GTEST_SKIP() << "the kernel does not populate (before Linux 5.14)";
  EXPECT_EQ(r, (std::vector<bool>{false, false, true, true, true, true, false, false}));
}

TEST(PopulateForWrite, KeepsTheContents) {
  std::vector<uint8_t> b(16 * kPage);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> before = b;
  populate_for_write(b.data(), b.size());
  EXPECT_EQ(b, before);
}

TEST(PopulateForWrite, SpansWithNoWholePageChangeNothing) {
  Fresh m(2);
  ASSERT_NE(m.base, nullptr);
  populate_for_write(m.base + 1, kPage);  // straddles the boundary: no whole page inside
  populate_for_write(m.base, 0);
  populate_for_write(nullptr, 3 * kPage);
  EXPECT_EQ(m.resident(), std::vector<bool>(2, false));
}

// The pages of [`p`, `p` + `n`) that are backed, one flag each.
std::vector<bool> resident(const uint8_t* p, size_t n) {
  std::vector<unsigned char> v((n + kPage - 1) / kPage);
  if (::mincore(const_cast<uint8_t*>(p), n, v.data()) != 0) return {};
  std::vector<bool> out;
  for (unsigned char c : v) out.push_back((c & 1) != 0);
  return out;
}

TEST(MappedBytes, PagesAreBackedOnlyOnceWrittenAndTheBufferMoves) {
  auto made = MappedBytes::make(4 * kPage);
  ASSERT_TRUE(made) << made.error().message;
  MappedBytes b = std::move(*made);
  ASSERT_EQ(b.size(), 4 * kPage);
  EXPECT_EQ(resident(b.data(), b.size()), std::vector<bool>(4, false));
  b.data()[2 * kPage] = 7;
  EXPECT_EQ(resident(b.data(), b.size()), (std::vector<bool>{false, false, true, false}));

  MappedBytes moved = std::move(b);
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(moved.data()[2 * kPage], 7);
  auto empty = MappedBytes::make(0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
}

TEST(LargeBlockPolicy, ALargeBlockHasItsOwnMappingAlsoAfterOneWasFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#endif
  // Left to itself the allocator would take the second block from an arena: the first one's
  // release raises its large-block size to that block's.
  set_large_block_policy();
  for (int i = 0; i < 3; ++i) {
    const size_t mapped_before = ::mallinfo2().hblkhd;
    // Each block a little smaller than the one before, so a raised size would catch it. Kept in
    // a volatile, so the compiler cannot drop the allocation.
    static void* volatile block;
    block = ::malloc(LARGE_BLOCK + (2 - i) * kPage);
    void* p = block;
    ASSERT_NE(p, nullptr);
    EXPECT_GE(::mallinfo2().hblkhd, mapped_before + LARGE_BLOCK) << i;
    ::free(p);
    EXPECT_EQ(::mallinfo2().hblkhd, mapped_before) << i;
  }
}

}  // namespace
}  // namespace qor::platform
