// Populating fresh memory with madvise(MADV_POPULATE_WRITE).

#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qor::platform {

void populate_for_write(void* data, size_t size) {
#ifdef MADV_POPULATE_WRITE
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (data == nullptr || end <= start) return;
  // Only ever a speed-up: on failure (an old kernel, no memory to spare right now) the pages
  // fault in one at a time when they are written, as they would have anyway.
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

std::vector<uint8_t> populated_bytes(size_t n) {
  std::vector<uint8_t> b;
  b.reserve(n);
  populate_for_write(b.data(), b.capacity());
  b.resize(n);
  return b;
}

}  // namespace qor::platform
