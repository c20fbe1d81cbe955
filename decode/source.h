// Where a decoder's bytes come from: a regular file opened without blocking, or bytes in
// memory. Reads report a failing read apart from the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "decode/decode.h"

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

// A failed system call on a file, in the words of the fault vocabulary (systemText).
using ::systemProblem;

}  // namespace decode
