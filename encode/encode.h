// The writing layer: a picture begun from its width, height, pixel format and palette takes
// its rows one by one, in either order, and is committed whole to a target (a file replaced
// only once complete, a file that must be new, or memory). One writer a format: BMP, PNG,
// JPEG. Stands on the standard library, the fault vocabulary, platform/replace.h and the format
// libraries only. A picture not written says why as a problem with its words, made where the
// fault was found: notRegular_e, cannotOpen_e, writeFailed_e (also a layout the format cannot
// hold, rows out of order, the format's library refusing) or noMemory_e.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fault/fault.h"

namespace encode {

// How the rows handed to a writer hold their pixels.
enum class pixfmt_t : std::uint8_t {
  index1_e,  // palette indexes, leftmost pixel in the highest bits
  index4_e,
  index8_e,
  grey8_e,
  bgr24_e,  // blue, green, red bytes
  rgb24_e,  // red, green, blue bytes
  raw_e,    // rows already as the format stores them (PNG: see pngOptions_t)
};

// A palette entry as a bitmap stores it; `zero` is written as it is.
struct palEntry_t {
  std::uint8_t blu = 0;
  std::uint8_t grn = 0;
  std::uint8_t red = 0;
  std::uint8_t zero = 0;
};

struct layout_t {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  pixfmt_t format = pixfmt_t::bgr24_e;
  std::vector<palEntry_t> palette;  // index formats: the entries written
  // Bytes of each row handed (0: the packed row). A bitmap writes up to its padded row from
  // them, the rest as zeros.
  std::uint64_t rowBytes = 0;
};

// A layout without a palette.
inline layout_t picture(std::uint32_t width, std::uint32_t height, pixfmt_t format,
                        std::uint64_t rowBytes = 0) {
  layout_t l;
  l.width = width;
  l.height = height;
  l.format = format;
  l.rowBytes = rowBytes;
  return l;
}

// Bits a pixel of f takes in a row (raw_e: 0, the format decides).
unsigned bitsPerPixel(pixfmt_t f);
// Bytes of a packed row of width pixels of f.
std::uint64_t packedBytes(std::uint64_t width, pixfmt_t f);

// The problem of memory that ran out while writing.
inline problem_t outOfMemory() {
  return {fault_t::noMemory_e, 0, "out of memory"};
}

// ---------------------------------------------------------------------------------------------
// Targets

class target_t {
 public:
  virtual ~target_t() = default;
  // Appends n bytes; false (and the problem) once anything failed.
  virtual bool write(const void* data, std::size_t n) = 0;
  // Makes what was written the target's content; false with the problem.
  virtual bool commit() = 0;
  // Where a scratch file for rows out of order is best made; empty: the temporary folder.
  virtual std::string beside() const { return {}; }
  bool ok() const { return !Problem; }
  const problem_t& problem() const { return Problem; }

 protected:
  void fail(problem_t p) {
    if (!Problem) Problem = std::move(p);
  }

 private:
  problem_t Problem;
};

// A file replaced only once written whole and synced (platform/replace.h); until commit the
// old file is untouched, and a failure leaves it so.
std::unique_ptr<target_t> replacingFile(const std::string& path);
// A file that must not exist yet: made exclusively, not synced, removed when not written whole.
// It gathers small writes in a buffer of newFileBufferBytes.
std::unique_ptr<target_t> newFile(const std::string& path);
inline constexpr std::size_t newFileBufferBytes = std::size_t{64} << 10;
// Bytes appended to out; commit does nothing more.
std::unique_ptr<target_t> memory(std::vector<std::uint8_t>& out);

// After a replacingFile's commit: errno of the folder's sync that failed, else 0.
int folderError(const target_t& t);

// ---------------------------------------------------------------------------------------------
// Writers

// Rows come top first, bottom first, or in any order (then they wait in a scratch file).
enum class order_t : std::uint8_t { topFirst_e, bottomFirst_e, any_e };

class writer_t {
 public:
  explicit writer_t(std::unique_ptr<target_t> target);
  writer_t(const writer_t&) = delete;
  writer_t& operator=(const writer_t&) = delete;
  virtual ~writer_t();

  // Begins the picture: its header goes to the target. Rows are said to come in `order`; in
  // the format's own order they go straight on, otherwise through a scratch file. False, with
  // the problem, when it cannot be written.
  bool begin(const layout_t& layout, order_t order);
  // Row y (0 the top) in the layout's format. False stops, with the problem.
  bool row(std::uint32_t y, const std::uint8_t* pixels);
  // Finishes the file and commits it. Rows never handed are zero bytes: black, or palette
  // entry 0.
  bool commit();

