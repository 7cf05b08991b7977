// Allocations that fail on purpose, for tests of what a path does when memory runs out. While a
// `FailAllocations` lives, every allocation through the global `operator new` on the thread that
// made it, of at least `from_bytes`, throws std::bad_alloc, as a real shortage would; other
// threads and smaller allocations are untouched.
//
//   {
//     qor::testing::FailAllocations fail(1024);
//     on_pty_output(hub, chunk);  // its frame cannot be made
//   }
//
// Linking this file replaces the global `operator new` and `operator delete` of the whole test
// program (with malloc and free); nothing else changes for code that arms nothing.
#pragma once

#include <cstddef>

namespace qor::testing {

class FailAllocations {
 public:
  explicit FailAllocations(std::size_t from_bytes);
  ~FailAllocations();
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;

  // How many allocations were refused on this thread since it was armed.
  static std::size_t refused();

 private:
  std::size_t before_;
};

}  // namespace qor::testing
