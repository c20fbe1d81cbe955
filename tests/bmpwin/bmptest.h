// Helpers for the raster library's tests: a fixture that checks for leaked blocks and locks,
// a temp folder, and bitmap files built byte by byte.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/bmpfixture.h"
#include "bmpwin/bmpw.h"

namespace bmptest {

namespace fs = std::filesystem;
using bytes_t = bmpfix::bytes_t;

inline bytes_t readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return bytes_t(std::istreambuf_iterator<char>(f), {});
}

inline void writeAll(const fs::path& p, const bytes_t& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

using bmpfix::get32;
using bmpfix::put16;
using bmpfix::put32;

// Row length in bytes as the format defines it, worked out apart from the library.
inline std::uint32_t stride(std::uint32_t width, unsigned bits) {
  return static_cast<std::uint32_t>(bmpfix::stride(width, bits));
}

// A bitmap file as a test writes it: a 40-byte information header, `entries` palette entries
// (entry i = blue i, green 2i, red 3i) and `rows` stored rows, stored row s filled with the
// byte s + 1. The pixel-data offset points right after the palette.
struct file_t {
  unsigned bits = 24;
  std::int32_t width = 5;
  std::int32_t height = 2;
  std::uint32_t entries = 0;  // palette entries in the file
  std::uint32_t clrUsed = 0;
  std::int32_t rows = -1;  // stored rows; -1: all of them

  bytes_t bytes() const {
    bmpfix::bmpShape_t s{.width = width,
                         .height = height,
                         .bits = static_cast<std::uint16_t>(bits),
                         .colorsUsed = clrUsed};
    for (std::uint32_t i = 0; i < entries; ++i)
      s.palette.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(2 * i),
                           static_cast<std::uint8_t>(3 * i)});
    const std::uint32_t len = width > 0 ? stride(static_cast<std::uint32_t>(width), bits) : 0;
    const std::int32_t n = rows >= 0 ? rows : (height > 0 ? height : 0);
    for (std::int32_t r = 0; r < n; ++r)
      s.pixels.insert(s.pixels.end(), len, static_cast<std::uint8_t>(r + 1));
    return bmpfix::build(s);
  }
};

// Every test starts and ends with no block of its own outstanding and no row locked.
class rasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::memtest::failAllocation(0);
    start_ = platform::memtest::outstanding();
    static int serial = 0;
    dir_ = fs::temp_directory_path() /
           ("vantoril-bmpwin-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    platform::memtest::failAllocation(0);
    const auto now = platform::memtest::outstanding();
    EXPECT_EQ(now.locks, 0) << "a row was left locked";
    EXPECT_EQ(now.blocks, start_.blocks) << "row blocks leaked";
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static void expectNoLocks() { EXPECT_EQ(platform::memtest::outstanding().locks, 0); }
  std::int64_t blocksNow() const { return platform::memtest::outstanding().blocks - start_.blocks; }

  fs::path path(const std::string& name) const { return dir_ / name; }
  fs::path save(const std::string& name, const bytes_t& b) const {
    writeAll(path(name), b);
    return path(name);
  }

  // Row i of a picture, counted from the top.
  static bytes_t row(const byteMatr_t& m, std::uint32_t i) {
    rowLock_t r(m, i);
    return bytes_t(r.data(), r.data() + m.clms);
  }
  static void setRow(const byteMatr_t& m, std::uint32_t i, std::uint8_t v) {
    rowLock_t r(m, i);
    std::fill(r.data(), r.data() + m.clms, v);
  }

 private:
  platform::memtest::counts_t start_{};
  fs::path dir_;
};

}  // namespace bmptest
