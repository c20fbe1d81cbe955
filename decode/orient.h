// Orientation as stored by a camera or scanner (the Exif and TIFF Orientation tag, 1 to 8):
// turning and mirroring stored rows into rows as a viewer shows them, row 0 the top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decode/decode.h"

namespace decode {

// The Orientation tag of the first directory of an Exif block (an APP1 payload starting with
// "Exif\0\0"): 1 to 8, or 1 when it is absent or cannot be read.
unsigned exifOrientation(const std::uint8_t* data, std::size_t size);

// Shapes h, which holds the stored width and height, for orientation o: sides swapped for 5 to
// 8 (whose whole-picture buffer is added to workBytes), rows bottom first for 3 and 4.
void orientHeader(header_t& h, unsigned o);

// Rows of the shown picture that came whole from the file, given the stored rows that did:
// turned (5 to 8), a stored row the file lacks is a column missing from every shown row.
std::uint32_t shownRows(unsigned o, std::uint32_t storedRows, std::uint32_t storedWidth,
                        std::uint32_t storedHeight);

// Hands every row of a picture black (all bits 0), in the order h states; false when the sink
// stopped.
bool blackRows(rowSink_t& sink, const header_t& h);

// Takes stored rows of one pixel format in order, top first, and hands them to a sink as they
// show: 1 and 2 row by row, 3 and 4 bottom row first, 5 to 8 from a whole-picture buffer after
// the last row.
class orienter_t {
 public:
  orienter_t(rowSink_t& sink, unsigned o, std::uint32_t storedWidth, std::uint32_t storedHeight,
             pixfmt_t format = pixfmt_t::bgr24_e);
  // Allocates what the orientation needs; false when memory ran out.
  bool prepare();
  // Stored row y (0 is the stored top); false when the sink stopped.
  bool row(std::uint32_t y, const std::uint8_t* pixels);
  // Hands the buffered rows (5 to 8); false when the sink stopped.
  bool finish();
  rowSink_t& sink() { return Sink; }

 private:
  rowSink_t& Sink;
  unsigned O;
  std::uint32_t W, H;  // stored sides
  pixfmt_t Format;
  unsigned Bits;
  // Pixel fromPixel of `from` into pixel toPixel of `to`, whatever the pixel's bits.
  void copyPixel(std::uint8_t* to, std::uint64_t toPixel, const std::uint8_t* from,
                 std::uint64_t fromPixel) const;
  std::unique_ptr<std::uint8_t[]> Buf;
};

}  // namespace decode
