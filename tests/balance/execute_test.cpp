// The Execute command's order of boxes, its cursor and its result picture on every path.
#include "balance/execute.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "../support/bmpfixture.h"
#include "balance/balance.h"
#include "bmpwin/bmpw.h"
#include "platform/globalmem.h"
#include "testpict.h"

using namespace testpict;

namespace {

// Records what the command showed, and whether the wait cursor was up at each box.
class fakeUi_t : public executeUi_t {
 public:
  void messageBox(const std::string& text, const std::string& caption) override {
    boxes.push_back(text);
    captions.push_back(caption);
    waitDuringBoxes = waitDuringBoxes && waiting > 0;
  }
  void beginWait() override {
    ++waiting;
    ++begun;
  }
  void endWait() override { --waiting; }

  std::vector<std::string> boxes, captions;
  int waiting = 0;
  int begun = 0;
  bool waitDuringBoxes = true;
};

class Execute : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every path puts the cursor back, and the boxes are all "Blackness Balance".
    EXPECT_EQ(ui.waiting, 0);
    EXPECT_TRUE(ui.waitDuringBoxes);
    for (const std::string& c : ui.captions) EXPECT_EQ(c, "Blackness Balance");
    EXPECT_EQ(platform::memtest::outstanding().locks, 0);
  }
  // Runs the command on the picture file at `in`, writing dir/out.bmp.
  void run(const std::string& in) {
    bmp_t pict(in, bmp_t::in_e, 8);
    execute(&pict, ui, out.c_str());
  }

  tempDir_t dir;
  std::string out = dir / "out.bmp";
  fakeUi_t ui;
};

const std::string previous = "the previous result";

TEST_F(Execute, NoPictureDoesNothing) {
  execute(nullptr, ui, out.c_str());
  EXPECT_EQ(ui.begun, 0);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(Execute, MeasuredPictureWritesCrossThenReports) {
  write24(dir / "in.bmp", 2, 2, [](auto i, auto j) { return i + j == 0 ? blackPix : white; });
  run(dir / "in.bmp");
  ASSERT_EQ(ui.boxes, std::vector<std::string>{report("-1", "1", "1", "0.75")});
  EXPECT_EQ(Ic, 0);
  EXPECT_EQ(Jc, 0);
  const auto p = read24(out);
  ASSERT_EQ(p.size(), 4u);
  for (const pixRGB_t& px : p) EXPECT_TRUE(px == redPix);
}

TEST_F(Execute, UndefinedKeepsTheLastCentreAndWritesBlack) {
  write24(dir / "a.bmp", 4, 4, [](auto i, auto j) { return i == 3 && j == 3 ? blackPix : white; });
  run(dir / "a.bmp");
  ASSERT_EQ(Ic, 3);
  ASSERT_EQ(Jc, 3);
  write24(dir / "white.bmp", 3, 3, [](auto, auto) { return white; });
  run(dir / "white.bmp");
  EXPECT_EQ(ui.boxes.back(), "Picture is totally black or white. Balance is not defined");
  EXPECT_EQ(Ic, 3);
  EXPECT_EQ(Jc, 3);
  const std::string bytes = fileText(out);
  ASSERT_EQ(bytes.size(), 92u);
  EXPECT_EQ(bytes.substr(54), std::string(38, '\0'));
}

// The picture read from "out.bmp" itself: its rows were read at opening, and the file
// becomes the result.
TEST_F(Execute, PictureReadFromOutBmp) {
  write24(out, 2, 2, [](auto i, auto j) { return i + j == 0 ? blackPix : white; });
  run(out);
  EXPECT_EQ(ui.boxes, std::vector<std::string>{report("-1", "1", "1", "0.75")});
  const auto p = read24(out);
  ASSERT_EQ(p.size(), 4u);
  for (const pixRGB_t& px : p) EXPECT_TRUE(px == redPix);
}

// A picture that could not be read: its reason in the box, and "out.bmp" left as it was.
struct unusable_t {
  const char* name;
  std::string content;  // the file; empty: no file at all
  const char* reason;
};

std::string header(std::uint16_t bits, std::uint32_t compression, std::int32_t width = 2,
                   std::int32_t height = 2) {
  const bmpfix::bytes_t h =
      bmpfix::build({.width = width, .height = height, .bits = bits, .compression = compression});
  return std::string(h.begin(), h.end());
}

void PrintTo(const unusable_t& u, std::ostream* os) {
  *os << u.name;
}

class Unusable : public Execute, public ::testing::WithParamInterface<unusable_t> {};

TEST_P(Unusable, SaysWhyAndLeavesOutAlone) {
  const unusable_t& c = GetParam();
  const std::string in = dir / "in.bmp";
  if (!c.content.empty()) writeText(in, c.content);
  writeText(out, previous);
  run(in);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0], std::string("The picture cannot be measured: ") + c.reason + ".");
  EXPECT_EQ(fileText(out), previous);
}

