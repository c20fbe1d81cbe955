// The helper's malloc and its kin over glibc's own (__libc_*), counting the usable size of
// every block (see heap.h). Linked only into the helper.
#include "decode/helper/heap.h"

#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
// These names reach glibc's allocator directly; calling malloc from the wrappers below would come
// back to the wrappers themselves.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace decode::helper {

namespace {

// Until the page is mapped (the loader's and the libraries' own start), counts of our own.
remote::control_t early;
// Initialised with a constant address, so it is valid even for allocations made before any
// constructor runs.
remote::control_t* page = &early;

// Whether n more bytes may be taken; a refusal is marked.
bool admit(std::size_t n) {
  const std::uint64_t limit = page->limit.load(std::memory_order_relaxed);
  // With a limit of 1000 and 900 in use, 100 more pass and 101 are refused.
  if (limit == 0 || page->inUse.load(std::memory_order_relaxed) + n <= limit) return true;
  page->refused.store(1, std::memory_order_relaxed);
  return false;
}

// A null from glibc is marked like a refusal by the limit. Otherwise the usable size is counted,
// which may exceed the size asked for; free subtracts the same measure.
void* added(void* p) {
  if (p == nullptr) {
    page->refused.store(1, std::memory_order_relaxed);
    return nullptr;
  }
  const std::size_t got = malloc_usable_size(p);
  const std::uint64_t now = page->inUse.fetch_add(got, std::memory_order_relaxed) + got;
  std::uint64_t old = page->peak.load(std::memory_order_relaxed);
  // A failed exchange reloads old, so the loop ends once this or another thread has recorded a
  // peak at least as high.
  while (now > old && !page->peak.compare_exchange_weak(old, now, std::memory_order_relaxed)) {
  }
  return p;
}

void* refused() {
  errno = ENOMEM;
  return nullptr;
}

}  // namespace

bool heapCounted() {
  return true;
}

// The counts so far move along, since blocks counted in early may be freed later and would
// otherwise take inUse below zero.
void heapOnPage(remote::control_t* to) {
  to->inUse.store(page->inUse.load());
  to->peak.store(page->peak.load());
  to->limit.store(0);
  to->refused.store(0);
  page = to;
}

std::uint64_t heapInUse() {
  return page->inUse.load(std::memory_order_relaxed);
}

void heapLimit(std::uint64_t bytes) {
  page->limit.store(bytes);
}

void heapNew() {
  page->refused.store(0);
  // The peak restarts from what is still held, not from zero.
  page->peak.store(page->inUse.load());
}

}  // namespace decode::helper

using decode::helper::added;
using decode::helper::admit;
using decode::helper::refused;

extern "C" {
void* malloc(std::size_t n) noexcept {
  if (!admit(n)) return refused();
  return added(__libc_malloc(n));
}
void* calloc(std::size_t k, std::size_t n) noexcept {
  // Checked by division, because a wrapped product would look small to admit.
  if (n != 0 && k > SIZE_MAX / n) return refused();
  if (!admit(k * n)) return refused();
  return added(__libc_calloc(k, n));
}
void* realloc(void* q, std::size_t n) noexcept {
  // Read before the call, which may free q.
  const std::size_t was = q ? malloc_usable_size(q) : 0;
  // Only growth is weighed: from 104 usable bytes to 200 asks for 96.
  if (n > was && !admit(n - was)) return refused();
  void* p = __libc_realloc(q, n);
  // Null for a size of 0 means q was freed, not a failure. On failure q stays allocated and
  // counted.
  if (p == nullptr && n != 0) {
    decode::helper::added(nullptr);
    return nullptr;
  }
  decode::helper::page->inUse.fetch_sub(was, std::memory_order_relaxed);
  return p ? added(p) : nullptr;
}
void* reallocarray(void* q, std::size_t k, std::size_t n) noexcept {
  if (n != 0 && k > SIZE_MAX / n) return refused();
  return realloc(q, k * n);
}
void free(void* p) noexcept {
  if (p == nullptr) return;
  // The size must be read while the block still exists.
  decode::helper::page->inUse.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  __libc_free(p);
}
void* memalign(std::size_t a, std::size_t n) noexcept {
  if (!admit(n)) return refused();
  return added(__libc_memalign(a, n));
}
void* aligned_alloc(std::size_t a, std::size_t n) noexcept {
  return memalign(a, n);
}
int posix_memalign(void** out, std::size_t a, std::size_t n) noexcept {
  // Counted once, inside memalign.
  void* p = memalign(a, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t n) noexcept {
  return memalign(4096, n);
}
void* pvalloc(std::size_t n) noexcept {
  // Rounds up to whole pages: 5000 becomes 8192.
  return memalign(4096, (n + 4095) & ~std::size_t{4095});
}
}
