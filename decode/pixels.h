// Turning pixels into the rows as handed and into colours. Decoders state once the form in
// which their libraries give pixels (sampleForm_t) and hand them through one converter chosen
// for the picture, which scales samples to 8 bits by the rounding rule and composites alpha over
// white; consumers that read pixels as colours turn handed rows into blue, green, red (toBgr_t).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/decode.h"

namespace decode {

class toBgr_t {
 public:
  explicit toBgr_t(const header_t& h);
  // Writes width pixels of src (a packed row in h's format) as blue, green, red bytes.
  void operator()(const std::uint8_t* src, std::uint8_t* bgr, std::uint32_t width) const;

 private:
  pixfmt_t Format;
  std::array<rgbq_t, 256> Palette{};
};

// round(v x 255 / maximum), v at most maximum: the one rule by which samples of any depth
// become 8 bits.
inline std::uint8_t scaled(std::uint64_t v, std::uint64_t maximum) {
  return static_cast<std::uint8_t>((v * 255 + maximum / 2) / maximum);
}

// A colour value c with alpha a shown on white paper: straight alpha by the rounding rule, or
// c premultiplied by a (associated alpha) as TIFF states it. The one place alpha meets white.
inline std::uint8_t overWhite(unsigned c, unsigned a) {
  return static_cast<std::uint8_t>((a * c + (255 - a) * 255 + 127) / 255);
}
inline std::uint8_t premultipliedOverWhite(unsigned c, unsigned a) {
  return static_cast<std::uint8_t>(c + 255 - a > 255 ? 255 : c + 255 - a);
}

// The 256 grey levels as a palette, for grey pictures handed as index8_e.
std::vector<rgbq_t> greyPalette();

// The channels of a pixel as a library gives them, in their order.
enum class channels_t : std::uint8_t {
  grey_e,
  greyAlpha_e,
  rgb_e,
  rgba_e,
  bgr_e,
  bgra_e,
  cmyk_e,  // inks, 0 none
  cmykAlpha_e,
  index_e,  // palette indexes, not scaled
};

// How one sample is stored.
enum class storage_t : std::uint8_t {
  byte_e,
  host16_e,  // 16 bits in the machine's byte order
  big16_e,
  little16_e,
  host32_e,
  packed_e,  // sampleForm_t::packedBits bits, one after another from a byte's highest bit
};

struct sampleForm_t {
  channels_t channels = channels_t::rgb_e;
  storage_t storage = storage_t::byte_e;
  unsigned packedBits = 0;  // packed_e: 1 to 16
  // Each channel's full value; a sample beyond it counts as it.
  std::array<std::uint32_t, 5> maximum = {255, 255, 255, 255, 255};
  // Samples a pixel holds where more than its channels (the extra samples follow them).
  unsigned step = 0;
  // Each channel in a plane of its own instead of interleaved.
  bool planar = false;
  // Colours premultiplied by alpha (associated alpha, as TIFF states it): c + 255 - a.
  bool associated = false;
  // Grey stored as its complement (0 is white).
  bool whiteIsZero = false;
  // index_e: the colour of each index.
  std::vector<rgbq_t> palette;

  sampleForm_t() = default;
  sampleForm_t(channels_t c, storage_t s = storage_t::byte_e, std::uint32_t max = 255)
      : channels(c), storage(s) {
    maximum.fill(max);
  }
};

// Channels a pixel of the form has.
unsigned channelCount(channels_t c);

// Pixels of one form to rows as handed: index8_e (grey levels, from grey without alpha) or
// bgr24_e. Chosen once per picture; calls from several threads at once are safe.
class converter_t {
 public:
  converter_t() = default;
  // Moved, not copied: its channels point into its tables.
  converter_t(converter_t&&) = default;
  converter_t& operator=(converter_t&&) = default;
  converter_t(const converter_t&) = delete;
  converter_t& operator=(const converter_t&) = delete;
  // Throws std::invalid_argument for a form it does not turn into `to`.
  converter_t(sampleForm_t from, pixfmt_t to);
  // n pixels of an interleaved row at src into dst. dst may be src where a pixel as handed is
  // no longer than as stored (the row converted where it lies).
  void operator()(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) const {
    (*this)(&src, dst, n);
  }
  // n pixels from planes: one for each channel where planar, else planes[0].
  void operator()(const std::uint8_t* const* planes, std::uint8_t* dst, std::size_t n) const;
  // Bytes of n pixels as handed.
  std::size_t outBytes(std::size_t n) const { return n * OutPixel; }

  using compose_t = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t, const rgbq_t*);
  // Samples first, first + stride... of src, scaled, to n bytes at dst a pixel apart.
  using unpack_t = void (*)(const std::uint8_t* src, std::size_t first, std::size_t stride,
                            std::uint8_t* dst, std::size_t dstStride, std::size_t n,
                            const std::uint8_t* table, std::uint32_t max, unsigned bits);

 private:
  sampleForm_t Form;
  unsigned Channels = 3, Step = 3;
  std::size_t OutPixel = 3;
  bool Direct = false;   // 8-bit interleaved samples of full value 255: composed as they are
  bool Uniform = false;  // interleaved samples all of one full value
  compose_t Compose = nullptr;
  std::array<unpack_t, 5> Unpack{};
  // Scale tables of channels whose full value is below 65535: maximum + 1 entries.
  std::array<std::vector<std::uint8_t>, 5> Table;
  std::array<const std::uint8_t*, 5> TableAt{};  // the table each channel uses
};

}  // namespace decode
