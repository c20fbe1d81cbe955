// The raster library: a byte matrix of separately allocated rows, palettes, the bitmap file
// header, and bitmap files of 1, 4, 8 and 24 bits per pixel. A picture is read through the
// decoding layer (decode/), so any format it reads becomes rows of one of those depths.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "decode/decode.h"
#include "encode/encode.h"
#include "fault/fault.h"
#include "platform/globalmem.h"
#include "platform/replace.h"

using platform::HGLOBAL;

// Largest width and height of a picture held here; the measurement's exact sums rely on it.
inline constexpr std::uint32_t maxPictureSide = 65535;

// Row length in bytes of `width` pixels at `bits` per pixel: whole bytes, then a multiple of 4.
constexpr std::uint64_t rowLength(std::uint64_t width, unsigned bits) {
  return (width * bits + 31) / 32 * 4;
}

// Depth of the rows a picture read in a decoder's pixel format is held at: 2-bit indexes are
// held as 4-bit ones.
unsigned heldBits(decode::pixfmt_t f);
// Bytes of the rows held for a picture of that header (saturating): what reading it allocates.
std::uint64_t heldBytes(const decode::header_t& h);

// Palette index of pixel j in a row of 1, 4 or 8 bits per pixel: the leftmost pixel of a
// byte is in its highest bits.
constexpr unsigned pixelIndex(const std::uint8_t* row, std::uint32_t j, unsigned bits) {
  if (bits == 8) return row[j];
  const unsigned byte = row[std::uint64_t{j} * bits / 8];
  if (bits == 4) return (byte >> ((j & 1) ? 0u : 4u)) & 0xFu;
  return (byte >> (7u - (j & 7u))) & 1u;
}

// ---------------------------------------------------------------------------------------------
// Byte matrix

class byteMatr_t {
 public:
  explicit byteMatr_t(std::uint32_t rows = 0, std::uint64_t clms = 0);
  byteMatr_t(const byteMatr_t&) = delete;
  byteMatr_t& operator=(const byteMatr_t&) = delete;
  virtual ~byteMatr_t();

  // Discards every row, then makes `rows` zero rows of `clms` bytes rounded up to a multiple
  // of 4. False (and no rows) when the size is beyond maxBytes or memory ran out.
  bool sizes(std::uint32_t rows, std::uint64_t clms,
             std::uint64_t maxBytes = decode::limits_t{}.heldPixelBytes);
  HGLOBAL* Rows() const { return RowPtrs; }
  // No bounds check: only on a matrix with rows, and i < rows.
  HGLOBAL operator[](std::uint32_t i) const { return RowPtrs[i]; }
  int operator!() const { return RowPtrs == nullptr; }
  void killRows();

  HGLOBAL* RowPtrs = nullptr;
  std::uint32_t rows = 0;
  std::uint32_t clms = 0;  // bytes per row, a multiple of 4
};

// Writes all rows, last row first; reads them in the same order.
std::ostream& operator<<(std::ostream& ostr, const byteMatr_t& ctMatr);
std::istream& operator>>(std::istream& istr, byteMatr_t& ctMatr);

// One row held locked for the guard's lifetime.
class rowLock_t {
 public:
  explicit rowLock_t(HGLOBAL h) : h_(h), p_(static_cast<std::uint8_t*>(platform::GlobalLock(h))) {}
  rowLock_t(const byteMatr_t& m, std::uint32_t i) : rowLock_t(m[i]) {}
  rowLock_t(const rowLock_t&) = delete;
  rowLock_t& operator=(const rowLock_t&) = delete;
  ~rowLock_t() { platform::GlobalUnlock(h_); }
  std::uint8_t* data() const { return p_; }

 private:
  HGLOBAL h_;
  std::uint8_t* p_;
};

// ---------------------------------------------------------------------------------------------
// Palette and header

struct palRGB_t {
  std::uint8_t blu;
  std::uint8_t grn;
  std::uint8_t red;
  std::uint8_t empty;
};
static_assert(sizeof(palRGB_t) == 4);

