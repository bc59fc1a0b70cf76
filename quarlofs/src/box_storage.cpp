// The 4096-byte block buffers: each thread keeps a small cache and trades batches
// with a shared pool, since a block is mostly freed on another thread than the one
// that took it. Cached buffers are poisoned under ASan.

#include <algorithm>
#include <mutex>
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

// Blocks mostly die on another thread than the one that made them (a FUSE
// thread builds a write's blocks, a RAID thread or a block client frees them
// once every server has been sent the write; a block client decodes the blocks
// a read answers). Each thread keeps a small cache and trades whole batches with a
// shared pool, so buffers flow back to the threads that take them instead of
// piling up where they are freed while the takers grow the heap.
// Bounded by bytes, as every thread that frees blocks (a block client per RAID
// thread and server) keeps its own cache: 64 KiB per thread, 4 MiB shared.
constexpr std::size_t kBatch = 8;
constexpr std::size_t kKeepPerThread = 2 * kBatch;
// More go back to the heap.
constexpr std::size_t kKeepShared = (std::size_t{4} << 20) / BLOCK_SIZE;

struct SharedPool {
  std::mutex mu;
  std::vector<void*> free;
  SharedPool() { free.reserve(kKeepShared); }
};

SharedPool& shared_pool() {
  // Never destroyed: threads may hand buffers back during process exit.
  static SharedPool* pool = new SharedPool;
  return *pool;
}

struct Cache {
  std::vector<void*> free;
  Cache() { free.reserve(kKeepPerThread); }
  ~Cache();
};

// Set once the thread's cache is gone; buffers freed later in the thread's
// exit go straight back to the heap.
thread_local bool cache_gone = false;
thread_local Cache cache;

void release(void* p) {
  QFS_UNPOISON(p, BLOCK_SIZE);
  ::operator delete(p);
}

// Moves the newest `n` buffers of the thread's cache to the shared pool.
void spill(std::size_t n) {
  SharedPool& pool = shared_pool();
  std::lock_guard lk(pool.mu);
  for (std::size_t i = 0; i < n && !cache.free.empty(); ++i) {
    void* p = cache.free.back();
    cache.free.pop_back();
    if (pool.free.size() < kKeepShared)
      pool.free.push_back(p);  // stays poisoned
    else
      release(p);
  }
}

Cache::~Cache() {
  cache_gone = true;
  SharedPool& pool = shared_pool();
  std::lock_guard lk(pool.mu);
  for (void* p : free) {
    if (pool.free.size() < kKeepShared)
      pool.free.push_back(p);
    else
      release(p);
  }
  free.clear();
}

}  // namespace

void* take_block_buffer() {
  if (!cache_gone) {
    if (cache.free.empty()) {
      SharedPool& pool = shared_pool();
      std::lock_guard lk(pool.mu);
      std::size_t n = std::min(kBatch, pool.free.size());
      cache.free.insert(cache.free.end(), pool.free.end() - static_cast<std::ptrdiff_t>(n),
                        pool.free.end());
      pool.free.resize(pool.free.size() - n);
    }
    if (!cache.free.empty()) {
      void* p = cache.free.back();
      cache.free.pop_back();
      QFS_UNPOISON(p, BLOCK_SIZE);
      return p;
    }
  }
  return ::operator new(BLOCK_SIZE);
}

void release_pooled_block_buffers() noexcept {
  SharedPool& pool = shared_pool();
  std::lock_guard lk(pool.mu);
  for (void* p : pool.free) release(p);
  pool.free.clear();
}

void release_thread_block_buffers() noexcept {
  if (cache_gone) return;
  for (void* p : cache.free) release(p);
  cache.free.clear();
}

void give_block_buffer(void* p) noexcept {
  if (p == nullptr) return;
  if (cache_gone) return ::operator delete(p);
  // Poisoned while cached: a use after release still shows under ASan.
  QFS_POISON(p, BLOCK_SIZE);
  if (cache.free.size() >= kKeepPerThread) spill(kBatch);
  cache.free.push_back(p);
}

}  // namespace quarlofs::box_storage
