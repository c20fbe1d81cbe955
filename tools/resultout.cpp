#include "resultout.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "bmpwin/bmpw.h"
#include "decode/decode.h"
#include "decode/pixels.h"
#include "platform/replace.h"

namespace balancetool {

namespace {

std::string systemText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// The file the result goes to: a temporary file beside it that takes its place only once
// written whole and synced.
class outFile_t {
 public:
  explicit outFile_t(const std::string& path) : File(path) {}
  bool ok() { return File.ok() && File.out().good(); }
  std::string error() const { return words(File.fault(), File.value()); }
  bool write(const void* data, std::size_t n) {
    if (File.ok())
      File.out().write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    return ok();
  }
  // True when the target now holds exactly what was written.
  bool commit() { return ok() && File.commit(); }
  // After commit(): why the folder could not be synced, else empty.
  std::string folderProblem() const {
    return File.folderError() == 0
               ? std::string()
               : folderUnsynced + std::string(std::strerror(File.folderError()));
  }

 private:
  // The raster library's words for the same faults.
  static std::string words(platform::replaceFile_t::fault_t f, std::uint64_t value) {
    const replaceFault_t why = replaceFault(f, value);
    if (why.fault == bmpFault_t::none_e) return faultText(bmpFault_t::writeFailed_e, EIO);
    return faultText(why.fault, why.value);
  }
  platform::replaceFile_t File;
};

// Rows written by position, gathered into runs of neighbouring rows so that the file is
// written in large pieces whichever way the rows come. Row t goes to base + t * stride.
class rowRuns_t {
 public:
  using writeAt_t = bool (*)(void* to, std::uint64_t pos, const void* data, std::size_t n);

  rowRuns_t(void* to, writeAt_t writeAt, std::uint64_t base, std::size_t stride, std::uint32_t rows)
      : To(to),
        WriteAt(writeAt),
        Base(base),
        Stride(stride),
        Rows(rows),
        Per(static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
            runBytes / std::max<std::size_t>(stride, 1), 1, std::max(rows, 1u)))),
        Buffer(Per * stride),
        Filled(Per) {}

  // Where row t's bytes go (stride of them, padding included): valid until the next call.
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
      if (!WriteAt(To, Base + std::uint64_t{First + k} * Stride, Buffer.data() + k * Stride,
                   (e - k) * Stride))
        return false;
      k = e;
    }
    return true;
  }

 private:
  static constexpr std::uint64_t runBytes = std::uint64_t{4} << 20;
  void* To;
  writeAt_t WriteAt;
  std::uint64_t Base;
  std::size_t Stride;
  std::uint32_t Rows;
  std::uint32_t Per;
  std::vector<std::uint8_t> Buffer;
  std::vector<std::uint8_t> Filled;
  std::uint32_t First = 0, Last = 0;
  bool Open = false;
};

// The result's rows from a decoder's: converted to blue, green, red and crossed, then handed
// on as row y.
class resultRows_t final : public decode::rowSink_t {
 public:
  using put_t = bool (*)(void* to, std::uint32_t y, const std::uint8_t* bgr);
  resultRows_t(const balance_t& m, void* to, put_t put) : M(m), To(to), Put(put) {}

  bool begin(const decode::header_t& h) override {
    if (h.width != M.clms || h.height != M.rows) return false;  // the file changed
    Convert = std::make_unique<decode::toBgr_t>(h);
    Row.assign(std::size_t{h.width} * 3, 0);
    return true;
  }
  bool row(std::uint32_t y, const std::uint8_t* pixels) override {
    (*Convert)(pixels, Row.data(), M.clms);
    paintCross(Row.data(), y, M.clms, M.Ic, M.Jc);
    return Put(To, y, Row.data());
  }

 private:
  const balance_t& M;
  void* To;
  put_t Put;
  std::unique_ptr<decode::toBgr_t> Convert;
  std::vector<std::uint8_t> Row;
};

