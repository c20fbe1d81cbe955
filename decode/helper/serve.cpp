#include "decode/helper/serve.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "decode/formats.h"
#include "decode/helper/heap.h"
#include "decode/remote.h"
#include "pool/pool.h"

namespace decode::helper {

namespace {

using remote::msg_t;
using remote::wire_t;

constexpr int sock = remote::socketFd;

// The client is gone: nothing is left to do for it.
[[noreturn]] void gone() {
  ::_exit(0);
}

void send(const wire_t& w, int fd = -1) {
  if (!remote::sendWire(sock, w, fd)) gone();
}

// The client's next message, of one of the kinds a sink waits for (ack_e, answer_e).
wire_t receive(std::vector<std::uint8_t>& buf) {
  const long n = remote::receiveWire(sock, buf.data(), nullptr);
  if (n <= 0) gone();
  return wire_t(buf.data(), static_cast<std::size_t>(n));
}

// The shared memory the rows go through, kept from picture to picture (its pages then are
// the client's already) and replaced only by a larger one.
struct band_t {
  std::uint8_t* map = nullptr;
  std::size_t bytes = 0;
  // Holds at least `bytes`; the descriptor of a new band to hand over, else -1.
  bool reserve(std::size_t need, int& handOver) {
    handOver = -1;
    if (need <= bytes) return true;
    if (map) ::munmap(map, bytes);
    map = nullptr;
    bytes = 0;
    const int fd = ::memfd_create("vantoril-band", MFD_CLOEXEC);
    if (fd < 0) return false;
    void* m = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(need)) == 0)
      m = ::mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
      ::close(fd);
      return false;
    }
    map = static_cast<std::uint8_t*>(m);
    bytes = need;
    handOver = fd;
    return true;
  }
};

// Hands the rows through the band in two halves: one is filled while the client takes the
// other.
class bandSink_t final : public rowSink_t {
 public:
  bandSink_t(std::vector<std::uint8_t>& buf, band_t& band) : Buf(buf), Shared(band) {}
  bandSink_t(const bandSink_t&) = delete;
  bandSink_t& operator=(const bandSink_t&) = delete;

  bool begin(const header_t& h) override {
    RowBytes = static_cast<std::size_t>(packedRowBytes(h.width, h.format));
    const std::uint64_t rows = std::clamp<std::uint64_t>(
        remote::halfBandBytes / std::max<std::size_t>(RowBytes, 1), 1, std::max(h.height, 1u));
    HalfRows = static_cast<std::uint32_t>(rows);
    HalfBytes = static_cast<std::size_t>(rows) * RowBytes;
    int fd = -1;
    if (!Shared.reserve(2 * HalfBytes, fd)) return false;
    Band = Shared.map;
    wire_t w(msg_t::begin_e);
    w.put(h);
    w.put(HalfBytes);
    w.put(Shared.bytes);
    send(w, fd);
    if (fd >= 0) ::close(fd);
    return true;
  }
  bool row(std::uint32_t y, const std::uint8_t* pixels) override {
    if (N != 0 && (y != Y0 + N || N == HalfRows)) flush();
    if (N == 0) {
      ready();
      Y0 = y;
    }
    std::memcpy(half(Half) + std::size_t{N} * RowBytes, pixels, RowBytes);
    ++N;
    return true;
  }
  bool block(std::uint32_t y0, std::uint32_t n, const std::uint8_t* data, std::size_t stride,
             bool upward) override {
    flush();
    if (stride == 0) {
      ready();
      std::memcpy(half(Half), data, RowBytes);
      handOn(y0, n, 0, upward);
      return true;
    }
    for (std::uint32_t k = 0; k < n;) {
      const std::uint32_t m = std::min(n - k, HalfRows);
      ready();
      if (stride == RowBytes)  // rows one after another: one copy
        std::memcpy(half(Half), data + std::size_t{k} * stride, std::size_t{m} * RowBytes);
      else
        for (std::uint32_t i = 0; i < m; ++i)
          std::memcpy(half(Half) + std::size_t{i} * RowBytes, data + (std::size_t{k} + i) * stride,
                      RowBytes);
      handOn(upward ? y0 - k : y0 + k, m, RowBytes, upward);
      k += m;
    }
    return true;
  }
  bool reading(std::uint64_t done, std::uint64_t total) override {
    flush();
    send(wire_t(msg_t::reading_e).put(done).put(total));
    return true;
  }
  bool wantsMissingRows(std::uint32_t rowsInFile) override {
    flush();
    send(wire_t(msg_t::missing_e).put(rowsInFile));
    for (;;) {
      wire_t w = receive(Buf);
      if (w.kind() == msg_t::ack_e) {
        --Outstanding;
        continue;
      }
      if (w.kind() == msg_t::answer_e) return w.u64() != 0;
      gone();
    }
  }
  // The rows gathered go out, and every half handed is taken.
  void finish() {
    flush();
    while (Outstanding > 0) awaitAck();
  }

