// vantoril-balance -o: the result picture written row by row from a second reading.
#include "engine/resultout.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "../balance/testpict.h"
#include "../decode/collect.h"
#include "../support/bmpfixture.h"
#include "balance/execute.h"
#include "balance_tool.h"

using namespace testpict;

namespace {

struct quietUi_t : executeUi_t {
  void messageBox(const std::string&, const std::string&) override {}
  void beginWait() override {}
  void endWait() override {}
};

int tool(const std::vector<std::string>& args, std::string* err = nullptr) {
  std::ostringstream out, errs;
  const int status = balancetool::run(args, out, errs, false);
  if (err) *err = errs.str();
  return status;
}

pixRGB_t pattern(std::uint32_t i, std::uint32_t j) {
  return {static_cast<std::uint8_t>(i * 9 + j), static_cast<std::uint8_t>(j * 5),
          static_cast<std::uint8_t>(i * j)};
}

// A 24-bit bitmap stored top row first (negative height): its rows come top first.
void writeTopDown(const std::string& path, std::uint32_t rows, std::uint32_t clms) {
  bmpfix::bytes_t px;
  const std::size_t stride = (clms * 3 + 3) & ~std::size_t{3};
  for (std::uint32_t i = 0; i < rows; ++i) {
    bmpfix::bytes_t row(stride, 0);
    for (std::uint32_t j = 0; j < clms; ++j) {
      const pixRGB_t p = pattern(i, j);
      row[3 * j] = p.blu;
      row[3 * j + 1] = p.grn;
      row[3 * j + 2] = p.red;
    }
    px.insert(px.end(), row.begin(), row.end());
  }
  bmpfix::bmpShape_t shape;
  shape.width = static_cast<std::int32_t>(clms);
  shape.height = -static_cast<std::int32_t>(rows);
  shape.pixels = px;
  const bmpfix::bytes_t f = bmpfix::build(shape);
  writeText(path, std::string(f.begin(), f.end()));
}

class ResultFile : public ::testing::Test {
 protected:
  tempDir_t dir;
};

// Whatever the picture and however its rows come, -o writes the bytes Execute writes.
TEST_F(ResultFile, BitmapIsWhatTheWindowWrites) {
  struct source_t {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<source_t> sources = {
      {"bottomUp24.bmp", [](const std::string& p) { write24(p, 37, 29, pattern); }},
      {"topDown24.bmp", [](const std::string& p) { writeTopDown(p, 23, 31); }},
      {"pal8.bmp",
       [](const std::string& p) {
         writeIndexed(p, 17, 13, 8, {{0, 0, 0}, {200, 100, 50}, {255, 255, 255}},
                      [](auto i, auto j) { return (i + j) % 3; });
       }},
      {"pal1.bmp",
       [](const std::string& p) {
         writeIndexed(p, 9, 70, 1, {{10, 20, 30}, {250, 240, 230}},
                      [](auto i, auto j) { return (i * j) % 5 == 0 ? 1u : 0u; });
       }},
      {"white.bmp",
       [](const std::string& p) { write24(p, 3, 3, [](auto, auto) { return white; }); }},
      // A picture four runs of rows long: the rows are written in several pieces.
      {"tall.bmp", [](const std::string& p) { write24(p, 6000, 250, pattern); }},
  };
  for (const source_t& s : sources) {
    SCOPED_TRACE(s.name);
    const std::string src = dir / s.name;
    s.make(src);
    bmp_t pict(src, bmp_t::in_e, 8);
    quietUi_t ui;
    execute(&pict, ui, (dir / "window.bmp").c_str());
    ASSERT_EQ(tool({"-o", dir / "tool.bmp", src}), 0);
    EXPECT_EQ(fileText(dir / "tool.bmp"), fileText(dir / "window.bmp"));
  }
  // A PNG picture too, made by the tool itself.
  write24(dir / "for.bmp", 21, 34, pattern);
  ASSERT_EQ(tool({"-o", dir / "source.png", dir / "for.bmp"}), 0);
  bmp_t pict(dir / "source.png", bmp_t::in_e, 8);
  quietUi_t ui;
  execute(&pict, ui, (dir / "window.bmp").c_str());
  ASSERT_EQ(tool({"-o", dir / "tool.bmp", dir / "source.png"}), 0);
  EXPECT_EQ(fileText(dir / "tool.bmp"), fileText(dir / "window.bmp"));
}

// The PNG result holds the bitmap result's pixels, whether the rows came bottom or top first.
TEST_F(ResultFile, PngHoldsTheBitmapsPixels) {
  write24(dir / "up.bmp", 300, 41, pattern);
  writeTopDown(dir / "down.bmp", 40, 77);
  write24(dir / "black.bmp", 5, 6, [](auto, auto) { return blackPix; });
  for (const char* name : {"up.bmp", "down.bmp", "black.bmp"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(tool({"-o", dir / "r.bmp", dir / name}), 0);
    ASSERT_EQ(tool({"-o", dir / "r.PNG", dir / name}), 0);
    const decodetest::picture_t bmp = decodetest::decodeFile(dir / "r.bmp");
    const decodetest::picture_t png = decodetest::decodeFile(dir / "r.PNG");
    ASSERT_TRUE(bmp.complete && png.complete);
    EXPECT_EQ(png.header.formatName, "PNG");
    EXPECT_EQ(png.header.width, bmp.header.width);
    EXPECT_EQ(png.header.height, bmp.header.height);
    EXPECT_TRUE(png.rgb == bmp.rgb);
  }
  // No scratch file stays behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 5u);
}

// A bitmap's size fields hold 4 GiB: beyond, only a PNG name is written.
TEST_F(ResultFile, BitmapSizeLimit) {
  balance_t m;
  m.status = balanceStatus_t::measured_e;
  m.rows = 40000;
  m.clms = 40000;
  const std::string missing = dir / "missing.bmp";
  const auto writeResultFile = [&](const std::string& out) {
    return balancetool::writeResultFile(missing, m, out, decode::limits_t{}).text;
  };
  EXPECT_EQ(writeResultFile(dir / "out.bmp"),
            "the picture is too large for a bitmap file (at most 4 GiB); a name ending in .png "
            "writes it as PNG");
  EXPECT_FALSE(fs::exists(dir / "out.bmp"));
  EXPECT_EQ(writeResultFile(dir / "out.png").rfind("the picture could not be read again: ", 0), 0u);
  // At the limit a bitmap is still written (here: the picture is missing), one column more is not.
  m.rows = 1;
  m.clms = 1431655745;  // 54 + 4294967236 + 2 bytes
  EXPECT_EQ(writeResultFile(dir / "out.bmp").rfind("the picture could not", 0), 0u);
  m.clms += 1;
  EXPECT_EQ(writeResultFile(dir / "out.bmp").rfind("the picture is too", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "out.bmp"));
  EXPECT_TRUE(balancetool::pngName("a.png") && balancetool::pngName("A.Png"));
  EXPECT_FALSE(balancetool::pngName("png") || balancetool::pngName("a.png.bmp"));
}

// A tiny file that claims a huge picture: measured as it comes, found incomplete, with no
// memory in proportion to the claim (the whole process's peak).
TEST_F(ResultFile, HugeClaimInATinyFileNeedsNoMemoryForIt) {
  bmpfix::bmpShape_t shape;
  shape.width = 30000;
  shape.height = 30000;
  shape.pixels = bmpfix::bytes_t(300, 7);
  const bmpfix::bytes_t f = bmpfix::build(shape);
  const std::string path = dir / "claim.bmp";
  writeText(path, std::string(f.begin(), f.end()));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string out = dir / "out.txt";
    std::freopen(out.c_str(), "w", stderr);
    ::execl(VANTORIL_BALANCE_TOOL, VANTORIL_BALANCE_TOOL, path.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage use {};
  ASSERT_EQ(::wait4(pid, &status, 0, &use), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(
      fileText(dir / "out.txt").find("the file is incomplete: it lacks 30000 of its 30000 rows"),
      std::string::npos)
      << fileText(dir / "out.txt");
  // 2.7 GB claimed; the process stays far below (ru_maxrss in KiB). The address sanitizer's
  // quarantine keeps freed blocks, so its builds are not held to this.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(use.ru_maxrss, 100 * 1024);
#endif
}

}  // namespace