INSTANTIATE_TEST_SUITE_P(
    Execute, Unusable,
    ::testing::Values(
        unusable_t{"Missing", "", "the file cannot be opened: No such file or directory"},
        unusable_t{"NotAPicture", std::string(100, 'x'),
                   "the file is not a picture of a format that is read"},
        unusable_t{"SixtyFourBits", header(64, 0) + std::string(32, '\0'),
                   "unsupported kind of bitmap: 64 bits per pixel, which is not read"},
        unusable_t{"EmbeddedJpeg", header(24, 4) + std::string(16, '\0'),
                   "the file is a bitmap holding a JPEG picture, which is not read"},
        // 10 rows of 8 bytes, of which the file holds 3 and a half.
        unusable_t{"Incomplete", header(24, 0, 2, 10) + std::string(28, '\x7f'),
                   "the file is incomplete: it lacks 7 of its 10 rows"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(Execute, DegenerateSizeIsUndefined) {
  write24(dir / "in.bmp", 0, 5, [](auto, auto) { return white; });
  run(dir / "in.bmp");
  EXPECT_EQ(ui.boxes, std::vector<std::string>{notDefinedText});
  EXPECT_EQ(fileText(out).size(), 56u);
}

// The result picture cannot be had: the figures still come first, then why it failed.
void expectReportThenFailure(const fakeUi_t& ui, const std::string& out, const std::string& why) {
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[0], report("-0.25", "0.25", "0.6875", "0.501961"));
  EXPECT_EQ(ui.boxes[1],
            "The result picture could not be written to \"" + out + "\": " + why + ".");
}

class ResultFailure : public Execute {
 protected:
  void SetUp() override {
    write24(dir / "in.bmp", 4, 4, [](auto, auto) { return grey; });
  }
};

TEST_F(ResultFailure, FolderMissing) {
  out = dir / "no/such/folder/out.bmp";
  run(dir / "in.bmp");
  expectReportThenFailure(ui, out, "the file cannot be opened: No such file or directory");
}

TEST_F(ResultFailure, PathIsAFolder) {
  fs::create_directory(out);
  run(dir / "in.bmp");
  expectReportThenFailure(ui, out, "it is a directory, not a file");
}

TEST_F(ResultFailure, WriteProtectedFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  fs::create_directory(dir / "ro");
  fs::permissions(dir.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  out = dir / "ro/out.bmp";
  run(dir / "in.bmp");
  expectReportThenFailure(ui, out, "the file cannot be opened: Permission denied");
}

TEST_F(ResultFailure, NoMemoryForItsRows) {
  bmp_t pict(dir / "in.bmp", bmp_t::in_e, 8);
  platform::memtest::failAllocation(1);  // the first row of the result picture
  execute(&pict, ui, out.c_str());
  platform::memtest::failAllocation(0);
  expectReportThenFailure(ui, out, "out of memory for the picture's rows");
  EXPECT_FALSE(fs::exists(out));
}

// A full disk: files may not grow beyond 100 bytes, and the signal that would end us is off.
TEST_F(ResultFailure, DiskFull) {
  bmp_t pict(dir / "in.bmp", bmp_t::in_e, 8);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 100;
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  execute(&pict, ui, out.c_str());
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  expectReportThenFailure(ui, out, "writing the file failed: File too large");
}

}  // namespace