// Writes n grey entries; entry i is level Val[i], or i * 256 / n without Val. n at most 256.
void fill(std::int32_t* Adr, unsigned n, const unsigned char* Val);

class palette_t {
 public:
  explicit palette_t(unsigned nBits);
  palette_t(const palette_t& plt);
  palette_t& operator=(const palette_t&) = delete;
  ~palette_t();

  void bits(unsigned nBits);  // the default palette for a depth
  unsigned bits() const;      // 256 entries: 8, 16: 4, 2: 1, otherwise 24
  void build(unsigned nBits);
  void color(unsigned clr, int red, int grn, int blu);
  void copy(const palette_t& plt);
  void kill();
  palRGB_t entry(unsigned i) const;  // i < lenLUT

  std::uint16_t lenLUT = 0;
  std::int32_t* LUT = nullptr;  // red * 65536 + green * 256 + blue; little-endian a palRGB_t
};

std::ostream& operator<<(std::ostream& ostr, const palette_t& plt);
std::istream& operator>>(std::istream& istr, palette_t& plt);

// Words for a picture the decoding layer refused or stopped without saying why.
inline constexpr const char* unreadText = "the picture could not be read";

// The 54-byte header every written file starts from, and the header positions a file
// being read must match it at.
extern const std::array<std::uint8_t, 54> BMPhdr;
extern const std::array<std::int8_t, 15> equBytes;

class bmpHdr_t {
 public:
  explicit bmpHdr_t(unsigned nBits) : palet(nBits) {}
  bmpHdr_t(const bmpHdr_t&) = default;
  bmpHdr_t& operator=(const bmpHdr_t&) = delete;

  std::uint32_t rows = 0;
  std::uint32_t clms = 0;  // width in pixels
  palette_t palet;

  // Set by reading: why the header was refused (its kind and words, none_e when it was
  // accepted), and where in the file the pixel rows start.
  problem_t problem;
  std::uint64_t dataOffset = 0;
  std::uint64_t fileSize = 0;
  // True when the file is laid out exactly as it would be written (full palette, rows right
  // after it): only such a file may be written back in place.
  bool ownLayout = false;
};

// Writes the header and palette at the start of the stream.
std::ostream& operator<<(std::ostream& ostr, const bmpHdr_t& bmpHdr);
// Reads and checks the header at the start of the stream and, when accepted, its palette.
std::istream& operator>>(std::istream& istr, bmpHdr_t& bmpHdr);

// Header bytes for a picture, as written (exposed for tests and the write path).
std::array<std::uint8_t, 54> headerBytes(const bmpHdr_t& bmpHdr);

// ---------------------------------------------------------------------------------------------
// Bitmap file

// A file buffer that takes a picture's rows, written one at a time, into a large buffer, so
// that they reach the file in a few large writes instead of one system call each.
class bmpFilebuf_t : public std::filebuf {
 public:
  static constexpr std::size_t bufferBytes = std::size_t{1} << 20;
  bmpFilebuf_t();
  bmpFilebuf_t(const bmpFilebuf_t&) = delete;
  bmpFilebuf_t& operator=(const bmpFilebuf_t&) = delete;
  ~bmpFilebuf_t() override;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  std::unique_ptr<char[]> Buffer;
};

// The file stream a bitmap file is read and written through. Without a name it has no file
// behind it: a picture only read holds no file once the decoding layer has read it.
class bmpFstream_t : public std::iostream {
 public:
  bmpFstream_t(const char* Fname, std::ios::openmode mode);
  bool is_open() const { return Buf.is_open(); }
  bmpFilebuf_t* rdbuf() { return &Buf; }

 private:
  bmpFilebuf_t Buf;
};

// Told how many of a picture's rows have been read, of how many, every block of rows as they
// are read (0 of the total before the first); false stops the reading. A large picture is
// read on several threads: the hook is called by one at a time, not always the opener's.
using readProgress_t = std::function<bool(std::uint32_t rowsRead, std::uint32_t rowsTotal)>;

class bmp_t : public byteMatr_t {
 public:
  enum openMode_t : std::uint16_t { in_e = 0, out_e = 1, update_e = 2 };

