// A sink for the decoder tests: keeps every row in picture order and checks each is handed once.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "decode/decode.h"

// Reads a picture held whole before its rows (or not) through sink; the decoder's fault.
inline decode::fault_t readAll(const std::vector<std::uint8_t>& file, decode::rowSink_t& sink) {
  decode::problem_t why;
  const std::unique_ptr<decode::decoder_t> d =
      decode::openMemory(file.data(), file.size(), why, decode::limits_t{});
  EXPECT_NE(d, nullptr) << why.text;
  if (!d) return why.fault;
  d->rows(sink);
  return d->problem().fault;
}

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
    ++rowsHanded;
    EXPECT_TRUE(began);
    EXPECT_LT(y, header.height);
    if (y >= header.height) return false;
    ++handed[y];
    std::copy(p, p + rowBytes, pixels.begin() + static_cast<std::ptrdiff_t>(y * rowBytes));
    return true;
  }
  // How far a picture read whole before its rows has come, as it is told.
  bool reading(std::uint64_t done, std::uint64_t total) override {
    EXPECT_TRUE(began);
    EXPECT_LE(done, total);
    readings.emplace_back(done, total);
    rowsBeforeReading = rowsHanded;
    return static_cast<long>(readings.size()) != stopAtReading;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> readings;
  std::size_t rowsHanded = 0, rowsBeforeReading = 0;  // rows handed before the last reading
  long stopAtReading = -1;                            // the reading (from 1) that says stop

  bool everyRowOnce() const {
    for (int n : handed)
      if (n != 1) return false;
    return began;
  }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + y * rowBytes + x * 3;
  }
};

// A picture read whole before its rows (wholeFirst) tells how far it has come, several times
// and before the first row, and stops when told to; any other picture tells nothing.
inline void expectToldWhileReadWhole(const std::vector<std::uint8_t>& file, bool wholeFirst) {
  collectSink_t sink;
  EXPECT_EQ(readAll(file, sink), decode::fault_t::none_e);
  EXPECT_TRUE(sink.everyRowOnce());
  if (!wholeFirst) {
    EXPECT_TRUE(sink.readings.empty());
    return;
  }
  ASSERT_GE(sink.readings.size(), 3u);
  EXPECT_EQ(sink.rowsBeforeReading, 0u);
  std::vector<double> shares;
  for (const auto& [done, total] : sink.readings)
    if (shares.empty() || shares.back() != double(done) / double(total))
      shares.push_back(double(done) / double(total));
  EXPECT_GE(shares.size(), 3u);
  EXPECT_GT(shares.back(), 0.4);
  collectSink_t stop;
  stop.stopAtReading = 2;
  EXPECT_EQ(readAll(file, stop), decode::fault_t::cancelled_e);
  EXPECT_EQ(stop.rowsHanded, 0u);
  EXPECT_EQ(stop.readings.size(), 2u);
}
