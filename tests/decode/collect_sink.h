// A sink for the decoder tests: keeps every row in picture order and checks each is handed once.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decode/decode.h"

struct collectSink_t final : decode::rowSink_t {
  decode::header_t header;
  std::vector<std::uint8_t> pixels;  // height rows of packedRowBytes
  std::vector<int> handed;
  std::size_t rowBytes = 0;
  bool began = false;

  bool begin(const decode::header_t& h) override {
    EXPECT_FALSE(began);
    began = true;
    header = h;
    rowBytes = decode::packedRowBytes(h.width, h.format);
    pixels.assign(rowBytes * h.height, 0xA5);
    handed.assign(h.height, 0);
    return true;
  }
  bool row(std::uint32_t y, const std::uint8_t* p) override {
    EXPECT_TRUE(began);
    EXPECT_LT(y, header.height);
    if (y >= header.height) return false;
    ++handed[y];
    std::copy(p, p + rowBytes, pixels.begin() + static_cast<std::ptrdiff_t>(y * rowBytes));
    return true;
  }
  bool everyRowOnce() const {
    for (int n : handed)
      if (n != 1) return false;
    return began;
  }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + y * rowBytes + x * 3;
  }
};
