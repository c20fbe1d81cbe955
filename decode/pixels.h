// Turning a decoder's rows into colours: one converter, chosen once per picture, for every
// consumer that reads pixels as colours.
#pragma once

#include <array>
#include <cstdint>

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

}  // namespace decode
