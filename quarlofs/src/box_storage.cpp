#include <new>
#include <vector>

#include "quarlofs/inode.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QFS_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QFS_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QFS_POISON(p, n) ((void)(p), (void)(n))
#define QFS_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace quarlofs::box_storage {

namespace {

// Enough for the blocks of a few requests in flight per thread (4 MiB).
constexpr std::size_t kKeepPerThread = 1024;

struct Cache {
  std::vector<void*> free;
  Cache() { free.reserve(kKeepPerThread); }
  ~Cache();
};

// Set once the thread's cache is gone; buffers freed later in the thread's
// exit go straight back to the heap.
thread_local bool cache_gone = false;
thread_local Cache cache;

Cache::~Cache() {
  cache_gone = true;
  for (void* p : free) {
    QFS_UNPOISON(p, BLOCK_SIZE);
    ::operator delete(p);
  }
}

}  // namespace

void* take_block_buffer() {
  if (!cache_gone && !cache.free.empty()) {
    void* p = cache.free.back();
    cache.free.pop_back();
    QFS_UNPOISON(p, BLOCK_SIZE);
    return p;
  }
  return ::operator new(BLOCK_SIZE);
}

void give_block_buffer(void* p) noexcept {
  if (p == nullptr) return;
  if (!cache_gone && cache.free.size() < kKeepPerThread) {
    // Poisoned while cached: a use after release still shows under ASan.
    QFS_POISON(p, BLOCK_SIZE);
    cache.free.push_back(p);
    return;
  }
  ::operator delete(p);
}

}  // namespace quarlofs::box_storage
