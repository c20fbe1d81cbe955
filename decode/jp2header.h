// What a JPEG 2000 file declares before any of its pixels: the colour box of a .jp2, the
// codestream's sizes and coding styles, and the order of its tile-parts, found by a walk of
// its boxes and markers that skips every segment by its length (linear in the file's size,
// whatever the bytes), so that the cost of decoding is known before libopenjp2 allocates.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/source.h"

namespace decode {

enum class jp2Colour_t { unstated_e, srgb_e, grey_e, sycc_e, esycc_e, cmyk_e, other_e };

// A component as SIZ states it.
struct jp2Component_t {
  unsigned prec = 0;  // bits
  bool sgnd = false;
  unsigned dx = 0, dy = 0;  // sub-sampling on the reference grid
};

struct jp2Layout_t {
  jp2Colour_t colour = jp2Colour_t::unstated_e;
  // The header box maps the codestream's components (a palette, channel definitions): only
  // libopenjp2's whole-tile reading applies that.
  bool remaps = false;
  bool sized = false;  // a SIZ segment was read; then what follows is as it states
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;      // the picture on the reference grid
  std::uint32_t tx0 = 0, ty0 = 0, tdx = 0, tdy = 0;  // the tile grid
  std::uint32_t across = 0, down = 0;                // tiles; 0 where the grid is invalid
  std::vector<jp2Component_t> comps;
  std::uint64_t tiles = 0;
  // What libopenjp2 holds for the main header (a tile coding state for every tile, whether
  // it holds data or not) and, at most, for the structures of the one tile it decodes.
  std::uint64_t headerBytes = 0, tileBytes = 0;
  // Every tile's tile-parts come before those of any later tile: tiles can be taken in the
  // codestream's order.
  bool tilesInOrder = true;
  std::uint64_t tilesWithData = 0;  // tiles that have a tile-part
  // Bytes the packets of those tiles take at least: more than the file holds cannot be.
  std::uint64_t leastPacketBytes = 0;
};

// Walks src from its start; a .jp2 (jp2) through its boxes to the codestream. Stops quietly
// where the bytes stop making sense: libopenjp2 then says what is wrong.
jp2Layout_t walkJp2(source_t& src, bool jp2);

}  // namespace decode