// The picture's decoder for the second reading; null with why.
std::unique_ptr<decode::decoder_t> reopen(const std::string& picture, const cropRect_t* crop,
                                          std::string& why) {
  decode::problem_t problem;
  std::unique_ptr<decode::decoder_t> decoder = decode::open(picture, problem);
  if (!decoder) why = "the picture could not be read again: " + problem.text;
  if (decoder && crop) decoder = std::make_unique<cropDecoder_t>(std::move(decoder), *crop);
  return decoder;
}

// Decodes the picture again into sink; empty when every row came, else why not. A sink that
// stops says why itself.
std::string decodeAgain(decode::decoder_t& decoder, decode::rowSink_t& sink) {
  if (decoder.rows(sink)) return {};
  if (decoder.problem().fault == decode::fault_t::cancelled_e)
    return "the picture changed while it was read";
  return "the picture could not be read again: " + decoder.problem().text;
}

void put32(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ---------------------------------------------------------------------------------------------
// The result's rows in the order a file format wants them, from a second reading: straight
// when the decoder hands them so, through a scratch file beside the result otherwise (rows
// placed by position, read back in order), so that memory does not grow with the picture.

// An unnamed file in dir, gone when closed; -1 when none can be made there.
int scratchIn(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + "/.vantoril-rows-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// A scratch file beside path (on the disk that takes the result), else in the temporary folder.
int scratchFile(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const int fd = scratchIn(dir);
  if (fd >= 0) return fd;
  const char* tmp = std::getenv("TMPDIR");
  return scratchIn(tmp && *tmp ? tmp : "/tmp");
}

bool pwriteAll(int fd, std::uint64_t pos, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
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

bool preadAll(int fd, std::uint64_t pos, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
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

// Takes the result's rows one by one in the order wanted; false stops, with why in `failure`.
class rowTaker_t {
 public:
  virtual ~rowTaker_t() = default;
  virtual bool take(const std::uint8_t* bgr) = 0;
  std::string failure;
};

std::string orderedRows(decode::decoder_t& decoder, const balance_t& m, bool bottomFirst,
                        const std::string& beside, rowTaker_t& taker) {
  const std::size_t rowBytes = std::size_t{m.clms} * 3;
  if (decoder.header().bottomUp == bottomFirst) {
    struct target_t {
      rowTaker_t& taker;
      std::uint32_t next;
      bool up;
    } target{taker, bottomFirst ? m.rows - 1 : 0, bottomFirst};
    resultRows_t sink(m, &target, [](void* to, std::uint32_t y, const std::uint8_t* bgr) {
      auto& t = *static_cast<target_t*>(to);
      if (y != t.next) {
        t.taker.failure = "the picture's rows came out of order";
        return false;
      }
      t.next = t.up ? t.next - 1 : t.next + 1;
      return t.taker.take(bgr);
    });
    const std::string why = decodeAgain(decoder, sink);
    if (!taker.failure.empty()) return taker.failure;
    return why;
  }
  const int fd = scratchFile(beside);
  if (fd < 0) return systemText("no scratch file for the rows could be made", errno);
  struct closer_t {
    int fd;
    ~closer_t() { ::close(fd); }
  } closer{fd};
  const auto writeAt = [](void* to, std::uint64_t pos, const void* data, std::size_t n) {
    return pwriteAll(*static_cast<int*>(to), pos, data, n);
  };
  int target = fd;
  rowRuns_t runs(&target, writeAt, 0, rowBytes, m.rows);
  struct spool_t {
    rowRuns_t& runs;
    std::size_t rowBytes;
  } spool{runs, rowBytes};
  resultRows_t sink(m, &spool, [](void* to, std::uint32_t y, const std::uint8_t* bgr) {
    auto& sp = *static_cast<spool_t*>(to);
    std::uint8_t* slot = sp.runs.slot(y);
    if (slot == nullptr) return false;
    std::memcpy(slot, bgr, sp.rowBytes);
    return true;
  });
  const std::string why = decodeAgain(decoder, sink);
  if (!runs.flush()) return systemText("writing the scratch file failed", errno);
  if (!why.empty()) return why;
  // Back in the order wanted, in pieces of a few MiB.
  const auto per = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>((std::uint64_t{4} << 20) / rowBytes, 1, m.rows));
  std::vector<std::uint8_t> piece(per * rowBytes);
  for (std::uint32_t done = 0; done < m.rows; done += per) {
    const std::uint32_t n = std::min(per, m.rows - done);
    // Rows [y0, y0 + n) of the picture, top first in the piece.
    const std::uint32_t y0 = bottomFirst ? m.rows - done - n : done;
    if (!preadAll(fd, std::uint64_t{y0} * rowBytes, piece.data(), n * rowBytes))
      return systemText("reading the scratch file failed", errno ? errno : EIO);
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t at = bottomFirst ? n - 1 - k : k;
      if (!taker.take(piece.data() + std::size_t{at} * rowBytes)) return taker.failure;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Bitmap: bottom row first, each row padded to 4 bytes, two bytes of padding at the end, as the
// raster library writes a 24-bit picture.

std::string writeBmp(const std::string& picture, const balance_t& m, const std::string& path,
                     const cropRect_t* crop) {
  const std::uint64_t stride = (std::uint64_t{m.clms} * 3 + 3) & ~std::uint64_t{3};
  const std::uint64_t image = stride * m.rows;
  const std::uint64_t fileSize = (54 + image + 3) & ~std::uint64_t{3};
  if (fileSize > bmpFileLimit)
    return "the picture is too large for a bitmap file (at most 4 GiB); a name ending in .png "
           "writes it as PNG";
  std::array<std::uint8_t, 54> header{};
  header[0] = 'B';
  header[1] = 'M';
  put32(&header[2], fileSize);
  put32(&header[10], 54);  // pixel data offset
  put32(&header[14], 40);  // information header size
  put32(&header[18], m.clms);
  put32(&header[22], m.rows);
  header[26] = 1;   // planes
  header[28] = 24;  // bits per pixel
  put32(&header[34], image);
  put32(&header[38], 3780);  // pixels per metre
  put32(&header[42], 3780);

  std::string why;
  std::unique_ptr<decode::decoder_t> decoder;
  if (m.status == balanceStatus_t::measured_e && !(decoder = reopen(picture, crop, why)))
    return why;
  outFile_t out(path);
  if (!out.ok()) return out.error();
  out.write(header.data(), header.size());
  static constexpr std::uint8_t zeros[4] = {};
  const std::size_t rowBytes = std::size_t{m.clms} * 3;
  const auto pad = static_cast<std::size_t>(stride) - rowBytes;
  if (decoder) {
    struct bmpRows_t final : rowTaker_t {
      outFile_t& out;
      std::size_t rowBytes, pad;
      bmpRows_t(outFile_t& o, std::size_t n, std::size_t p) : out(o), rowBytes(n), pad(p) {}
      bool take(const std::uint8_t* bgr) override {
        if (out.write(bgr, rowBytes) && out.write(zeros, pad)) return true;
        failure = out.error();
        return false;
      }
    } taker(out, rowBytes, pad);
    why = orderedRows(*decoder, m, true, path, taker);
    if (!why.empty()) return why;
  } else {
    // Not measured (totally black or white): the copy is left black.
    const std::vector<std::uint8_t> black(static_cast<std::size_t>(stride), 0);
    for (std::uint32_t t = 0; t < m.rows && out.write(black.data(), black.size()); ++t) {
    }
  }
  out.write(zeros, static_cast<std::size_t>(fileSize - 54 - image));
  if (!out.commit()) return out.error();
  return out.folderProblem();
}

// ---------------------------------------------------------------------------------------------
// PNG: 8-bit RGB, rows top first.

struct pngState_t {
  png_structp png = nullptr;
  png_infop info = nullptr;
  outFile_t* out = nullptr;
  char message[200] = {};
};

void pngError(png_structp png, png_const_charp text) {
  auto* st = static_cast<pngState_t*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", text);
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* st = static_cast<pngState_t*>(png_get_io_ptr(png));
  st->out->write(data, n);  // a failure is seen after the call
}

void pngFlush(png_structp) {}

// Each libpng call that may fail in a frame of its own without C++ objects: libpng's errors
// longjmp back here.
bool pngStart(pngState_t& st, std::uint32_t width, std::uint32_t height) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_set_write_fn(st.png, &st, pngWrite, pngFlush);
  png_set_IHDR(st.png, st.info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(st.png, 1);
  png_set_filter(st.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(st.png, st.info);
  png_set_bgr(st.png);
  return true;
}

bool pngRow(pngState_t& st, const std::uint8_t* bgr) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_write_row(st.png, bgr);
  return st.out->ok();
}

bool pngEnd(pngState_t& st) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_write_end(st.png, st.info);
  return st.out->ok();
}

class pngWriter_t {
 public:
  explicit pngWriter_t(outFile_t& out) {
    St.out = &out;
    St.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &St, pngError, pngWarning);
    if (St.png) St.info = png_create_info_struct(St.png);
  }
  pngWriter_t(const pngWriter_t&) = delete;
  pngWriter_t& operator=(const pngWriter_t&) = delete;
  ~pngWriter_t() { png_destroy_write_struct(&St.png, &St.info); }

  bool start(std::uint32_t width, std::uint32_t height) {
    return St.png && St.info && pngStart(St, width, height) && St.out->ok();
  }
  bool row(const std::uint8_t* bgr) { return pngRow(St, bgr); }
  bool end() { return pngEnd(St); }
  // Why the last call failed.
  std::string error() const {
    if (!St.out->ok()) return St.out->error();
    if (!St.png || !St.info) return "out of memory";
    return std::string("the PNG writer failed: ") + St.message;
  }

 private:
  pngState_t St;
};

std::string writePng(const std::string& picture, const balance_t& m, const std::string& path,
                     const cropRect_t* crop) {
  constexpr std::uint32_t pngMaxSide = 0x7FFFFFFFu;
  if (m.rows == 0 || m.clms == 0) return "a PNG file cannot hold a picture without pixels";
  if (m.rows > pngMaxSide || m.clms > pngMaxSide)
    return "the picture is too large for a PNG file (at most 2^31 - 1 rows and columns)";
  std::string why;
  std::unique_ptr<decode::decoder_t> decoder;
  if (m.status == balanceStatus_t::measured_e && !(decoder = reopen(picture, crop, why)))
    return why;
  outFile_t out(path);
  if (!out.ok()) return out.error();
  pngWriter_t png(out);
  if (!png.start(m.clms, m.rows)) return png.error();
  if (decoder) {
    struct pngRows_t final : rowTaker_t {
      pngWriter_t& png;
      explicit pngRows_t(pngWriter_t& p) : png(p) {}
      bool take(const std::uint8_t* bgr) override {
        if (png.row(bgr)) return true;
        failure = png.error();
        return false;
      }
    } taker(png);
    why = orderedRows(*decoder, m, false, path, taker);
    if (!why.empty()) return why;
  } else {
    const std::vector<std::uint8_t> black(std::size_t{m.clms} * 3, 0);
    for (std::uint32_t y = 0; y < m.rows; ++y)
      if (!png.row(black.data())) return png.error();
  }
  if (!png.end()) return png.error();
  if (!out.commit()) return out.error();
  return out.folderProblem();
}

}  // namespace

bool writtenUnsynced(const std::string& why) {
  return why.rfind(folderUnsynced, 0) == 0;
}

bool pngName(const std::string& path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  for (char& c : end) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return end == ".png";
}

std::string resultRows(decode::decoder_t& decoder, const balance_t& m,
                       const std::function<bool(std::uint32_t, const std::uint8_t*)>& put) {
  using put_t = std::function<bool(std::uint32_t, const std::uint8_t*)>;
  put_t to = put;
  resultRows_t sink(m, &to, [](void* t, std::uint32_t y, const std::uint8_t* bgr) {
    return (*static_cast<put_t*>(t))(y, bgr);
  });
  return decodeAgain(decoder, sink);
}

std::string writeResultFile(const std::string& picture, const balance_t& m, const std::string& path,
                            const cropRect_t* crop) {
  if (m.status == balanceStatus_t::unusable_e) return m.problem;
  try {
    return pngName(path) ? writePng(picture, m, path, crop) : writeBmp(picture, m, path, crop);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
}

}  // namespace balancetool
