#include "decode/jp2header.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace decode {

namespace {

// Bytes libopenjp2 2.5 holds, measured with a counting allocator on codestreams made to
// isolate each (and rounded up): a tile's coding state, and its share for each component,
// kept for every tile from the main header on; then, for the tile decoded, a precinct and a
// code-block (with their tag trees), and a resolution of a component.
constexpr double tileStateBytes = 9216, tileComponentBytes = 1152;
constexpr double precinctBytes = 640, codeBlockBytes = 640, resolutionBytes = 256;
constexpr double mostBytes = 4.0e18;  // beyond any limit; keeps the sums finite

constexpr unsigned mostLevels = 32;

std::uint32_t be16(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 8 | p[1];
}
std::uint32_t be32(const std::uint8_t* p) {
  return be16(p) << 16 | be16(p + 2);
}

// The finest coding style found in any COD or COC segment: most levels, smallest code-blocks
// and precincts. Every component and tile is counted with it, an upper bound whatever
// segment applies where.
struct style_t {
  unsigned levels = 0;
  unsigned cbw = 10, cbh = 10;
  std::array<unsigned, mostLevels + 1> ppx{}, ppy{};
  // The coarsest: largest precincts and fewest layers, for the fewest packets a tile has.
  unsigned widestPx = 0, widestPy = 0, layers = 65535;
  bool seen = false;
  style_t() {
    ppx.fill(15);
    ppy.fill(15);
  }
};

class walker_t {
 public:
  explicit walker_t(source_t& s) : Src(s) {}
  bool holds(std::uint64_t pos, std::uint64_t n) const {
    return pos <= Src.size() && n <= Src.size() - pos;
  }
  bool at(std::uint64_t pos, void* buf, std::size_t n) {
    if (!holds(pos, n)) return false;
    Src.seek(pos);
    return Src.read(buf, n) == n;
  }
  source_t& Src;
};

// SPcod or SPcoc at p, n bytes, precincts stated when `precincts`.
void addStyle(style_t& s, const std::uint8_t* p, std::size_t n, bool precincts) {
  if (n < 5 || p[0] > mostLevels) return;
  const unsigned levels = p[0];
  s.seen = true;
  s.levels = std::max(s.levels, levels);
  s.cbw = std::min(s.cbw, p[1] + 2u);
  s.cbh = std::min(s.cbh, p[2] + 2u);
  if (!precincts) {
    s.widestPx = s.widestPy = 15;
    return;
  }
  for (unsigned r = 0; r <= levels && 5 + r < n; ++r) {
    s.widestPx = std::max(s.widestPx, p[5 + r] & 0xFu);
    s.widestPy = std::max(s.widestPy, static_cast<unsigned>(p[5 + r] >> 4));
    s.ppx[r] = std::min(s.ppx[r], p[5 + r] & 0xFu);
    s.ppy[r] = std::min(s.ppy[r], static_cast<unsigned>(p[5 + r] >> 4));
  }
}

// libopenjp2's structures for one component of a tile of w x h samples: each resolution's
// precincts and code-blocks in each of its bands, counted generously (a partial cell at
// either end).
double componentBytes(const style_t& s, double w, double h) {
  double bytes = 0;
  for (unsigned r = 0; r <= s.levels; ++r) {
    const double scale = static_cast<double>(std::uint64_t{1} << (s.levels - r));
    const double rw = std::ceil(w / scale) + 1, rh = std::ceil(h / scale) + 1;
    const unsigned px = s.ppx[r], py = s.ppy[r];
    const double pw = std::ceil(rw / static_cast<double>(std::uint64_t{1} << px)) + 1;
    const double ph = std::ceil(rh / static_cast<double>(std::uint64_t{1} << py)) + 1;
    const unsigned bands = r == 0 ? 1 : 3;
    const double bw = r == 0 ? rw : std::ceil(rw / 2) + 1, bh = r == 0 ? rh : std::ceil(rh / 2) + 1;
    const unsigned gx = r == 0 ? px : std::max(px, 1u) - 1, gy = r == 0 ? py : std::max(py, 1u) - 1;
    const unsigned ex = std::min(s.cbw, gx), ey = std::min(s.cbh, gy);
    const double cw = std::ceil(bw / static_cast<double>(std::uint64_t{1} << ex)) + 1;
    const double ch = std::ceil(bh / static_cast<double>(std::uint64_t{1} << ey)) + 1;
    bytes += resolutionBytes + bands * (pw * ph * precinctBytes + cw * ch * codeBlockBytes);
  }
  return bytes;
}

struct siz_t {
  std::uint32_t x1 = 0, y1 = 0, x0 = 0, y0 = 0, tdx = 0, tdy = 0, tx0 = 0, ty0 = 0;
  std::vector<std::pair<unsigned, unsigned>> sub;  // each component's dx, dy
};

void walkCodestream(walker_t& w, std::uint64_t pos, std::uint64_t end, jp2Layout_t& out) {
  std::uint8_t b[4];
  if (!w.at(pos, b, 2) || be16(b) != 0xFF4F) return;
  pos += 2;
  siz_t siz;
  style_t style;
  std::vector<std::uint8_t> seg;
  std::uint32_t lastTile = 0;
  std::vector<bool> withData;
  bool inTilePart = false;
  std::uint64_t tilePartEnd = 0;
  // Each step moves on by at least four bytes.
  while (pos + 4 <= end && w.at(pos, b, 4)) {
    const std::uint32_t marker = be16(b), len = be16(b + 2);
    if (marker == 0xFFD9 || (marker >> 8) != 0xFF) break;
    if (marker == 0xFF93) {  // SOD: the tile-part's data, to its end
      if (!inTilePart || tilePartEnd <= pos) break;
      pos = tilePartEnd;
      inTilePart = false;
      continue;
    }
    if (len < 2) break;
    // Only the size, the coding styles and the tile-parts count: other segments (comments,
    // packet lengths) are passed over unread.
    if (marker != 0xFF51 && marker != 0xFF52 && marker != 0xFF53 && marker != 0xFF90) {
      if (!w.holds(pos + 4, len - 2u)) break;
      pos += 2 + std::uint64_t{len};
      continue;
    }
    seg.resize(len - 2);
    if (!w.at(pos + 4, seg.data(), seg.size())) break;
    const std::uint8_t* p = seg.data();
    const std::size_t n = seg.size();
    if (marker == 0xFF51 && !out.sized && n >= 36) {
      siz.x1 = be32(p + 2), siz.y1 = be32(p + 6), siz.x0 = be32(p + 10), siz.y0 = be32(p + 14);
      siz.tdx = be32(p + 18), siz.tdy = be32(p + 22), siz.tx0 = be32(p + 26);
      siz.ty0 = be32(p + 30);
      const std::size_t comps = be16(p + 34);
      if (n < 36 + 3 * comps) break;
      for (std::size_t c = 0; c < comps; ++c) {
        const std::uint8_t* k = p + 36 + 3 * c;
        out.comps.push_back({(k[0] & 0x7Fu) + 1, (k[0] & 0x80) != 0, k[1], k[2]});
        siz.sub.emplace_back(std::max(1u, unsigned{k[1]}), std::max(1u, unsigned{k[2]}));
      }
      out.x1 = siz.x1, out.y1 = siz.y1, out.x0 = siz.x0, out.y0 = siz.y0;
      out.tx0 = siz.tx0, out.ty0 = siz.ty0, out.tdx = siz.tdx, out.tdy = siz.tdy;
      out.sized = true;
    } else if (marker == 0xFF52 && n >= 10) {
      addStyle(style, p + 5, n - 5, p[0] & 1);
      style.layers = std::min(style.layers, be16(p + 2));
    } else if (marker == 0xFF53 && out.sized) {
      const std::size_t skip = siz.sub.size() < 257 ? 1 : 2;
      if (n > skip) addStyle(style, p + skip + 1, n - skip - 1, p[skip] & 1);
    } else if (marker == 0xFF90 && n >= 8) {
      const std::uint32_t tile = be16(p), length = be32(p + 2);
      if (tile < lastTile) out.tilesInOrder = false;
      if (tile >= withData.size()) withData.resize(tile + 1, false);
      if (!withData[tile]) ++out.tilesWithData;
      withData[tile] = true;
      lastTile = tile;
      inTilePart = true;
      tilePartEnd = length == 0 ? end : pos + length;
      if (tilePartEnd > end) tilePartEnd = end;
    }
    pos += 2 + std::uint64_t{len};
  }
  if (!out.sized || siz.tdx == 0 || siz.tdy == 0 || siz.x1 <= siz.tx0 || siz.y1 <= siz.ty0 ||
      siz.x1 <= siz.x0 || siz.y1 <= siz.y0)
    return;
  const double across = std::ceil(double(siz.x1 - siz.tx0) / siz.tdx);
  const double down = std::ceil(double(siz.y1 - siz.ty0) / siz.tdy);
  out.across = static_cast<std::uint32_t>(across);
  out.down = static_cast<std::uint32_t>(down);
  out.tiles = static_cast<std::uint64_t>(std::min(across * down, mostBytes));
  const double comps = static_cast<double>(siz.sub.size());
  out.headerBytes = static_cast<std::uint64_t>(
      std::min(across * down * (tileStateBytes + comps * tileComponentBytes), mostBytes));
  if (!style.seen) return;
  const double tw = std::min<double>(siz.tdx, siz.x1 - siz.x0);
  const double th = std::min<double>(siz.tdy, siz.y1 - siz.y0);
  double bytes = 0;
  for (const auto& [dx, dy] : siz.sub) {
    bytes += componentBytes(style, std::ceil(tw / dx) + 1, std::ceil(th / dy) + 1);
    if (bytes > mostBytes) break;
  }
  out.tileBytes = static_cast<std::uint64_t>(std::min(bytes, mostBytes));
  // Every precinct of every resolution has a packet in each layer, of a byte at least; count
  // only the full resolution's, in the smallest tile, with the coarsest style found.
  const auto edge = [](std::uint32_t lo, std::uint32_t hi, std::uint32_t start, std::uint32_t d) {
    const std::uint64_t first = std::min<std::uint64_t>(std::uint64_t{start} + d, hi) - lo;
    const std::uint64_t lastStart = start + (std::uint64_t{hi} - start - 1) / d * std::uint64_t{d};
    const std::uint64_t last = hi - std::max<std::uint64_t>(lastStart, lo);
    return static_cast<double>(std::min(first, last));
  };
  const double sw = edge(siz.x0, siz.x1, siz.tx0, siz.tdx);
  const double sh = edge(siz.y0, siz.y1, siz.ty0, siz.tdy);
  double packets = 0;
  for (const auto& [dx, dy] : siz.sub)
    packets += std::floor(std::floor(sw / dx) / double(std::uint64_t{1} << style.widestPx)) *
               std::floor(std::floor(sh / dy) / double(std::uint64_t{1} << style.widestPy));
  out.leastPacketBytes = static_cast<std::uint64_t>(
      std::min(packets * std::max(1u, style.layers == 65535 ? 1u : style.layers) *
                   static_cast<double>(out.tilesWithData),
               mostBytes));
}

}  // namespace

