#include "globalmem.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace platform {
namespace {

// A block is a header followed by its bytes; the handle is the header's address.
struct block_t {
  std::size_t size;
  std::atomic<std::int32_t> locks;
};
constexpr std::size_t headerBytes = (sizeof(block_t) + 15) / 16 * 16;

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

}  // namespace

HGLOBAL GlobalAlloc(unsigned flags, std::size_t bytes) noexcept {
  if (injectedFailure() || bytes > SIZE_MAX - headerBytes) return 0;
  void* raw = (flags & GMEM_ZEROINIT) ? std::calloc(1, headerBytes + bytes)
                                      : std::malloc(headerBytes + bytes);
  if (raw == nullptr) return 0;
  auto* b = new (raw) block_t{bytes, {0}};
  liveBlocks.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<HGLOBAL>(b);
}

void* GlobalLock(HGLOBAL h) noexcept {
  if (h == 0) return nullptr;
  blockOf(h)->locks.fetch_add(1, std::memory_order_relaxed);
  liveLocks.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<unsigned char*>(h) + headerBytes;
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
  b->~block_t();
  std::free(b);
  liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  return 0;
}

std::size_t GlobalSize(HGLOBAL h) noexcept {
  return h == 0 ? 0 : blockOf(h)->size;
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
