// Work over a picture's rows split among threads. Rows are handed out in blocks from a
// shared counter, so a slow core takes fewer; each thread keeps its own slot of results.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "pool/pool.h"

namespace balance_detail {

inline constexpr std::uint32_t blockRows = 16;
// Below this many bytes per thread a thread costs more than it saves.
inline constexpr std::uint64_t bytesPerThread = std::uint64_t{1} << 20;

inline unsigned threadCount(unsigned wanted, std::uint32_t rows, std::uint64_t bytes) {
  if (wanted == 0) wanted = pool::cpus();
  const std::uint64_t byBytes = std::max<std::uint64_t>(1, bytes / bytesPerThread);
  const std::uint64_t byRows = (std::uint64_t{rows} + blockRows - 1) / blockRows;
  return static_cast<unsigned>(
      std::max<std::uint64_t>(1, std::min({std::uint64_t{wanted}, byBytes, byRows})));
}

// Calls work(slot, firstRow, endRow) over all rows; slot is the calling thread's index below
// `threads`. The threads beside the caller take idle cores of the pool: one that cannot be
// had leaves its share to the others.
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
  pool::crew_t crew;
  if (threads > 1) crew.beside(threads - 1, run);
  run(0);
  crew.join();
}

}  // namespace balance_detail
