// Small pictures written by the tests themselves, and a scratch folder for them.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../support/bmpfixture.h"
#include "balance/balance.h"
#include "bmpwin/bmpw.h"

namespace testpict {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class tempDir_t {
 public:
  // The process id separates test programs running at the same time, and the serial number
  // separates folders within one. Removing first clears what an earlier process with the same id
  // may have left.
  tempDir_t() {
    static int serial = 0;
    dir_ = fs::temp_directory_path() /
           ("vantoril-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  tempDir_t(const tempDir_t&) = delete;
  tempDir_t& operator=(const tempDir_t&) = delete;
  ~tempDir_t() {
    std::error_code ec;
    // Gives the owner full rights again, since a folder a test has made read-only could not be
    // emptied. The error code keeps both calls from throwing out of the destructor.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }
  // Gives a string rather than a path, as the helpers here take file names as strings.
  std::string operator/(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

inline constexpr pixRGB_t white = {255, 255, 255};
inline constexpr pixRGB_t blackPix = {0, 0, 0};
inline constexpr pixRGB_t grey = {128, 128, 128};
// The members stand in the byte order of a 24-bit row, blue, green, red, so the 255 in third place
// is red.
inline constexpr pixRGB_t redPix = {0, 0, 255};

inline bool operator==(pixRGB_t a, pixRGB_t b) {
  return a.blu == b.blu && a.grn == b.grn && a.red == b.red;
}

using rgbFn_t = std::function<pixRGB_t(std::uint32_t i, std::uint32_t j)>;
using indexFn_t = std::function<unsigned(std::uint32_t i, std::uint32_t j)>;

// A 24-bit picture file; row i = 0 is the top row.
inline void write24(const std::string& path, std::uint32_t rows, std::uint32_t clms,
                    const rgbFn_t& pixel) {
  std::vector<std::vector<std::uint32_t>> stored(rows);
  for (std::uint32_t i = 0; i < rows; ++i)
    for (std::uint32_t j = 0; j < clms; ++j) {
      const pixRGB_t p = pixel(i, j);
      // Rows are stored bottom row first, as a bitmap of positive height has them: of 4 rows, i =
      // 0 goes to stored[3]. Each pixel is packed with red in the high byte and blue in the low
      // one.
      stored[rows - 1 - i].push_back(std::uint32_t{p.red} << 16 | std::uint32_t{p.grn} << 8 |
                                     p.blu);
    }
  bmpfix::save(path, bmpfix::build({.width = static_cast<std::int32_t>(clms),
                                    .height = static_cast<std::int32_t>(rows),
                                    .pixels = bmpfix::rows(24, stored)}));
}

// A picture of 1, 4 or 8 bits per pixel with the given palette.
inline void writeIndexed(const std::string& path, std::uint32_t rows, std::uint32_t clms,
                         unsigned bits, const std::vector<pixRGB_t>& palette,
                         const indexFn_t& index) {
  bmpfix::bmpShape_t s{.width = static_cast<std::int32_t>(clms),
                       .height = static_cast<std::int32_t>(rows),
                       .bits = static_cast<std::uint16_t>(bits),
                       .colorsUsed = static_cast<std::uint32_t>(palette.size())};
  // The entries are passed on in the order blue, green, red.
  for (const pixRGB_t& e : palette) s.palette.push_back({e.blu, e.grn, e.red});
  std::vector<std::vector<std::uint32_t>> stored(rows);
  for (std::uint32_t i = 0; i < rows; ++i)
    for (std::uint32_t j = 0; j < clms; ++j) stored[rows - 1 - i].push_back(index(i, j));
  s.pixels = bmpfix::rows(bits, stored);
  bmpfix::save(path, bmpfix::build(s));
}

// The pixels of a 24-bit picture file, row by row from the top.
inline std::vector<pixRGB_t> read24(const std::string& path, std::uint32_t* rows = nullptr,
                                    std::uint32_t* clms = nullptr) {
  bmp_t in(path, bmp_t::in_e, 8);
  std::vector<pixRGB_t> pixels;
  if (rows) *rows = in.ySize();
  if (clms) *clms = in.xSize();
  // The sizes are handed out before this check, so a caller gets them even when the picture is
  // unusable or not 24-bit and the vector comes back empty.
  if (!in || in.bits() != 24) return pixels;
  for (std::uint32_t i = 0; i < in.ySize(); ++i) {
    rowLock_t row(in, i);
    for (std::uint32_t j = 0; j < in.xSize(); ++j) {
      const std::uint8_t* p = row.data() + 3 * j;
      pixels.push_back({p[0], p[1], p[2]});
    }
  }
  return pixels;
}

inline std::string fileText(const std::string& path) {
  // Opening at the end makes tellg give the file's length. If the file can't be opened the text is
  // empty, and the seek and read do nothing.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::string text(f ? static_cast<std::size_t>(f.tellg()) : 0, '\0');
  f.seekg(0);
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

inline void writeText(const std::string& path, const std::string& text) {
  // Replaces any earlier content. The temporary stream closes at the end of the statement, so the
  // file is complete on return.
  std::ofstream(path, std::ios::binary) << text;
}

// The report as the box words it, from the four figures as %g prints them.
inline std::string report(const std::string& x, const std::string& y, const std::string& rect,
                          const std::string& avg) {
  // The runs of spaces and the one at the end belong to the text, since tests compare it whole.
  return "X_Balance = " + x + ", Y_Balance = " + y + ";   Rect_Balance = " + rect +
         "   |   Average_Br-s = " + avg + " ";
}

}  // namespace testpict
