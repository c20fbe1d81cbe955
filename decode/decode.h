// The decoding layer: every picture file the program reads, of any format, goes through
// here. A decoder reads and checks the header first, then hands the rows to a sink. Stands
// on the fault vocabulary, the pool of threads, the standard library and the format
// libraries only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fault/fault.h"

namespace decode {

// Why a picture cannot be read, or why its reading stopped: the kinds of the one fault
// vocabulary (fault/kinds.def), each with its stable code (faultCode).
using fault_t = ::fault_t;
using problem_t = ::problem_t;

// How a decoder hands out its rows. A picture's format is named once; consumers choose one
// converter for it (pixels.h).
enum class pixfmt_t : std::uint8_t {
  index1_e,  // palette indexes, leftmost pixel in the highest bits
  index2_e,
  index4_e,
  index8_e,
  bgr24_e,  // blue, green, red; alpha already composited over white
};

unsigned bitsPerPixel(pixfmt_t f);
// Bytes of one row as a decoder hands it out: whole bytes, no padding.
std::uint64_t packedRowBytes(std::uint64_t width, pixfmt_t f);

// What reading one picture may cost, chosen by whoever opens it and passed with the open. Each
// bound says what it counts; beyond one, the picture is refused or its missing rows not made.
struct limits_t {
  // Pixel bytes (rows x stored row length) of a picture held whole in memory, as the raster
  // library holds it; beyond it the picture is too large.
  std::uint64_t heldPixelBytes = std::uint64_t{1} << 31;
  // All the rows an incomplete file lacks, together, that are still held (black) for it; beyond
  // it a small file could make us allocate gigabytes of rows it never fills.
  std::uint64_t missingAllRowsBytes = std::uint64_t{64} << 20;
  // One row a decoder makes to hand the rows a file lacks; for longer rows they are not handed
  // (rows() stops with truncated_e where the data ends).
  std::uint64_t missingOneRowBytes = std::uint64_t{64} << 20;
  // Memory a decoder may hold of its own (header_t::workBytes); beyond it a picture is
  // tooLarge_e.
  std::uint64_t decoderWorkBytes = std::uint64_t{16} << 30;
};

struct rgbq_t {
  std::uint8_t blu = 0, grn = 0, red = 0, zero = 0;
};

struct header_t {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  pixfmt_t format = pixfmt_t::bgr24_e;
  // Index formats: exactly 1 << bits entries, those the file lacks black.
  std::vector<rgbq_t> palette;
  // What the file is, for messages and --help: "BMP", "PNG", "JPEG", "TIFF", "WebP", "GIF",
  // "PBM", "PGM", "PPM", "PAM", "JPEG XL", "HEIC", "HEIF", "AVIF", "JPEG 2000".
  std::string formatName;
  // Rows come bottom row first (a bitmap's file order) instead of top row first.
  bool bottomUp = false;
  // Memory the decoder itself holds while it decodes, beyond one row: a whole-picture buffer
  // for interlaced, progressive, rotated or whole-buffer formats.
  std::uint64_t workBytes = 0;
  // Rows of the picture's width the decoder and its library hold at once beyond workBytes (a
  // JPEG's band of upsampled rows, a row converted); 0 where workBytes counts them too.
  std::uint32_t bandRows = 16;
  // Where a sink that takes pieces (rowSink_t::takesPieces) lets the decoder hold less: all it
  // then holds, its rows included. An interlaced GIF holds no frame, a run-length bitmap no
  // row of its width.
  std::optional<std::uint64_t> pieceBytes;
};

// Bytes of one row of h in the widest form it takes on its way: as handed out, or as blue,
// green, red bytes once converted.
std::uint64_t widestRowBytes(const header_t& h);

// Takes the rows of one picture. Every row 0 .. height-1 (0 is the top) is handed exactly once,
// in the decoder's order, as packedRowBytes(width, format) bytes valid only during the call (or
// in pieces, to a sink that takes them).
class rowSink_t {
 public:
  virtual ~rowSink_t() = default;
  // Called once before any row; false stops decoding (cancelled_e unless the sink says why).
  virtual bool begin(const header_t& h) = 0;
  // False stops decoding.
  virtual bool row(std::uint32_t y, const std::uint8_t* pixels) = 0;
  // n rows at once, row k at data + k * stride (each packedRowBytes long), y0 + k when
  // `upward` is false, y0 - k when it is true. Decoders that read many rows in one go (an
  // uncompressed bitmap) hand them so; a sink may take them as a block (to sum them on several
  // threads). A stride of 0 hands n copies of one row (a run of blank rows). The default
  // hands them to row() one by one.
  virtual bool block(std::uint32_t y0, std::uint32_t n, const std::uint8_t* data,
                     std::size_t stride, bool upward) {
    for (std::uint32_t k = 0; k < n; ++k)
      if (!row(upward ? y0 - k : y0 + k, data + k * stride)) return false;
    return true;
  }
  // Threads that may hand blocks at the same time, each through blockOn() with a lane of its
  // own below this, rows then coming in any order (still each exactly once). 1: blocks come
  // from one thread, in the decoder's order. begin() and wantsMissingRows() always come from
  // the thread that called decoder_t::rows().
  virtual unsigned lanes() const { return 1; }
  virtual bool blockOn(unsigned lane, std::uint32_t y0, std::uint32_t n, const std::uint8_t* data,
                       std::size_t stride, bool upward) {
    (void)lane;
    return block(y0, n, data, stride, upward);
  }
  // Decoders that read the whole picture before its first row (progressive JPEG, interlaced
  // PNG and GIF) tell how far that reading has come, done of total in their own units, on the
  // thread that called decoder_t::rows(). A later call may say less (an estimate corrected).
  // A total of 0 tells nothing new: a decoder waiting on another process only asks whether to
  // go on. False stops decoding (cancelled_e).
  virtual bool reading(std::uint64_t done, std::uint64_t total) {
    (void)done;
    (void)total;
    return true;
  }
  // Whether the sink takes rows in any order and in pieces (piece()). Decoders whose rows come
  // in runs or out of order then hand them as they come (header_t::pieceBytes), holding no
  // row of the claimed width nor a whole picture; other sinks get whole rows in order.
  virtual bool takesPieces() const { return false; }
  // Columns [x, x + n) of row y as blue, green, red bytes whatever the header's format: n
  // pixels at `bgr`, or with `repeated` the one pixel there n times, valid only during the
  // call. A row's pieces come one after another, left to right, covering it once, with no
  // other row between them; a row of no columns comes by row().
  virtual bool piece(std::uint32_t y, std::uint32_t x, std::uint32_t n, const std::uint8_t* bgr,
                     bool repeated) {
    (void)y, (void)x, (void)n, (void)bgr, (void)repeated;
    return false;
  }
  // Called at most once, when the file ends within its pixel data, before any row it lacks
  // is handed; rowsInFile is what decoder_t::rowsInFile() will say. False: the rows it lacks
  // are not handed and decoding stops with truncated_e (a sink whose rows start black, or
  // that cannot use an incomplete picture, has no use for them).
  virtual bool wantsMissingRows(std::uint32_t rowsInFile) {
    (void)rowsInFile;
    return true;
  }
};

class decoder_t {
 public:
  virtual ~decoder_t() = default;
  const header_t& header() const { return Header; }
  // Decodes once, into sink. True when every row came from the file. A file that ends within
  // its pixel data returns false with truncated_e; rowsInFile() then says how many rows the
  // file held. The rows it lacks are handed too (black, or white where the format makes
  // missing pixels transparent) when the sink's wantsMissingRows() says so and a row is at
  // most limits().missingOneRowBytes long; otherwise decoding stops where the data ends, and
  // a decoder holding rows back (a rotation) may have handed fewer than rowsInFile(). Where the
  // format tells that a file holds no row at all (a bitmap, a TIFF strip beyond the end), no
  // row of its claimed size is made before that answer. A sink that says stop ends it with
  // cancelled_e, a second call too. Any other failure stops at once.
  bool rows(rowSink_t& sink);
  const problem_t& problem() const { return Problem; }
  std::uint32_t rowsInFile() const { return RowsInFile; }
  const limits_t& limits() const { return Limits; }

