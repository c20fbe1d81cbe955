// The row writer: rows in the format's own order go straight on; rows in any other order
// wait in a scratch file (placed by position, in runs of neighbouring rows) and are read back
// in the format's order at commit, so that memory does not grow with the picture.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "encode.h"

namespace encode {

unsigned bitsPerPixel(pixfmt_t f) {
  switch (f) {
    case pixfmt_t::index1_e:
      return 1;
    case pixfmt_t::index4_e:
      return 4;
    case pixfmt_t::index8_e:
    case pixfmt_t::grey8_e:
      return 8;
    case pixfmt_t::bgr24_e:
    case pixfmt_t::rgb24_e:
      return 24;
    case pixfmt_t::raw_e:
      break;
  }
  return 0;
}

std::uint64_t packedBytes(std::uint64_t width, pixfmt_t f) {
  return (width * bitsPerPixel(f) + 7) / 8;
}

namespace {

std::string systemText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// An unnamed file in dir, gone when closed; -1 when none can be made there.
int scratchIn(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + "/.vantoril-rows-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// A scratch file in dir (on the disk that takes the picture), else in the temporary folder.
int scratchFile(const std::string& dir) {
  const int fd = dir.empty() ? -1 : scratchIn(dir);
  if (fd >= 0) return fd;
  const char* tmp = std::getenv("TMPDIR");
  return scratchIn(tmp && *tmp ? tmp : "/tmp");
}

bool pwriteAll(int fd, std::uint64_t pos, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(pos));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    pos += static_cast<std::uint64_t>(w);
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool preadAll(int fd, std::uint64_t pos, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(pos));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    pos += static_cast<std::uint64_t>(r);
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

constexpr std::uint64_t runBytes = std::uint64_t{4} << 20;

}  // namespace

// Rows by position in an unnamed file, gathered into runs of neighbouring rows so that it is
// written in large pieces whichever way the rows come; rows never handed read back as zeros.
class writer_t::spool_t {
 public:
  spool_t(int fd, std::size_t stride, std::uint32_t rows)
      : Fd(fd),
        Stride(stride),
        Rows(rows),
        Per(static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
            runBytes / std::max<std::size_t>(stride, 1), 1, std::max(rows, 1u)))),
        Buffer(Per * stride),
        Filled(Per) {}
  spool_t(const spool_t&) = delete;
  spool_t& operator=(const spool_t&) = delete;
  ~spool_t() { ::close(Fd); }

  // Where row t's bytes go: valid until the next call; null when a run could not be written.
  std::uint8_t* slot(std::uint32_t t) {
    if (!Open || t < First || t >= First + Per) {
      // A new run, in the direction the rows go.
      const bool ascending = !Open || t > Last;
      if (!flush()) return nullptr;
      First = ascending ? t : (t + 1 >= Per ? t + 1 - Per : 0);
      First = std::min(First, Rows - std::min(Rows, Per));
      Open = true;
    }
    Last = t;
    Filled[t - First] = 1;
    return Buffer.data() + std::size_t{t - First} * Stride;
  }

  // Writes what is gathered, each run of filled rows in one piece.
  bool flush() {
    if (!Open) return true;
    Open = false;
    for (std::uint32_t k = 0; k < Per;) {
      if (!Filled[k]) {
        ++k;
        continue;
      }
      std::uint32_t e = k;
      while (e < Per && Filled[e]) Filled[e++] = 0;
      if (!pwriteAll(Fd, std::uint64_t{First + k} * Stride, Buffer.data() + k * Stride,
                     (e - k) * Stride))
        return false;
      k = e;
    }
    return true;
  }

