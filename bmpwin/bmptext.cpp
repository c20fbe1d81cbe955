/*
 * Draws text into a picture: each character put into the stream reaches overflow(), which looks up
 * its glyph and has insertLine() change the pixels row by row through the row's lock. The print
 * functions reach the same buffer through the stream to set position, colour and mask, which stay
 * in force for the characters after them. Only x moves by itself; nothing wraps at the right edge
 * or starts a new line.
 */
#include "bmpwin/bmptext.h"

#include <cstddef>

// clang-format off
const std::array<std::int16_t, 96> Chars = {
    0, 9346, 20480, 24445, 32223, 22669, 10095, 10240, 10530, 8778, 21973, 1488, 20, 448, 2, 4228,  // 32-47
    11114, 11410, 14935, 25230, 23497, 31119, 14766, 29266, 10922, 15054, 1040, 1044, 5393, 3640, 17492, 29314,  // 48-63
    0, 15341, 27567, 11050, 27502, 31207, 31204, 11071, 23533, 29847, 9366, 23469, 18727, 24429, 24573, 11114,  // 64-79
    27556, 11115, 27573, 14478, 29842, 23407, 23402, 23549, 23213, 23186, 29351, 13459, 0, 25750, 10752, 7,  // 80-95
    17408, 13295, 2031, 3879, 5103, 3559, 13778, 3963, 18927, 8338, 8342, 19370, 9362, 2047, 3949, 3951,  // 96-111
    3964, 3961, 3876, 0, 11923, 2927, 2922, 4094, 2709, 2899, 3703, 13715, 9234, 25814, 28672, 0,  // 112-127
};
// clang-format on

streambufBMP_t::streambufBMP_t(const bmp_t& pict) : bmp(pict) {
  setp(nullptr, nullptr);
}

// A code outside 32 to 127, a newline included, is drawn as glyph 0, a blank, and still moves x.
// 'T' (84) is entry 52, 29842, octal 72222: a full top row over four rows with the middle pixel.
streambufBMP_t::int_type streambufBMP_t::overflow(int_type ch) {
  int_type i = ch - 32;
  if (i < 0 || i > 95) i = 0;
  unsigned fontCh = static_cast<std::uint16_t>(Chars[static_cast<std::size_t>(i)]);
  for (std::uint32_t k = 0; k < 5; ++k, fontCh >>= 3) {
    // Upright: the bottom group (0) goes to row y - 1, the top group (4) to row y - 5. Rows
    // above row 0 wrap to large numbers and are skipped.
    insertLine(static_cast<int>((fontCh & 7u) << 1), y - 1 - k);
  }
  // Three glyph columns and one blank between characters.
  x += 4;
  return i;
}

// Nothing is ever pending; a result of -1 would make flush() set badbit.
int streambufBMP_t::sync() {
  return 0;
}

// Returning anything but eof here would have the base read through a null get area.
streambufBMP_t::int_type streambufBMP_t::underflow() {
  return traits_type::eof();
}

void streambufBMP_t::setx(int v) {
  x = static_cast<std::uint32_t>(v);
}
void streambufBMP_t::sety(int v) {
  y = static_cast<std::uint32_t>(v);
}
void streambufBMP_t::setc(int v) {
  c = v;
}
void streambufBMP_t::setm(int v) {
  m = v;
}

void streambufBMP_t::insertLine(int line, std::uint32_t row) {
  if (!bmp.Rows() || row >= bmp.ySize() || row >= bmp.rows) return;
  // At 1 and 4 bits a column is a pixel within a byte, leftmost pixel in the high bits; at
  // 8 and 24 bits a column is a byte.
  const unsigned bits = bmp.bits() == 1 || bmp.bits() == 4 ? bmp.bits() : 8;
  const unsigned perByte = 8 / bits;
  const unsigned pixMask = (1u << bits) - 1;
  const std::uint32_t width = bmp.xSize();
  const std::uint32_t rowBytes = bmp.rowBytes();

  const rowLock_t lock(bmp, row);
  std::uint8_t* const bytes = lock.data();
  if (!bytes) return;
  // The shift runs on skipped columns too, keeping bit and column in step. With x set to -2, ix 2
  // wraps to column 0, so only the part left of the edge is lost.
  for (int ix = 4; ix >= 0; --ix, line >>= 1) {
    const std::uint32_t clm = x + static_cast<std::uint32_t>(ix);
    if (!(line & 1) || clm >= width) continue;
    const std::uint32_t at = clm / perByte;
    if (at >= rowBytes) continue;
    // At 4 bits column 5 is in byte 2 with shift 0; at 1 bit column 10 is in byte 1 with shift 5.
    const unsigned shift = (perByte - 1 - clm % perByte) * bits;
    const unsigned change = (static_cast<unsigned>(m) & pixMask) << shift;
    bytes[at] = static_cast<std::uint8_t>((bytes[at] & ~change) |
                                          ((static_cast<unsigned>(c) << shift) & change));
  }
}

ostreamBMP_t::ostreamBMP_t(const bmp_t& bmp)
    : std::ostream(nullptr), Buf(std::make_unique<streambufBMP_t>(bmp)) {
  // The null buffer given to the base left badbit set; rdbuf() clears it.
  rdbuf(Buf.get());
}

ostreamBMP_t::~ostreamBMP_t() = default;

namespace {

template <void (streambufBMP_t::*set)(int)>
std::ostream& setOn(std::ostream& ostr, int v) {
  // Null for a foreign buffer and for no buffer at all.
  auto* const buf = dynamic_cast<streambufBMP_t*>(ostr.rdbuf());
  if (!buf) {
    ostr.setstate(std::ios::failbit);
    return ostr;
  }
  (buf->*set)(v);
  return ostr.flush();
}

}  // namespace

std::ostream& printX(std::ostream& ostr, int x) {
  return setOn<&streambufBMP_t::setx>(ostr, x);
}
std::ostream& printY(std::ostream& ostr, int y) {
  return setOn<&streambufBMP_t::sety>(ostr, y);
}
std::ostream& printM(std::ostream& ostr, int m) {
  return setOn<&streambufBMP_t::setm>(ostr, m);
}
std::ostream& printC(std::ostream& ostr, int c) {
  return setOn<&streambufBMP_t::setc>(ostr, c);
}