 private:
  std::uint8_t* half(unsigned k) { return Band + std::size_t{k} * HalfBytes; }
  void awaitAck() {
    if (receive(Buf).kind() != msg_t::ack_e) gone();
    --Outstanding;
  }
  // The half about to be filled is free: the client has taken what it held.
  void ready() {
    while (Outstanding > 1) awaitAck();
  }
  void flush() {
    if (N == 0) return;
    handOn(Y0, N, RowBytes, false);
    N = 0;
  }
  void handOn(std::uint32_t y0, std::uint32_t n, std::size_t stride, bool upward) {
    send(wire_t(msg_t::band_e).put(Half).put(y0).put(n).put(stride).put(upward ? 1 : 0));
    ++Outstanding;
    Half ^= 1;
  }

  std::vector<std::uint8_t>& Buf;
  band_t& Shared;
  std::uint8_t* Band = nullptr;
  std::size_t RowBytes = 0, HalfBytes = 0;
  std::uint32_t HalfRows = 1;
  unsigned Half = 0, Outstanding = 0;
  std::uint32_t Y0 = 0, N = 0;  // rows gathered in the current half
};

// Rows of the picture's width the client counts for it at once, beyond its decoder's own.
std::uint64_t rowsNeed(const header_t& h) {
  return (std::uint64_t{h.bandRows} + 2) * widestRowBytes(h);
}

}  // namespace

int serve(hook_t hook) {
  // Nothing of our parent's but our own descriptors, and no terminal to write rows to.
  ::syscall(SYS_close_range, remote::controlFd + 1, ~0u, 0);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::close(null);
  }
  void* page = ::mmap(nullptr, sizeof(remote::control_t), PROT_READ | PROT_WRITE, MAP_SHARED,
                      remote::controlFd, 0);
  if (page == MAP_FAILED) return 1;
  ::close(remote::controlFd);
  heapOnPage(static_cast<remote::control_t*>(page));
  // The pictures are decoded on the main thread, whose heap glibc gives back to the system
  // whenever 128 KiB lie free at its top: each picture then faults its buffers in anew (1000
  // HEICs of 640 x 480 took 1.7 x as long). Up to 64 MiB of it stay for the next picture;
  // larger buffers are mapped for themselves and given back when freed.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // We never outlive our client: when it hangs up (it ended, or was killed), so do we, whatever
  // the library is busy with.
  std::thread([] {
    for (;;) {
      pollfd p{sock, 0, 0};
      if (::poll(&p, 1, -1) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) gone();
    }
  }).detach();
  // This thread holds a core of its own; the decoder's threads take the cores granted.
  static pool::share_t mine;
  std::vector<std::uint8_t> buf(remote::messageBytes);
  std::unique_ptr<decoder_t> dec;
  std::unique_ptr<source_t> file;  // a second reader of the picture's file, for the hook
  band_t band;
  for (;;) {
    int fd = -1;
    const long n = remote::receiveWire(sock, buf.data(), &fd);
    if (n <= 0) gone();
    wire_t w(buf.data(), static_cast<std::size_t>(n));
    switch (w.kind()) {
      case msg_t::open_e: {
        dec.reset();
        file.reset();
        heapLimit(0);
        heapNew();
        limits_t limits;
        limits.heldPixelBytes = w.u64();
        limits.missingAllRowsBytes = w.u64();
        limits.missingOneRowBytes = w.u64();
        limits.decoderWorkBytes = w.u64();
        const auto cores = static_cast<unsigned>(std::min<std::uint64_t>(w.u64(), 4096));
        const std::uint64_t size = w.u64();
        if (w.bad() || fd < 0) return 2;
        mine.release();
        pool::setCpus(cores + 1);
        mine = pool::claim(1);
        problem_t why;
        std::unique_ptr<source_t> src = descriptorSource(fd, size, why);
        wire_t answer(msg_t::header_e);
        if (src) {
          const std::uint64_t base = heapInUse();
          // Before the header nothing is declared: the file's bytes and the libraries' own.
          heapLimit(base + size + remote::fixedAllowance);
          if (hook) {
            file = src->another();
            hook(*src, false);
            src->seek(0);
          }
          dec = openSource(std::move(src), limits, why);
          if (dec) {
            const header_t& h = dec->header();
            const std::uint64_t need = h.workBytes + rowsNeed(h);
            heapLimit(std::max(heapInUse(),
                               base + need + need / remote::slackDivisor + remote::fixedAllowance));
          }
        }
        if (dec) {
          answer.put(1);
          answer.put(dec->header());
          answer.put(pool::cpus() - pool::idle() - 1);
        } else {
          answer.put(0);
          answer.put(why);
        }
        send(answer);
        break;
      }
      case msg_t::rows_e: {
        if (fd >= 0) ::close(fd);
        if (!dec) return 2;
        if (hook && file) hook(*file, true);
        bool whole;
        problem_t problem;
        std::uint32_t inFile;
        {
          bandSink_t sink(buf, band);
          whole = dec->rows(sink);
          sink.finish();
          problem = dec->problem();
          inFile = dec->rowsInFile();
        }
        dec.reset();
        file.reset();
        wire_t done(msg_t::done_e);
        done.put(whole ? 1 : 0);
        done.put(problem);
        done.put(inFile);
        send(done);
        break;
      }
      case msg_t::close_e:
        if (fd >= 0) ::close(fd);
        dec.reset();
        file.reset();
        break;
      default:
        return 2;
    }
  }
}

}  // namespace decode::helper
