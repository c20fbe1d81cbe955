// Where a decoder's bytes come from: a regular file opened without blocking, or bytes in
// memory. Reads report a failing read apart from the end of the file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "pool/pool.h"

namespace decode {

class source_t {
 public:
  virtual ~source_t() = default;
  // Reads up to n bytes at the current position and moves past them. Fewer than n only at
  // the end of the data or on failure; after a failure failed() is true and problem() says
  // why, and every later read returns 0.
  virtual std::size_t read(void* buf, std::size_t n) = 0;
  // Moves to pos (may lie beyond the end: reads there return 0).
  virtual void seek(std::uint64_t pos) = 0;
  virtual std::uint64_t tell() const = 0;
  // A second reader of the same bytes with a position of its own, to read parts of them on
  // other threads; null where there is none.
  virtual std::unique_ptr<source_t> another() const { return nullptr; }
  // The open file read, to hand to another process; -1 for bytes in memory.
  virtual int descriptor() const { return -1; }
  // The size when opened. A file that shrinks later shows as an early end of data.
  std::uint64_t size() const { return Size; }
  bool failed() const { return Problem.fault != fault_t::none_e; }
  const problem_t& problem() const { return Problem; }

 protected:
  std::uint64_t Size = 0;
  problem_t Problem;
};

// Opens path for reading: O_NONBLOCK so that a FIFO cannot block the open, then fstat on the
// descriptor (not the path) so that only a regular file is read, then blocking reads.
// watch (if any) sees the reads of this source, not those of its another().
std::unique_ptr<source_t> openFile(const std::string& path, problem_t& why,
                                   readWatch_t* watch = nullptr);
std::unique_ptr<source_t> memorySource(const std::uint8_t* data, std::size_t size);
// Reads a descriptor handed over open, of the size it had when opened (the helper's file);
// takes it, closed on failure too.
std::unique_ptr<source_t> descriptorSource(int fd, std::uint64_t size, problem_t& why);

// Threads reading ahead, and the blocks in flight: one being read by each, one the sink has,
// one ready.
inline constexpr unsigned aheadReaders = 2;
inline constexpr unsigned aheadSlots = aheadReaders + 2;

// A source's bytes read ahead on other threads, for any decoder that reads a long stretch in
// order: blocks, each read by a reader of its own, into a ring of slots, and taken in order.
// A reader waits while its block's slot still holds one not released.
class readAhead_t {
 public:
  readAhead_t() = default;
  readAhead_t(const readAhead_t&) = delete;
  readAhead_t& operator=(const readAhead_t&) = delete;
  ~readAhead_t() { stop(); }

  // Reads `total` bytes from `offset` in blocks of blockLen. False when the readers or their
  // buffers cannot be had: then nothing runs and the caller reads alone.
  bool start(const source_t& src, std::uint64_t offset, std::uint64_t total,
             std::uint64_t blockLen);
  bool running() const { return Readers.started() > 0; }

  struct block_t {
    std::uint8_t* data;
    std::uint64_t got;         // fewer than the block's length at the end of the data
    const problem_t* problem;  // a failing read, or null
  };
  // Block b, the one after the last released; waits until it is read.
  block_t take(std::uint64_t b) {
    slot_t& s = Slots[b % aheadSlots];
    std::unique_lock lock(M);
    Ready.wait(lock, [&] { return s.block == b; });
    return {s.data.get(), s.got, s.problem ? &*s.problem : nullptr};
  }
  // Block b is done with: its slot can take a later one.
  void release(std::uint64_t b) {
    {
      std::lock_guard lock(M);
      Released = b + 1;
    }
    Free.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(M);
      Stop = true;
    }
    Free.notify_all();
    Readers.join();
  }

 private:
  struct slot_t {
    std::unique_ptr<std::uint8_t[]> data;
    std::uint64_t block = UINT64_MAX;  // the block it holds once read
    std::uint64_t got = 0;
    std::optional<problem_t> problem;
  };

  void serve(source_t& src);

  std::mutex M;
  std::condition_variable Ready, Free;
  slot_t Slots[aheadSlots];
  std::vector<std::unique_ptr<source_t>> Sources;
  pool::crew_t Readers;
  std::uint64_t Offset = 0, Total = 0, BlockLen = 0, Blocks = 0;
  std::uint64_t Next = 0, Released = 0;
  bool Stop = false;
};

// A failed system call on a file, in the words of the fault vocabulary (systemText).
using ::systemProblem;

}  // namespace decode
