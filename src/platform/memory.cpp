// Populating fresh memory with madvise(MADV_POPULATE_WRITE), anonymous mappings, and the
// set-up of the process's allocator (jemalloc, when the build links it).

#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#ifdef QOR_JEMALLOC
#include <jemalloc/jemalloc.h>

// Read by jemalloc before the first allocation. Freed pages go straight back to the system
// (MADV_DONTNEED: a lazily freed page would still count as resident until the kernel wants it)
// once they have been unused for FREED_KEPT_MS, by a background thread, so that an idle process
// gives them back too; one such thread is enough for a daemon of a few busy threads.
//
// One arena for the whole process: the daemon's threads are hundreds, nearly all of them waiting
// on one client or one terminal (see thread_keeps_no_cache), and by default jemalloc gives up to
// four arenas per CPU out to them, each then holding partly used pages of every size it served;
// at rest that costs more than all the threads' stacks. The few threads that allocate all the
// time and keep a cache (the runtime's workers) take their blocks from it, which the arena
// refills in batches, so that the one arena is seldom where they wait.
//
// Every thread's cache of freed blocks is one zeroed allocation of jemalloc's own, sized by the
// slots it keeps per size class. With the default slots it is a large block (28 KiB), which
// jemalloc zeroes by handing its pages back (MADV_DONTNEED) and faulting them in again: each new
// thread that keeps a cache then costs a madvise, whose TLB shoot-down stops every CPU running
// one of the daemon's threads, and a run of page faults. At most 56 slots for the small classes
// keeps that block below the large sizes, so it is zeroed in place; the classes that used to
// keep more were the smallest ones, whose refills from the arena are cheap.
extern "C" {
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0,"
    "narenas:1,tcache_nslots_small_max:56";
}
static_assert(qor::platform::FREED_KEPT_MS == 1000, "the dirty_decay_ms of malloc_conf");
#endif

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

Result<MappedBytes> MappedBytes::make(size_t n) {
  if (n == 0) return MappedBytes(nullptr, 0);
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    return io_error(ErrorKind::Other, std::string("out of memory: ") + std::strerror(errno));
  }
  return MappedBytes(static_cast<uint8_t*>(p), n);
}

MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  if (this != &other) {
    MappedBytes gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedBytes::~MappedBytes() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

void thread_keeps_no_cache() {
#ifdef QOR_JEMALLOC
  // Flushes what the cache holds and frees its slots; only ever a saving, so a refusal is moot.
  bool off = false;
  (void)::mallctl("thread.tcache.enabled", nullptr, nullptr, &off, sizeof(off));
#endif
}

std::optional<bool> thread_cache_enabled() {
#ifdef QOR_JEMALLOC
  bool on = false;
  size_t size = sizeof(on);
  if (::mallctl("thread.tcache.enabled", &on, &size, nullptr, 0) != 0) return std::nullopt;
  return on;
#else
  return std::nullopt;
#endif
}

bool allocator_returns_memory() {
#ifdef QOR_JEMALLOC
  bool on = false;
  size_t size = sizeof(on);
  return ::mallctl("background_thread", &on, &size, nullptr, 0) == 0 && on;
#else
  return false;
#endif
}

}  // namespace qor::platform