 protected:
  explicit decoder_t(const limits_t& limits) : Limits(limits) {}
  // The format's own part of rows(), called once: hands the rows to sink. False when the sink
  // said stop (Problem left as it is) or on a failure (fail()). True when it is done, also
  // where the file ended early (lacks(), ended()): rows() then says truncated_e.
  virtual bool readRows(rowSink_t& sink) = 0;
  bool fail(problem_t p) {
    Problem = std::move(p);
    return false;
  }
  // The file holds inFile rows of the picture and lacks the rest: whether those it lacks, rows
  // of rowBytes, are to be handed. Asks the sink at most once.
  bool lacks(std::uint32_t inFile, std::uint64_t rowBytes);
  // The file holds inFile rows of the picture: rows() says truncated_e. True, to return from
  // readRows() where nothing more is handed (or the rows were handed as they were made without
  // asking: a cut-off picture of several scans, each row partly there).
  bool ended(std::uint32_t inFile) {
    RowsInFile = inFile;
    Short = true;
    return true;
  }

  header_t Header;
  problem_t Problem;
  std::uint32_t RowsInFile = 0;
  limits_t Limits;

 private:
  rowSink_t* Sink = nullptr;  // during rows()
  bool Used = false, Short = false, Asked = false, Wanted = false;
};

// Sees the bytes a file is read as, in the order they are read (to hash a file in the same
// pass). Only the reads of the opening thread's source come here; readers made for other
// threads or processes are not seen, so a watch must read what it missed itself.
class readWatch_t {
 public:
  virtual ~readWatch_t() = default;
  // The file was opened as fd (a regular file, open until the decoder is gone).
  virtual void opened(int fd) = 0;
  // n bytes at offset were read.
  virtual void seen(std::uint64_t offset, const std::uint8_t* data, std::size_t n) = 0;
};

// Opens a picture file: finds its format by its first bytes and reads its header. Null, with
// why, when it cannot be read.
// The decoder holds to limits; watch (if any) sees what is read of the file.
std::unique_ptr<decoder_t> open(const std::string& path, problem_t& why, const limits_t& limits,
                                readWatch_t* watch = nullptr);
// The same over bytes in memory (tests, fuzz targets); the bytes must outlive the decoder.
std::unique_ptr<decoder_t> openMemory(const std::uint8_t* data, std::size_t size, problem_t& why,
                                      const limits_t& limits);

class source_t;

// A format read: its row of the one table from which a file's format is found by its first
// bytes and opened, and from which the formats are named (--help, the Open dialog, -r).
struct formatInfo_t {
  const char* name;     // as --help lists it: "JPEG XL"
  const char* article;  // "a" or "an", as the name is said
  // Lower case, without the dot, in the order the Open dialog's "All Pictures" tries them.
  std::vector<const char*> extensions;
  // The other names its decoder gives a picture (header_t::formatName), each after its
  // article: "a HEIF".
  std::vector<const char*> alsoNamed;
  // Whether the first n bytes of a file, h, start one of this format.
  bool (*signature)(const std::uint8_t* h, std::size_t n);
  // Opens src, at 0, whose first bytes matched, and reads its header; null with why when it
  // is refused.
  std::unique_ptr<decoder_t> (*open)(std::unique_ptr<source_t> src, const limits_t& limits,
                                     problem_t& why);
};
// Every format read, in the order --help names them.
const std::vector<formatInfo_t>& formats();
// A format's name, or a name its decoder gives a picture, after its article: "an HEIC",
// "a HEIF", "a JPEG".
std::string withArticle(const std::string& name);
// Whether a file's name ends in the extension of a format read (any case).
bool namedAsPicture(const std::string& name);
// Whether a file refused as not a picture is metadata another program keeps beside pictures
// (a Mac's AppleDouble "._NAME" file).
bool metadataFile(const problem_t& why);

}  // namespace decode