  // Every row back, bottom first or top first, in pieces of a few MiB; false with why.
  template <class Put>
  bool replay(bool bottomFirst, Put&& put, std::string& why) {
    if (!flush()) {
      why = systemText("writing the scratch file failed", errno);
      return false;
    }
    // Rows never handed are holes: they read back as zeros.
    if (::ftruncate(Fd, static_cast<off_t>(std::uint64_t{Rows} * Stride)) != 0) {
      why = systemText("writing the scratch file failed", errno);
      return false;
    }
    const auto per = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(runBytes / std::max<std::size_t>(Stride, 1), 1, Rows));
    std::vector<std::uint8_t> piece(per * Stride);
    for (std::uint32_t done = 0; done < Rows; done += per) {
      const std::uint32_t n = std::min(per, Rows - done);
      // Rows [y0, y0 + n) of the picture, top first in the piece.
      const std::uint32_t y0 = bottomFirst ? Rows - done - n : done;
      if (!preadAll(Fd, std::uint64_t{y0} * Stride, piece.data(), n * Stride)) {
        why = systemText("reading the scratch file failed", errno ? errno : EIO);
        return false;
      }
      for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t at = bottomFirst ? n - 1 - k : k;
        if (!put(piece.data() + std::size_t{at} * Stride)) return false;
      }
    }
    return true;
  }

 private:
  int Fd;
  std::size_t Stride;
  std::uint32_t Rows;
  std::uint32_t Per;
  std::vector<std::uint8_t> Buffer;
  std::vector<std::uint8_t> Filled;
  std::uint32_t First = 0, Last = 0;
  bool Open = false;
};

writer_t::writer_t(std::unique_ptr<target_t> target) : Target(std::move(target)) {}

writer_t::~writer_t() = default;

bool writer_t::begin(const layout_t& layout, order_t order) {
  if (Begun) {
    refuse(fault_t::writeFailed_e, "the picture was begun twice");
    return false;
  }
  Begun = true;
  Layout = layout;
  RowBytes = layout.rowBytes != 0 ? layout.rowBytes : packedBytes(layout.width, layout.format);
  Layout.rowBytes = RowBytes;
  if (failed()) return false;
  if (!start(Layout) || failed()) return false;
  const order_t own = bottomFirst() ? order_t::bottomFirst_e : order_t::topFirst_e;
  if (order != own && layout.height != 0 && RowBytes != 0) {
    const int fd = scratchFile(Target->beside());
    if (fd < 0) {
      refuse(fault_t::writeFailed_e,
             systemText("no scratch file for the rows could be made", errno));
      return false;
    }
    try {
      Spool = std::make_unique<spool_t>(fd, static_cast<std::size_t>(RowBytes), layout.height);
    } catch (const std::bad_alloc&) {
      ::close(fd);
      refuse(fault_t::noMemory_e, {});
      return false;
    }
  }
  return true;
}

bool writer_t::putNext(const std::uint8_t* row) {
  if (!put(row) || failed()) return false;
  ++Next;
  return true;
}

bool writer_t::row(std::uint32_t y, const std::uint8_t* pixels) {
  if (!Begun || failed()) return false;
  if (y >= Layout.height) {
    refuse(fault_t::writeFailed_e, "a row beyond the picture's height came");
    return false;
  }
  if (RowBytes == 0) return true;  // rows of no bytes: only their number is written
  if (Spool) {
    std::uint8_t* slot = Spool->slot(y);
    if (slot == nullptr) {
      refuse(fault_t::writeFailed_e, systemText("writing the scratch file failed", errno));
      return false;
    }
    std::memcpy(slot, pixels, static_cast<std::size_t>(RowBytes));
    return true;
  }
  const std::uint32_t want = bottomFirst() ? Layout.height - 1 - Next : Next;
  if (Next >= Layout.height || y != want) {
    refuse(fault_t::writeFailed_e, "the picture's rows came out of order");
    return false;
  }
  return putNext(pixels);
}

// Rows not handed, black (zero bytes), up to `upTo` rows put.
bool writer_t::black(std::uint32_t upTo) {
  if (Next >= upTo) return true;
  try {
    Black.assign(static_cast<std::size_t>(RowBytes), 0);
  } catch (const std::bad_alloc&) {
    refuse(fault_t::noMemory_e, {});
    return false;
  }
  while (Next < upTo)
    if (!putNext(Black.data())) return false;
  return true;
}

bool writer_t::commit() {
  if (!Begun || failed()) return false;
  if (Spool) {
    std::string why;
    const bool replayed = Spool->replay(
        bottomFirst(), [&](const std::uint8_t* r) { return putNext(r); }, why);
    Spool.reset();
    if (!replayed) {
      if (!why.empty()) refuse(fault_t::writeFailed_e, why);
      return false;
    }
  }
  if (!black(Layout.height)) return false;
  if (!finish() || failed()) return false;
  return Target->commit();
}

}  // namespace encode
