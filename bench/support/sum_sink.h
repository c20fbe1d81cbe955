// A sink that sums every byte of the rows it is handed, so that decoding cannot be optimised
// away and two ways of reading a picture can be checked against each other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/decode.h"

namespace benchsupport {

inline std::uint64_t byteSum(const std::uint8_t* p, std::size_t n) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += p[i];
  return s;
}

class sumSink_t final : public decode::rowSink_t {
 public:
  bool begin(const decode::header_t& h) override {
    Len = static_cast<std::size_t>(decode::packedRowBytes(h.width, h.format));
    return true;
  }
  bool row(std::uint32_t, const std::uint8_t* p) override {
    Sum += byteSum(p, Len);
    return true;
  }
  bool block(std::uint32_t, std::uint32_t n, const std::uint8_t* data, std::size_t stride,
             bool) override {
    for (std::uint32_t k = 0; k < n; ++k) Sum += byteSum(data + k * stride, Len);
    return true;
  }
  std::uint64_t Sum = 0;

 private:
  std::size_t Len = 0;
};

}  // namespace benchsupport