jp2Layout_t walkJp2(source_t& src, bool jp2) {
  walker_t w(src);
  jp2Layout_t out;
  const std::uint64_t size = src.size();
  if (!jp2) {
    walkCodestream(w, 0, size, out);
    return out;
  }
  // Boxes: the colour of the header box's first colour box, then the codestream.
  std::uint8_t b[16];
  bool coloured = false;
  const auto box = [&](std::uint64_t at, std::uint64_t end, std::uint64_t& len,
                       std::uint64_t& body) {
    if (end - at < 8 || !w.at(at, b, 8)) return false;
    len = be32(b);
    body = 8;
    if (len == 1) {
      if (end - at < 16 || !w.at(at + 8, b + 8, 8)) return false;
      len = std::uint64_t{be32(b + 8)} << 32 | be32(b + 12);
      body = 16;
    } else if (len == 0) {
      len = end - at;
    }
    if (len >= body && len > end - at && std::memcmp(b + 4, "jp2c", 4) == 0) len = end - at;
    return len >= body && len <= end - at;
  };
  std::uint64_t at = 0, len = 0, body = 0;
  while (at < size && box(at, size, len, body)) {
    if (std::memcmp(b + 4, "jp2h", 4) == 0) {
      std::uint64_t in = at + body, inLen = 0, inBody = 0;
      const std::uint64_t end = at + len;
      while (in < end && box(in, end, inLen, inBody)) {
        std::uint8_t c[7];
        if (std::memcmp(b + 4, "pclr", 4) == 0 || std::memcmp(b + 4, "cmap", 4) == 0 ||
            std::memcmp(b + 4, "cdef", 4) == 0)
          out.remaps = true;
        if (std::memcmp(b + 4, "colr", 4) == 0 && !coloured && inLen - inBody >= 3 &&
            w.at(in + inBody, c, 3)) {
          coloured = true;
          if (c[0] != 1) {
            out.colour = jp2Colour_t::other_e;
          } else if (inLen - inBody >= 7 && w.at(in + inBody, c, 7)) {
            switch (be32(c + 3)) {
              case 16:
                out.colour = jp2Colour_t::srgb_e;
                break;
              case 17:
                out.colour = jp2Colour_t::grey_e;
                break;
              case 18:
                out.colour = jp2Colour_t::sycc_e;
                break;
              case 24:
                out.colour = jp2Colour_t::esycc_e;
                break;
              case 12:
                out.colour = jp2Colour_t::cmyk_e;
                break;
              default:
                out.colour = jp2Colour_t::other_e;
                break;
            }
          }
        }
        in += inLen;
      }
    } else if (std::memcmp(b + 4, "jp2c", 4) == 0) {
      walkCodestream(w, at + body, at + len, out);
      break;
    }
    at += len;
  }
  return out;
}

}  // namespace decode
