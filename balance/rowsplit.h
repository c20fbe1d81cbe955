// Work over a picture's rows split among threads. Rows are handed out in blocks from a
// shared counter, so a slow core takes fewer; each thread keeps its own slot of results.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/cpus.h"

namespace balance_detail {

inline constexpr std::uint32_t blockRows = 16;
// Below this many bytes per thread a thread costs more than it saves.
inline constexpr std::uint64_t bytesPerThread = std::uint64_t{1} << 20;

inline unsigned threadCount(unsigned wanted, std::uint32_t rows, std::uint64_t bytes) {
  if (wanted == 0) wanted = platform::availableCpus();
  const std::uint64_t byBytes = std::max<std::uint64_t>(1, bytes / bytesPerThread);
  const std::uint64_t byRows = (std::uint64_t{rows} + blockRows - 1) / blockRows;
  return static_cast<unsigned>(
      std::max<std::uint64_t>(1, std::min({std::uint64_t{wanted}, byBytes, byRows})));
}

// Calls work(slot, firstRow, endRow) over all rows; slot is the calling thread's index below
// `threads`. A thread that cannot be started leaves its share to the others.
template <class Work>
void splitRows(std::uint32_t rows, unsigned threads, Work&& work) {
  std::atomic<std::uint32_t> next{0};
  auto run = [&](unsigned slot) {
    for (;;) {
      const std::uint32_t i0 = next.fetch_add(blockRows, std::memory_order_relaxed);
      if (i0 >= rows) return;
      work(slot, i0, std::min(rows, i0 + blockRows));
    }
  };
  std::vector<std::thread> pool;
  if (threads > 1) {
    try {
      pool.reserve(threads - 1);
      for (unsigned t = 1; t < threads; ++t) pool.emplace_back(run, t);
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
  }
  run(0);
  for (std::thread& t : pool) t.join();
}

}  // namespace balance_detail
