// A small picture of each format read: Execute measures it and writes the 24-bit result
// picture; the same file cut off is never measured and leaves the result picture alone.
#include <gtest/gtest.h>

#include <set>

#include "balance/balance.h"
#include "balance/execute.h"
#include "bmpwin/bmpw.h"
#include "testpict.h"

using namespace testpict;

namespace {

const fs::path data = fs::path(VANTORIL_TEST_SOURCE) / "balance/data";

struct boxesUi_t : executeUi_t {
  void messageBox(const std::string& text, const std::string&) override { boxes.push_back(text); }
  void beginWait() override {}
  void endWait() override {}
  std::vector<std::string> boxes;
};

class formatTest : public ::testing::TestWithParam<const char*> {
 protected:
  tempDir_t dir;
};

TEST_P(formatTest, IsMeasuredAndItsResultPictureWritten) {
  const std::string in = (data / GetParam()).string();
  const bmp_t pict(in, bmp_t::in_e, 8);
  ASSERT_FALSE(!pict) << pict.faultText();
  boxesUi_t ui;
  const std::string out = dir / "out.bmp";
  execute(&pict, ui, out.c_str());
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0], reportText(measure(pict)));
  EXPECT_EQ(ui.boxes[0].rfind("X_Balance = ", 0), 0u) << ui.boxes[0];
  std::uint32_t rows = 0, clms = 0;
  EXPECT_EQ(read24(out, &rows, &clms).size(), std::size_t{pict.ySize()} * pict.xSize());
  EXPECT_EQ(rows, pict.ySize());
  EXPECT_EQ(clms, pict.xSize());
}

TEST_P(formatTest, CutOffIsNeverMeasured) {
  std::string bytes = fileText((data / GetParam()).string());
  bytes.resize(bytes.size() * 3 / 4);
  const std::string in = dir / (std::string("cut-") + GetParam());
  writeText(in, bytes);
  const bmp_t pict(in, bmp_t::in_e, 8);
  const balance_t m = measure(pict);
  EXPECT_EQ(m.status, balanceStatus_t::unusable_e);
  // Where the cut leaves the header whole the file is incomplete; a TIFF whose directory
  // follows its pixels has lost the directory with them.
  EXPECT_TRUE((std::set<std::string>{"truncated", "damaged"}.count(faultCode(m.fault))))
      << faultCode(m.fault);
  EXPECT_FALSE(m.problem.empty());

  const std::string out = dir / "out.bmp";
  writeText(out, "the previous result");
  boxesUi_t ui;
  execute(&pict, ui, out.c_str());
  EXPECT_EQ(ui.boxes, std::vector<std::string>{unusableText(m.problem)});
  EXPECT_EQ(fileText(out), "the previous result");
}

INSTANTIATE_TEST_SUITE_P(Formats, formatTest,
                         ::testing::Values("picture.png", "picture.jpg", "picture.tif",
                                           "picture.gif", "picture.webp", "picture.ppm",
                                           "picture.jxl", "picture.heic", "picture.avif",
                                           "picture.j2k"),
                         [](const auto& p) {
                           std::string name = p.param;
                           return name.substr(name.find('.') + 1);
                         });

}  // namespace
