// Memory made ready before it is written: backing a buffer's pages in one call rather than one
// page fault per page as they are first touched. On some machines (a virtual machine above all)
// each fault costs more than writing the page, so a buffer of fresh memory that is about to be
// filled is cheaper to populate first.
//
//   Bytes b = platform::populated_bytes(n);  // the pages all at once, then zeroed
//   platform::populate_for_write(p, size);   // the same for memory the caller has
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor::platform {

// Has the kernel back every whole page inside [`data`, `data` + `size`) now, writable. The
// contents do not change; the partial pages at either end are left to fault as usual. Does
// nothing where the kernel cannot (Linux before 5.14) or when no whole page is inside.
void populate_for_write(void* data, size_t size);

// `n` zero bytes in fresh memory, its whole pages backed in one call before the zeroing.
std::vector<uint8_t> populated_bytes(size_t n);

}  // namespace qor::platform
