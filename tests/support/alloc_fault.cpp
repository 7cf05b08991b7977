// The global allocation functions of a test program that links this file, and the per-thread
// switch that makes them fail.

#include "tests/support/alloc_fault.h"

#include <cstdlib>
#include <new>

namespace {

// 0: nothing fails.
thread_local std::size_t t_fail_from = 0;
thread_local std::size_t t_refused = 0;

void* allocate(std::size_t n) {
  if (t_fail_from != 0 && n >= t_fail_from) {
    ++t_refused;
    throw std::bad_alloc();
  }
  for (;;) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace qor::testing {

FailAllocations::FailAllocations(std::size_t from_bytes) : before_(t_fail_from) {
  t_fail_from = from_bytes;
  t_refused = 0;
}

FailAllocations::~FailAllocations() { t_fail_from = before_; }

std::size_t FailAllocations::refused() { return t_refused; }

}  // namespace qor::testing
