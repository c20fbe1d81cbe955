/*
 * Expands packed palette indexes to three bytes a pixel through a copied palette, whose unfilled
 * entries stay zero, so an index past a short palette reads black.
 */
#include "decode/pixels.h"

#include <algorithm>
#include <cstring>

namespace decode {

toBgr_t::toBgr_t(const header_t& h) : Format(h.format) {
  std::copy_n(h.palette.begin(), std::min<std::size_t>(h.palette.size(), Palette.size()),
              Palette.begin());
}

void toBgr_t::operator()(const std::uint8_t* src, std::uint8_t* bgr, std::uint32_t width) const {
  if (Format == pixfmt_t::bgr24_e) {
    std::memcpy(bgr, src, std::size_t{3} * width);
    return;
  }
  const unsigned bits = bitsPerPixel(Format);
  const unsigned mask = (1u << bits) - 1;
  const unsigned perByte = 8 / bits;
  // 64-bit offsets: 3 x j passes 32 bits in the widest rows.
  for (std::size_t j = 0; j < width; ++j) {
    // The leftmost pixel sits in the highest bits: at 2 bits, j = 5 is in byte 1 with shift 8 - 2
    // * 2 = 4.
    const unsigned shift = 8 - bits * static_cast<unsigned>(j % perByte + 1);
    const rgbq_t& c = Palette[(unsigned{src[j / perByte]} >> shift) & mask];
    bgr[3 * j] = c.blu;
    bgr[3 * j + 1] = c.grn;
    bgr[3 * j + 2] = c.red;
  }
}

}  // namespace decode
