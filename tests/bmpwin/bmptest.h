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

#include "bmpwin/bmpw.h"

namespace bmptest {

namespace fs = std::filesystem;
using bytes_t = std::vector<std::uint8_t>;

inline bytes_t readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return bytes_t(std::istreambuf_iterator<char>(f), {});
}

inline void writeAll(const fs::path& p, const bytes_t& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void put16(bytes_t& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(bytes_t& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v);
  put16(b, at + 2, v >> 16);
}
inline std::uint32_t get32(const bytes_t& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// Row length in bytes as the format defines it, worked out here independently.
inline std::uint32_t stride(std::uint32_t width, unsigned bits) {
  return (width * bits + 31) / 32 * 4;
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
    bytes_t b(54, 0);
    b[0] = 'B';
    b[1] = 'M';
    const std::uint32_t offset = 54 + 4 * entries;
    put32(b, 10, offset);
    put32(b, 14, 40);
    put32(b, 18, static_cast<std::uint32_t>(width));
    put32(b, 22, static_cast<std::uint32_t>(height));
    put16(b, 26, 1);
    put16(b, 28, bits);
    put32(b, 46, clrUsed);
    for (std::uint32_t i = 0; i < entries; ++i) {
      const bytes_t e = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(2 * i),
                         static_cast<std::uint8_t>(3 * i), 0};
      b.insert(b.end(), e.begin(), e.end());
    }
    const std::uint32_t len = width > 0 ? stride(static_cast<std::uint32_t>(width), bits) : 0;
    const std::int32_t n = rows >= 0 ? rows : (height > 0 ? height : 0);
    for (std::int32_t s = 0; s < n; ++s) b.insert(b.end(), len, static_cast<std::uint8_t>(s + 1));
    put32(b, 2, static_cast<std::uint32_t>(b.size()));
    put32(b, 34, len * static_cast<std::uint32_t>(n));
    return b;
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
