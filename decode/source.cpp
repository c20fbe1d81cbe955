/*
 * Supplies decoders with bytes from an open file or a memory buffer, and lets threads read a long
 * stretch in blocks before it is needed. Each source keeps its own position, so a second source
 * from another() can read elsewhere in the same data. For reading ahead, start() sets up buffers
 * and sources before it launches the threads; each then runs serve(), filling a ring of slots that
 * the taker empties in block order. Slots and counters are shared under one mutex, while the reads
 * themselves run outside it.
 */
#include "decode/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace decode {

namespace {

// Owns the descriptor and closes it on destruction. The position lives in Pos, not in the kernel's
// file offset, which duplicated descriptors share.
class fileSource_t final : public source_t {
 public:
  fileSource_t(int fd, std::uint64_t size, readWatch_t* watch = nullptr) : Fd(fd), Watch(watch) {
    Size = size;
  }
  fileSource_t(const fileSource_t&) = delete;
  fileSource_t& operator=(const fileSource_t&) = delete;
  ~fileSource_t() override { ::close(Fd); }

  std::size_t read(void* buf, std::size_t n) override {
    // A failure is sticky: Problem is not cleared here, not even by a seek.
    if (failed()) return 0;
    auto* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(Fd, p + got, n - got, static_cast<off_t>(Pos + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        Problem = systemProblem(fault_t::readFailed_e, errno);
        break;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    // Runs before Pos moves, so the watch gets the offset where these bytes began. Bytes read
    // before a failure are reported and returned too.
    if (Watch && got) Watch->seen(Pos, reinterpret_cast<const std::uint8_t*>(p), got);
    Pos += got;
    return got;
  }
  void seek(std::uint64_t pos) override { Pos = pos; }
  std::uint64_t tell() const override { return Pos; }
  int descriptor() const override { return Fd; }
  std::unique_ptr<source_t> another() const override {
    // The duplicate gives the new source a descriptor of its own to close, so either source may be
    // destroyed first.
    const int fd = ::fcntl(Fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    try {
      return std::make_unique<fileSource_t>(fd, Size);
    } catch (...) {
      ::close(fd);
      return nullptr;
    }
  }

 private:
  int Fd;
  readWatch_t* Watch;
  std::uint64_t Pos = 0;
};

// Borrows the bytes without copying them, so the caller's buffer must outlive this source and
// those made by another().
class memorySource_t final : public source_t {
 public:
  memorySource_t(const std::uint8_t* data, std::size_t size) : Data(data) { Size = size; }
  std::size_t read(void* buf, std::size_t n) override {
    // Without the comparison, a position beyond the end would wrap the unsigned subtraction to a
    // huge count.
    const std::uint64_t left = Pos < Size ? Size - Pos : 0;
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
    if (k) std::memcpy(buf, Data + Pos, k);
    Pos += k;
    return k;
  }
  void seek(std::uint64_t pos) override { Pos = pos; }
  std::uint64_t tell() const override { return Pos; }
  std::unique_ptr<source_t> another() const override {
    return std::make_unique<memorySource_t>(Data, static_cast<std::size_t>(Size));
  }

 private:
  const std::uint8_t* Data;
  std::uint64_t Pos = 0;
};

}  // namespace

std::unique_ptr<source_t> openFile(const std::string& path, problem_t& why, readWatch_t* watch) {
  why = {};
  if (path.empty()) {
    why = systemProblem(fault_t::cannotOpen_e, ENOENT);
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = systemProblem(fault_t::cannotOpen_e, errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = systemProblem(fault_t::readFailed_e, errno);
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    why.fault = fault_t::notRegular_e;
    why.text = notRegularText(S_ISDIR(st.st_mode));
    ::close(fd);
    return nullptr;
  }
  // F_SETFL replaces the status flags, so the current ones are read first and only O_NONBLOCK is
  // dropped.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    why = systemProblem(fault_t::readFailed_e, errno);
    ::close(fd);
    return nullptr;
  }
  try {
    auto src = std::make_unique<fileSource_t>(fd, static_cast<std::uint64_t>(st.st_size), watch);
    if (watch) watch->opened(fd);
    return src;
  } catch (...) {
    ::close(fd);
    why.fault = fault_t::noMemory_e;
    why.text = "out of memory";
    return nullptr;
  }
}

std::unique_ptr<source_t> descriptorSource(int fd, std::uint64_t size, problem_t& why) {
  why = {};
  try {
    return std::make_unique<fileSource_t>(fd, size);
  } catch (...) {
    ::close(fd);
    why.fault = fault_t::noMemory_e;
    why.text = "out of memory";
    return nullptr;
  }
}

std::unique_ptr<source_t> memorySource(const std::uint8_t* data, std::size_t size) {
  return std::make_unique<memorySource_t>(data, size);
}

bool readAhead_t::start(const source_t& src, std::uint64_t offset, std::uint64_t total,
                        std::uint64_t blockLen) {
  pool::share_t cores = pool::claim(aheadReaders);
  const unsigned readers = cores.count();
  if (readers == 0) return false;
  Offset = offset;
  Total = total;
  BlockLen = blockLen;
  // Rounds up so that a short tail gets its own block: 10 bytes in blocks of 4 give (10 + 3) / 4 =
  // 3 blocks, the last of 2 bytes.
  Blocks = (total + blockLen - 1) / blockLen;
  try {
    for (slot_t& s : Slots) s.data.reset(new std::uint8_t[blockLen]);
    for (unsigned t = 0; t < readers; ++t) {
      auto r = src.another();
      if (!r) return false;
      Sources.push_back(std::move(r));
    }
  } catch (const std::bad_alloc&) {
    stop();
    return false;
  }
  if (Readers.on(
          std::move(cores), [this](unsigned t) { serve(*Sources[t]); }, 0) == 0) {
    stop();
    return false;
  }
  return true;
}

void readAhead_t::serve(source_t& src) {
  for (;;) {
    std::unique_lock lock(M);
    if (Stop || Next >= Blocks) return;
    // Taken under the lock, so no two readers get the same block.
    const std::uint64_t b = Next++;
    // With 4 slots and Released at 2, blocks 2 to 5 may be filled; block 6 shares slot 2 with
    // block 2 and waits for its release.
    Free.wait(lock, [&] { return Stop || b < Released + aheadSlots; });
    if (Stop) return;
    slot_t& s = Slots[b % aheadSlots];
    lock.unlock();
    const std::uint64_t at = b * BlockLen;
    src.seek(Offset + at);
    const std::uint64_t got =
        src.read(s.data.get(), static_cast<std::size_t>(std::min(BlockLen, Total - at)));
    lock.lock();
    s.got = got;
    if (src.failed()) s.problem = src.problem();
    // This is what take() waits for, so it is set under the same lock as the count and problem it
    // announces.
    s.block = b;
    lock.unlock();
    Ready.notify_one();
    // A failing read ends this reader; the block that failed ends the taking.
    if (src.failed()) return;
  }
}

}  // namespace decode
