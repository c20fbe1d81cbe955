/*
 * Reads the orientation out of an Exif block, adjusts a header for it, and turns or mirrors stored
 * rows on their way to a sink. An orienter_t needs prepare() before the first row() and finish()
 * after the last. Orientations 1 to 4 pass each row on at once; 5 to 8 exchange the sides, so
 * row() only fills Buf and finish() hands it out.
 */
#include "decode/orient.h"

#include <cstring>
#include <new>

namespace decode {

namespace {

// Nothing here checks bounds: the caller tests that the bytes lie within n before it reads them.
struct exifReader_t {
  const std::uint8_t* p;
  std::size_t n;
  bool little;
  std::uint32_t u16(std::size_t at) const {
    return little ? std::uint32_t{p[at]} | std::uint32_t{p[at + 1]} << 8
                  : std::uint32_t{p[at]} << 8 | std::uint32_t{p[at + 1]};
  }
  std::uint32_t u32(std::size_t at) const {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  }
};

}  // namespace

unsigned exifOrientation(const std::uint8_t* data, std::size_t size) {
  if (size < 6 + 8 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
  exifReader_t t{data + 6, size - 6, false};
  if (t.p[0] == 'I' && t.p[1] == 'I')
    t.little = true;
  else if (!(t.p[0] == 'M' && t.p[1] == 'M'))
    return 1;
  if (t.u16(2) != 42) return 1;
  const std::uint32_t ifd = t.u32(4);
  // n is at least 8 after the size test, so n - 2 cannot wrap; the two bytes of the count then lie
  // inside the block.
  if (ifd < 8 || ifd > t.n - 2) return 1;
  const std::uint32_t count = t.u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = ifd + 2 + std::size_t{12} * i;
    // A directory claiming more entries than the block holds ends at the last whole one.
    if (at + 12 > t.n) break;
    if (t.u16(at) != 0x0112) continue;
    // SHORT, one value, held in the entry itself.
    if (t.u16(at + 2) != 3 || t.u32(at + 4) < 1) return 1;
    const std::uint32_t v = t.u16(at + 8);
    return v >= 1 && v <= 8 ? v : 1;
  }
  return 1;
}

void orientHeader(header_t& h, unsigned o) {
  if (o >= 5) {
    std::swap(h.width, h.height);
    // The sides are swapped by now, so this is the size prepare() allocates: stored width rows of
    // stored height pixels.
    h.workBytes += packedRowBytes(h.width, h.format) * h.height;
  }
  h.bottomUp = o == 3 || o == 4;
}

std::uint32_t shownRows(unsigned o, std::uint32_t storedRows, std::uint32_t storedWidth,
                        std::uint32_t storedHeight) {
  if (o < 5) return storedRows;
  return storedRows == storedHeight ? storedWidth : 0;
}

bool blackRows(rowSink_t& sink, const header_t& h) {
  std::unique_ptr<std::uint8_t[]> row;
  try {
    row.reset(new std::uint8_t[packedRowBytes(h.width, h.format)]());
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Row numbers count from the top even when bottomUp is set; only the order of handing turns
  // round.
  for (std::uint32_t k = 0; k < h.height; ++k)
    if (!sink.row(h.bottomUp ? h.height - 1 - k : k, row.get())) return false;
  return true;
}

orienter_t::orienter_t(rowSink_t& sink, unsigned o, std::uint32_t storedWidth,
                       std::uint32_t storedHeight, pixfmt_t format)
    : Sink(sink),
      O(o >= 1 && o <= 8 ? o : 1),
      W(storedWidth),
      H(storedHeight),
      Format(format),
      Bits(bitsPerPixel(format)) {}

void orienter_t::copyPixel(std::uint8_t* to, std::uint64_t toPixel, const std::uint8_t* from,
                           std::uint64_t fromPixel) const {
  if (Bits % 8 == 0) {
    std::memcpy(to + toPixel * (Bits / 8), from + fromPixel * (Bits / 8), Bits / 8);
    return;
  }
  // Indexes of fewer than 8 bits, the leftmost pixel in the highest bits.
  const std::uint64_t f = fromPixel * Bits, t = toPixel * Bits;
  const unsigned mask = (1u << Bits) - 1;
  // With 4 bits, pixel 3 starts at bit 12: byte 1, shift 8 - 4 - 4 = 0, its low half.
  const unsigned v = (from[f / 8] >> (8 - Bits - f % 8)) & mask;
  const unsigned shift = static_cast<unsigned>(8 - Bits - t % 8);
  // Only the target pixel's bits change, since its neighbours share the byte.
  to[t / 8] = static_cast<std::uint8_t>((to[t / 8] & ~(mask << shift)) | (v << shift));
}

bool orienter_t::prepare() {
  try {
    if (O >= 5)
      Buf.reset(new std::uint8_t[packedRowBytes(H, Format) * W]);
    else if (O == 2 || O == 3)
      Buf.reset(new std::uint8_t[packedRowBytes(W, Format)]);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool orienter_t::row(std::uint32_t y, const std::uint8_t* pixels) {
  if (O == 1) return Sink.row(y, pixels);
  if (O == 4) return Sink.row(H - 1 - y, pixels);
  if (O == 2 || O == 3) {
    std::uint8_t* d = Buf.get();
    for (std::uint32_t c = 0; c < W; ++c) copyPixel(d, W - 1 - c, pixels, c);
    return Sink.row(O == 2 ? y : H - 1 - y, d);
  }
  // Shown W rows of H pixels: stored row y becomes a column, stored column c a row.
  const std::uint32_t x = O == 5 || O == 8 ? y : H - 1 - y;
  const std::uint64_t shownRow = packedRowBytes(H, Format);
  for (std::uint32_t c = 0; c < W; ++c) {
    // For O = 6, W = 3 and H = 2, stored pixel (0, 0) lands at x = 1 of row 0, the top right
    // corner.
    const std::uint32_t r = O == 5 || O == 6 ? c : W - 1 - c;
    copyPixel(Buf.get() + r * shownRow, x, pixels, c);
  }
  return true;
}

bool orienter_t::finish() {
  if (O < 5) return true;
  const std::uint64_t shownRow = packedRowBytes(H, Format);
  for (std::uint32_t y = 0; y < W; ++y)
    if (!Sink.row(y, Buf.get() + y * shownRow)) return false;
  return true;
}

}  // namespace decode
