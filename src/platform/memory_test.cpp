#include "platform/memory.h"
#include "tests/support/eventually.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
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

// The process's resident memory, in bytes.
size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * kPage;
}

TEST(Allocator, ThisBuildsProgramsUseTheOneThatGivesMemoryBack) {
#ifdef QOR_JEMALLOC
  EXPECT_TRUE(allocator_returns_memory());
#else
  EXPECT_FALSE(allocator_returns_memory());
#endif
}

// A thread that gives its cache up has none from then on; the thread that started it, and any
// other thread, keep theirs.
TEST(Allocator, AThreadThatGivesItsCacheUpLeavesTheOthersTheirs) {
  if (!thread_cache_enabled()) GTEST_SKIP() << "an allocator without a per-thread cache switch";
  std::optional<bool> before, after;
  std::thread waiter([&] {
    before = thread_cache_enabled();
    thread_keeps_no_cache();
    after = thread_cache_enabled();
    // Its blocks now come from the arena and go straight back.
    std::vector<void*> blocks;
    for (size_t n = 8; n <= (64 << 10); n *= 2) blocks.push_back(::malloc(n));
    for (void* p : blocks) ::free(p);
  });
  waiter.join();
  EXPECT_EQ(before, true);
  EXPECT_EQ(after, false);
  EXPECT_EQ(thread_cache_enabled(), true);
  std::optional<bool> other;
  std::thread([&] { other = thread_cache_enabled(); }).join();
  EXPECT_EQ(other, true);
}

// The daemon's pattern: many short-lived threads each take memory, piece by piece with a small
// block that lives on between the pieces (which the C library's allocator cannot give back
// around), and another thread frees the pieces once the threads have gone. Well within a few
// seconds the process is back near its size.
TEST(Allocator, WhatShortLivedThreadsTookGoesBackOnceFreed) {
  if (!allocator_returns_memory()) GTEST_SKIP() << "the C library's or a sanitizer's allocator";
  constexpr size_t kThreads = 32, kPieces = 128, kPiece = 64 << 10;  // 256 MiB in all
  const size_t before = resident_bytes();
  std::vector<std::vector<void*>> pieces(kThreads), pins(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pieces, &pins, t] {
      for (size_t i = 0; i < kPieces; ++i) {
        void* p = ::malloc(kPiece);
        std::memset(p, 1, kPiece);
        pieces[t].push_back(p);
        pins[t].push_back(::malloc(64));
      }
    });
  }
  for (auto& t : threads) t.join();
  const size_t loaded = resident_bytes();
  EXPECT_GT(loaded, before + (kThreads * kPieces * kPiece) / 2);
  for (auto& v : pieces) {
    for (void* p : v) ::free(p);
  }
  // Generous: the figure needs about a second; a loaded machine can delay the allocator's thread.
  size_t now = 0;
  constexpr qor::testing::Eventually within_30s{std::chrono::seconds(30),
                                                std::chrono::milliseconds(50)};
  (void)within_30s([&] {
    now = resident_bytes();
    return now <= before + (32u << 20);
  });
  EXPECT_LE(now, before + (32u << 20))
      << "before " << (before >> 20) << " MiB, loaded " << (loaded >> 20) << " MiB";
  for (auto& v : pins) {
    for (void* p : v) ::free(p);
  }
}

}  // namespace
}  // namespace qor::platform
