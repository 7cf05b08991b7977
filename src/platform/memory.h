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
// A daemon that runs for months must come back to its size after each burst of work. Its
// threads are many and short-lived (a writer thread per subscriber, per session client, per
// connection's task), and each burst leaves its freed blocks in whichever arena those threads
// used. The C library's allocator keeps such memory for good (a trim gives back only the top of
// each arena); the build therefore links jemalloc into every program outside the sanitizer
// builds, set up here to give freed memory back by a background thread within about a second,
// whichever thread allocated or freed it. Nothing needs calling at start-up. A thread that only
// waits on one client or one terminal gives up its cache of freed blocks when it starts.
//
//   platform::thread_keeps_no_cache();          // first thing on such a thread
//   platform::allocator_returns_memory();       // whether that allocator serves this process
//   auto buf = platform::MappedBytes::make(n);  // a block whose pages go back when it goes
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"

namespace qor::platform {

// Has the kernel back every whole page inside [`data`, `data` + `size`) now, writable. The
// contents do not change; the partial pages at either end are left to fault as usual. Does
// nothing where the kernel cannot (Linux before 5.14) or when no whole page is inside.
void populate_for_write(void* data, size_t size);

// `n` zero bytes in fresh memory, its whole pages backed in one call before the zeroing.
std::vector<uint8_t> populated_bytes(size_t n);

// The size from which a buffer is worth a mapping of its own (MappedBytes): a frame body near the
// 16 MiB limit, whose pages then go back the moment it goes, without waiting for the allocator.
inline constexpr size_t LARGE_BLOCK = 4 * 1024 * 1024;

// How long freed memory may stay resident before the allocator's background thread gives it
// back: long enough that a stream of frames or chunks reuses the same pages instead of faulting
// fresh ones in each time, short enough that an idle daemon is back to its size within seconds.
inline constexpr unsigned FREED_KEPT_MS = 1000;

// Gives up the calling thread's cache of freed blocks, for the first thing a thread does that
// spends its life waiting on one client, one terminal or one child: a session's output reader,
// a client's writer, a connection's reader, an exit watcher. A daemon keeps hundreds of them at
// rest, and a cache is trimmed only when its own thread allocates, so each would otherwise hold
// its slots and whatever it last freed for as long as it waits. Such a thread's blocks come from
// and go back to the shared arena at once instead. The runtime's workers, which allocate all the
// time, keep theirs. Does nothing where the allocator has no such switch.
void thread_keeps_no_cache();

// Whether the calling thread keeps a cache of freed blocks of its own: nothing where the
// allocator cannot say.
std::optional<bool> thread_cache_enabled();

// True when the allocator set up above serves this process, so that freed memory goes back to
// the system on its own; false in the sanitizer builds, whose allocators keep freed memory in
// quarantine, and wherever the build uses the C library's allocator.
bool allocator_returns_memory();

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
