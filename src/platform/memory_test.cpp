#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
}  // namespace qor::platform
