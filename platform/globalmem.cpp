#include "globalmem.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__unix__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace platform {
namespace {

struct group_t;

// The handle is the address of a block's header; its bytes lie elsewhere.
struct block_t {
  std::size_t size;
  std::atomic<std::int32_t> locks;
  group_t* group;  // null: the bytes follow the header in one allocation of their own
  unsigned char* data;
};
constexpr std::size_t headerBytes = (sizeof(block_t) + 15) / 16 * 16;

// Blocks allocated together in one anonymous mapping, unmapped when the last is freed.
struct group_t {
  std::atomic<std::size_t> live;
  void* base;
  std::size_t length;
  block_t* headers;
};
// Below this a group is no cheaper than single blocks.
constexpr std::size_t groupMinBytes = std::size_t{1} << 20;

// Under AddressSanitizer every row is an allocation of its own: a write past a row's end is
// then caught, where in a shared mapping it would land unseen in the next row.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool groupRows = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool groupRows = false;
#else
constexpr bool groupRows = true;
#endif
#else
constexpr bool groupRows = true;
#endif

std::atomic<std::int64_t> liveBlocks{0};
std::atomic<std::int64_t> liveLocks{0};
std::atomic<std::int64_t> failCountdown{0};

block_t* blockOf(HGLOBAL h) noexcept {
  return reinterpret_cast<block_t*>(h);
}

bool injectedFailure() noexcept {
  std::int64_t n = failCountdown.load(std::memory_order_relaxed);
  while (n > 0) {
    if (failCountdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
  }
  return false;
}

#if defined(__unix__)
// Fresh anonymous pages are zero, and nothing touches them here: the caller's first writes
// fault them in, on whichever threads do the writing.
bool allocGroup(std::size_t bytes, std::size_t count, HGLOBAL* out) noexcept {
  const std::size_t stride = (bytes + 15) / 16 * 16;
  if (count != 0 && stride > SIZE_MAX / count) return false;
  const std::size_t length = stride * count;
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
  madvise(base, length, MADV_HUGEPAGE);
#endif
  auto* headers = static_cast<block_t*>(std::calloc(count, sizeof(block_t)));
  auto* group = new (std::nothrow) group_t{{count}, base, length, headers};
  if (headers == nullptr || group == nullptr) {
    std::free(headers);
    delete group;
    munmap(base, length);
    return false;
  }
  auto* data = static_cast<unsigned char*>(base);
  for (std::size_t k = 0; k < count; ++k) {
    out[k] =
        reinterpret_cast<HGLOBAL>(new (&headers[k]) block_t{bytes, {0}, group, data + k * stride});
  }
  liveBlocks.fetch_add(static_cast<std::int64_t>(count), std::memory_order_relaxed);
  return true;
}
#endif

}  // namespace

HGLOBAL GlobalAlloc(unsigned flags, std::size_t bytes) noexcept {
  if (injectedFailure() || bytes > SIZE_MAX - headerBytes) return 0;
  void* raw = (flags & GMEM_ZEROINIT) ? std::calloc(1, headerBytes + bytes)
                                      : std::malloc(headerBytes + bytes);
  if (raw == nullptr) return 0;
  auto* b = new (raw) block_t{bytes, {0}, nullptr, static_cast<unsigned char*>(raw) + headerBytes};
  liveBlocks.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<HGLOBAL>(b);
}

bool GlobalAllocRows(unsigned flags, std::size_t bytes, std::size_t count, HGLOBAL* out) noexcept {
#if defined(__unix__)
  if (groupRows && count > 1 && bytes != 0 && bytes <= SIZE_MAX / count &&
      bytes * count >= groupMinBytes) {
    for (std::size_t k = 0; k < count; ++k) {
      if (injectedFailure()) return false;
    }
    return allocGroup(bytes, count, out);
  }
#endif
  for (std::size_t made = 0; made < count; ++made) {
    out[made] = GlobalAlloc(flags, bytes);
    if (out[made] == 0) {
      for (std::size_t k = 0; k < made; ++k) GlobalFree(out[k]);
      return false;
    }
  }
  return true;
}

void* GlobalLock(HGLOBAL h) noexcept {
  if (h == 0) return nullptr;
  block_t* b = blockOf(h);
  b->locks.fetch_add(1, std::memory_order_relaxed);
  liveLocks.fetch_add(1, std::memory_order_relaxed);
  return b->data;
}

bool GlobalUnlock(HGLOBAL h) noexcept {
  if (h == 0) return false;
  block_t* b = blockOf(h);
  std::int32_t n = b->locks.load(std::memory_order_relaxed);
  do {
    if (n <= 0) return false;
  } while (!b->locks.compare_exchange_weak(n, n - 1, std::memory_order_relaxed));
  liveLocks.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

HGLOBAL GlobalFree(HGLOBAL h) noexcept {
  if (h == 0) return 0;
  block_t* b = blockOf(h);
  // A block freed while locked leaves its locks behind as outstanding: tests see them.
  group_t* group = b->group;
  b->~block_t();
  liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  if (group == nullptr) {
    std::free(b);
    return 0;
  }
#if defined(__unix__)
  if (group->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    munmap(group->base, group->length);
    std::free(group->headers);
    delete group;
  }
#endif
  return 0;
}

std::size_t GlobalSize(HGLOBAL h) noexcept {
  return h == 0 ? 0 : blockOf(h)->size;
}

void GlobalPrefault(const HGLOBAL* blocks, std::size_t count) noexcept {
#if defined(__unix__) && defined(MADV_POPULATE_WRITE)
  // Runs of consecutive blocks of one mapping are faulted in with one call each. Only a
  // mapping of our own: the page-aligned range may reach past a block into its neighbours,
  // which populating leaves unchanged.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::uintptr_t from = 0, to = 0;
  const group_t* in = nullptr;
  const auto flushRun = [&] {
    if (in == nullptr || to <= from) return;
    const auto base = reinterpret_cast<std::uintptr_t>(in->base);
    const std::uintptr_t lo = std::max(from & ~(page - 1), base);
    const std::uintptr_t hi = std::min((to + page - 1) & ~(page - 1), base + in->length);
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
  };
  for (std::size_t k = 0; k < count; ++k) {
    if (blocks[k] == 0) continue;
    const block_t* b = blockOf(blocks[k]);
    const auto lo = reinterpret_cast<std::uintptr_t>(b->data);
    const std::uintptr_t hi = lo + b->size;
    if (b->group != nullptr && b->group == in && lo >= to && lo - to < 16) {
      to = hi;
      continue;
    }
    flushRun();
    in = b->group;
    from = lo;
    to = hi;
  }
  flushRun();
#else
  (void)blocks;
  (void)count;
#endif
}

namespace memtest {
counts_t outstanding() noexcept {
  return {liveBlocks.load(std::memory_order_relaxed), liveLocks.load(std::memory_order_relaxed)};
}
void failAllocation(std::int64_t n) noexcept {
  failCountdown.store(n < 0 ? 0 : n, std::memory_order_relaxed);
}
}  // namespace memtest

}  // namespace platform
