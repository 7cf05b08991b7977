// Memory made ready before it is written, memory of its own mapping, and memory handed back to
// the system.
//
// Populating backs a buffer's pages in one call rather than one page fault per page as they are
// first touched. On some machines (a virtual machine above all) each fault costs more than
// writing the page, so a buffer of fresh memory that is about to be filled is cheaper to
// populate first.
//
//   Bytes b = platform::populated_bytes(n);  // the pages all at once, then zeroed
//   platform::populate_for_write(p, size);   // the same for memory the caller has
//
// A long-running process that now and then holds a very large block (a frame near the 16 MiB
// limit) must come back near its usual size afterwards. The C allocator does not do that on its
// own: it keeps freed blocks in the arena of the thread that used them, and after the first
// large block it raises the size from which blocks get a mapping of their own, so later large
// blocks stay in the arenas too.
//
//   platform::set_large_block_policy();         // once, at start-up
//   auto buf = platform::MappedBytes::make(n);  // a block whose pages go back when it goes
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/result.h"

namespace qor::platform {

// Has the kernel back every whole page inside [`data`, `data` + `size`) now, writable. The
// contents do not change; the partial pages at either end are left to fault as usual. Does
// nothing where the kernel cannot (Linux before 5.14) or when no whole page is inside.
void populate_for_write(void* data, size_t size);

// `n` zero bytes in fresh memory, its whole pages backed in one call before the zeroing.
std::vector<uint8_t> populated_bytes(size_t n);

// From this size up, every block the allocator hands out has a mapping of its own, which goes
// back to the system the moment the block is freed. Smaller blocks are reused from the arenas
// without a fresh mapping and its page faults each time: a stream of frames of a megabyte or two
// stays fast, and what such frames can leave behind in one arena is bounded by this size and by
// ARENA_TOP_KEPT.
inline constexpr size_t LARGE_BLOCK = 4 * 1024 * 1024;
// Free memory at the top of an arena beyond this size goes back to the system. As large as the
// largest block an arena holds, so that such a block freed and taken again, frame after frame,
// is not given back and faulted in again each time.
inline constexpr size_t ARENA_TOP_KEPT = LARGE_BLOCK;

// Fixes the allocator's policy for large blocks for the whole process: LARGE_BLOCK and
// ARENA_TOP_KEPT above, for good. The allocator's default raises its large-block size after the
// first large block is freed (up to 32 MiB), after which blocks of that size stay in the arenas
// of the threads that used them, and a burst of frames near 16 MiB leaves the process hundreds of
// megabytes larger, all of it free. Called at start-up, before the threads that serve clients
// are made; calling it again changes nothing.
void set_large_block_policy();

// `n` bytes of an anonymous mapping of their own, not zero-filled by the caller (the kernel hands
// out zero pages). A page takes memory only once it is written, and every page goes back to the
// system when the buffer is destroyed, whatever the allocator does with its own blocks.
class MappedBytes {
 public:
  // An error of kind Other ("out of memory: ...") when the mapping cannot be made.
  static Result<MappedBytes> make(size_t n);

  MappedBytes(MappedBytes&& other) noexcept;
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes();

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  MappedBytes(uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t* data_;
  size_t size_;
};

}  // namespace qor::platform