  // Reads the file (but for out_e), telling `progress` how far it has come; when that returns
  // false the reading stops, no picture is held and the fault is cancelled_e. Every open and
  // sizes() hold to limits.
  bmp_t(const char* Fname, openMode_t mode, int nBits, readProgress_t progress = {},
        const decode::limits_t& limits = {});
  bmp_t(const std::string& Fname, openMode_t mode, int nBits, readProgress_t progress = {},
        const decode::limits_t& limits = {})
      : bmp_t(Fname.c_str(), mode, nBits, std::move(progress), limits) {}
  ~bmp_t() override;

  // Closes (and so writes) what was open, then opens Fname in this object's mode. Call
  // close() first to learn whether that earlier write succeeded.
  void open(const char* Fname, int nBits);
  // Gives a writable picture r rows of c pixels, all zero. False when they cannot be had,
  // and (changing nothing) in in_e mode or for an update_e file that is not to be written back.
  bool sizes(std::uint32_t r, std::uint32_t c);
  // Writes the whole picture (writing modes) to a new file that replaces the old one only
  // once complete (see platform/replace.h); an out_e file does not exist before this. False,
  // the old file unchanged, when writing failed or was refused.
  bool flush();
  // Flushes, then releases everything. False when the final write failed.
  bool close();
  // A blank picture of bmp's size and palette. False (nothing changed) in in_e mode or when
  // this file is not to be written back.
  bool setFrom(const bmp_t& bmp);

  // A new picture (out_e) has no file open until it is written.
  int operator!() const {
    return byteMatr_t::operator!() || !BmpHdr || (!Fstr && openMode != out_e);
  }
  std::uint32_t xSize() const { return BmpHdr ? BmpHdr->clms : 0; }
  std::uint32_t ySize() const { return BmpHdr ? BmpHdr->rows : 0; }
  unsigned bits() const { return BmpHdr ? BmpHdr->palet.bits() : 24; }
  std::uint32_t rowBytes() const { return clms; }

  // Why the picture is unusable, or why the last write failed: none_e when it is usable.
  fault_t fault() const { return Fault.fault; }
  // What its opens and sizes() hold to.
  const decode::limits_t& limits() const { return Limits; }
  // Words for fault(): those of the layer beneath (decoding or writing) where it was found there.
  const std::string& faultText() const { return Fault.text; }
  // Its stable code.
  std::string faultCode() const { return ::faultCode(fault()); }
  // What the decoding layer reported when it refused the file or stopped (truncated_e for an
  // incomplete file); none_e when it read every row.
  const decode::problem_t& readProblem() const { return Problem; }
  // How the rows hold pixels (index1/4/8 with the palette, or bgr24), for choosing a row
  // converter once per picture; width and height are the picture's.
  decode::header_t rowFormat() const;
  // The file ended within its rows: only rowsInFile() of ySize() rows were in it (the
  // decoder says which); the rest are black, or white where the format makes them transparent.
  bool incomplete() const {
    return BmpHdr && (RowsInFile < ySize() || Problem.fault == decode::fault_t::truncated_e);
  }
  std::uint32_t rowsInFile() const { return RowsInFile; }
  // Words for an incomplete picture: how many of its rows the file lacks.
  std::string incompleteText() const;

  const openMode_t openMode;
  std::unique_ptr<bmpFstream_t> Fstr;
  std::unique_ptr<bmpHdr_t> BmpHdr;

 private:
  // A fault found here, in its words; nothing of the decoding layer's report stays.
  void setFault(problem_t p);
  // Every mode but in_e and out_e reads the file and may write it back.
  bool updating() const { return openMode != in_e && openMode != out_e; }
  void readPicture(decode::decoder_t& dec, const bmpHdr_t* layout);
  void setProblem(const decode::problem_t& p);

  readProgress_t Progress;  // told as every open reads the rows
  decode::limits_t Limits;
  std::string Path;  // absolute, so a later change of directory does not move the file
  problem_t Fault;
  decode::problem_t Problem;  // the decoding layer's report, kept with its words
  std::uint32_t RowsInFile = 0;
  bool Writable = false;  // update_e: the file may be written back in place
};
