// Movable memory blocks reached through handles: a block's bytes are addressable only
// between GlobalLock and the matching GlobalUnlock. Thread-safe; no GUI toolkit needed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Opaque handle of a block; 0 is no block.
using HGLOBAL = std::uintptr_t;

inline constexpr unsigned GMEM_MOVEABLE = 0x02;
inline constexpr unsigned GMEM_ZEROINIT = 0x40;
inline constexpr unsigned GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// A new block of `bytes` bytes (all zero with GMEM_ZEROINIT); 0 when memory ran out.
HGLOBAL GlobalAlloc(unsigned flags, std::size_t bytes) noexcept;
// `count` blocks of `bytes` bytes at once, into out[0..count); each is freed on its own with
// GlobalFree. Large groups share one mapping whose pages are only touched when used. False,
// with nothing allocated, when memory ran out. Each block counts as one allocation.
bool GlobalAllocRows(unsigned flags, std::size_t bytes, std::size_t count, HGLOBAL* out) noexcept;
// The block's first byte; null for handle 0.
void* GlobalLock(HGLOBAL h) noexcept;
// False when the block was not locked.
bool GlobalUnlock(HGLOBAL h) noexcept;
// Releases the block; returns 0 on success, the handle when it could not be freed.
HGLOBAL GlobalFree(HGLOBAL h) noexcept;
std::size_t GlobalSize(HGLOBAL h) noexcept;
// Faults in the memory of blocks[0..count) ahead of its first writes, leaving every byte as it
// is, so that other threads may write those blocks meanwhile. Only a hint: it may do nothing.
void GlobalPrefault(const HGLOBAL* blocks, std::size_t count) noexcept;

// What tests need to see: blocks and locks outstanding, and allocations made to fail.
namespace memtest {
struct counts_t {
  std::int64_t blocks;  // allocated and not yet freed
  std::int64_t locks;   // locks not yet matched by an unlock
};
counts_t outstanding() noexcept;
// The n-th allocation from now fails (1: the next one); 0 turns failing off.
void failAllocation(std::int64_t n) noexcept;
}  // namespace memtest

}  // namespace platform