  // Why the picture was not written: the target's problem, else the writer's own.
  const problem_t& problem() const { return Target->ok() ? Problem : Target->problem(); }
  const target_t& target() const { return *Target; }
  // The order a format stores its rows in.
  virtual bool bottomFirst() const = 0;

 protected:
  // The format's own: the header, the next row in its order, the end.
  virtual bool start(const layout_t& layout) = 0;
  virtual bool put(const std::uint8_t* row) = 0;
  virtual bool finish() = 0;
  // A fault of the writer's own (writeFailed_e, or noMemory_e, its words outOfMemory()'s).
  void refuse(fault_t f, std::string text) {
    if (!Problem)
      Problem = f == fault_t::noMemory_e ? outOfMemory() : problem_t{f, 0, std::move(text)};
  }
  bool write(const void* data, std::size_t n) { return Target->write(data, n); }
  bool failed() const { return Problem || !Target->ok(); }
  const layout_t& layout() const { return Layout; }

 private:
  class spool_t;
  bool putNext(const std::uint8_t* row);
  bool black(std::uint32_t upTo);

  std::unique_ptr<target_t> Target;
  std::unique_ptr<spool_t> Spool;
  layout_t Layout;
  std::uint64_t RowBytes = 0;
  std::uint32_t Next = 0;  // rows put in the format's order
  bool Begun = false;
  problem_t Problem;
  std::vector<std::uint8_t> Black;
};

// A bitmap: bottom row first, rows padded to 4 bytes, the file to 4 bytes; 1, 4, 8 bits per
// pixel with the palette, 24 with none.
std::unique_ptr<writer_t> bmpWriter(std::unique_ptr<target_t> target);

// The 54 bytes a bitmap starts with: the fixed fields, then size, offset, width, height,
// depth and image size filled in.
inline constexpr std::array<std::uint8_t, 54> bmpTemplate = {
    0x42, 0x4D, 0, 0, 0, 0,  // "BM", file size
    0,    0,    0, 0,        // reserved
    0,    0,    0, 0,        // pixel-data offset
    40,   0,    0, 0,        // information header size
    0,    0,    0, 0,        // width
    0,    0,    0, 0,        // height
    1,    0,                 // planes
    0,    0,                 // bits per pixel
    0,    0,    0, 0,        // compression: none
    0,    0,    0, 0,        // image size
    0xC4, 0x0E, 0, 0,        // 3780 pixels per metre
    0xC4, 0x0E, 0, 0,        //
    0,    0,    0, 0,        // colours used
    0,    0,    0, 0,        // important colours
};
// Header bytes of a bitmap of that size, depth and number of palette entries; a file beyond
// 4 GiB has its size fields 0.
std::array<std::uint8_t, 54> bmpHeader(std::uint32_t width, std::uint32_t height, unsigned bits,
                                       std::uint64_t entries);
// Bytes of the whole bitmap file (saturating): header, palette, padded rows, to 4 bytes.
std::uint64_t bmpFileBytes(std::uint32_t width, std::uint32_t height, unsigned bits,
                           std::uint64_t entries);

struct pngOptions_t {
  int level = -1;           // zlib level; -1 the library's default
  bool subFilter = false;   // only the left-neighbour filter
  bool interlaced = false;  // Adam7: the rows are held until commit
  // raw_e rows: the file's colour type and bit depth, rows packed as PNG stores them.
  int colourType = -1;
  int bitDepth = 8;
  std::vector<std::array<std::uint8_t, 3>> plte;  // red, green, blue
  std::vector<std::uint8_t> trnsAlpha;
  struct trnsColour_t {
    std::uint16_t red = 0, green = 0, blue = 0, grey = 0;
  };
  std::optional<trnsColour_t> trnsColour;
};

// PNG: rows top first; grey8, rgb24 and bgr24 as 8-bit grey or RGB, raw_e as the options say.
std::unique_ptr<writer_t> pngWriter(std::unique_ptr<target_t> target, pngOptions_t options = {});

// A baseline JPEG of rgb24 or grey8 rows at `quality`; its colours subsampled 2 x 2 or not.
std::unique_ptr<writer_t> jpegWriter(std::unique_ptr<target_t> target, int quality, bool subsample);
// Bytes a JPEG writer holds at most for rows of `width` pixels, its library's buffers and tables
// included, beside what its target holds.
std::uint64_t jpegWriterBytes(std::uint32_t width, bool grey, bool subsample);

}  // namespace encode
