// The picture window: caption, scroll ranges, painting, Open Picture and its dialog.
#include <sys/stat.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QScrollBar>
#include <QTest>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "balance/execute.h"
#include "bmpwin/bmpw.h"
#include "decode/pixels.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {
// None of the quadrant colours has red 81, so a pixel tells bare window from picture.
const rgb_t background{81, 255, 255};

// Four quadrants of distinct colours, so a pixel tells where it came from.
rgb_t quadrants(int x, int y, int w, int h) {
  // With w = 1000, x = 499 is still left and x = 500 is right. The colours are (10, 120, 30) top
  // left, (200, 120, 220) top right, (10, 20, 220) bottom left and (200, 20, 30) bottom right.
  const bool right = x >= w / 2, bottom = y >= h / 2;
  return {static_cast<std::uint8_t>(right ? 200 : 10), static_cast<std::uint8_t>(bottom ? 20 : 120),
          static_cast<std::uint8_t>(right == bottom ? 30 : 220)};
}
pixelFn_t quadrantsOf(int w, int h) {
  // The sizes are captured by value, because the function returned outlives this call.
  return [w, h](int x, int y) { return quadrants(x, y, w, h); };
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Caption

TEST_F(windowTest, CaptionIsTheNameAloneBeforeAnyPicture) {
  EXPECT_EQ(caption(), "Vantoril");
  EXPECT_EQ(Win->Dib, nullptr);
  EXPECT_EQ(Win->VirtPict, nullptr);
}

struct captionCase_t {
  const char* label;
  std::string file;  // empty: SetCaption(nullptr)
  std::string caption;
};

void PrintTo(const captionCase_t& c, std::ostream* os) {
  *os << c.label;
}

class captionTest : public windowTest, public testing::WithParamInterface<captionCase_t> {};

// The case without a file takes the null name straight to SetCaption; the others go through the
// dialog with a full path and expect the name without its folder.
TEST_P(captionTest, ShowsTheWholeName) {
  const captionCase_t& c = GetParam();
  if (c.file.empty()) {
    Win->SetCaption(nullptr);
    EXPECT_EQ(Win->PictName, "(Untitled)");
  } else {
    writeBmp(c.file, 3, 2, [](int, int) { return rgb_t{1, 2, 3}; });
    openPicture((Dir / c.file).string());
    EXPECT_EQ(Win->PictName, c.file);
    EXPECT_EQ(Win->VPictName, c.file);
    ASSERT_NE(Win->VirtPict, nullptr);
    // The bitmap's operator! reports a fault, so the check passes when there is none, and the
    // fault's text is printed otherwise.
    EXPECT_FALSE(!*Win->VirtPict) << Win->VirtPict->faultText();
  }
  EXPECT_EQ(caption(), c.caption);
}

// 124 characters with the extension: well past 80, yet within the 255 bytes that common file
// systems allow for a name.
const std::string longName = std::string(120, 'n') + ".bmp";
INSTANTIATE_TEST_SUITE_P(
    Cases, captionTest,
    testing::Values(captionCase_t{"Picture", "CAT.BMP", "Vantoril - CAT.BMP"},
                    captionCase_t{"NullName", "", "Vantoril - (Untitled)"},
                    // Longer than the old 80-character buffers: neither cut nor lost.
                    captionCase_t{"LongName", longName, "Vantoril - " + longName}),
    [](const testing::TestParamInfo<captionCase_t>& i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------
// Scroll ranges

struct rangeCase_t {
  const char* label;
  int w, h;
  bool fit;
  long xRange, yRange;
};

void PrintTo(const rangeCase_t& c, std::ostream* os) {
  *os << c.label;
}

class rangeTest : public windowTest, public testing::WithParamInterface<rangeCase_t> {};

// A range is the picture's size less the client's, and never below 0: 1000 - 640 = 360 and 700 -
// 480 = 220. A fitted picture has nothing to scroll, whatever its size.
TEST_P(rangeTest, RangesOfAPictureIn640x480) {
  const rangeCase_t& c = GetParam();
  writeBmp("p.bmp", c.w, c.h, quadrantsOf(c.w, c.h));
  openPicture((Dir / "p.bmp").string());
  ASSERT_NE(Win->Dib, nullptr);
  if (c.fit) choose(CM_FIT);
  // The ranges depend on the client's size, so it is set once more after opening and fitting,
  // which can show or hide the scroll bars.
  resizeClient(640, 480);
  EXPECT_EQ(Win->Scroller->XRange, c.xRange);
  EXPECT_EQ(Win->Scroller->YRange, c.yRange);
  EXPECT_EQ(Win->Scroller->XPos, 0);
  EXPECT_EQ(Win->Scroller->YPos, 0);
  // The scroll bars show exactly when there is something to scroll.
  EXPECT_EQ(platform::gui::scrollBarOf(*Win, Qt::Horizontal)->isVisible(), c.xRange > 0);
  EXPECT_EQ(platform::gui::scrollBarOf(*Win, Qt::Vertical)->isVisible(), c.yRange > 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, rangeTest,
                         testing::Values(rangeCase_t{"Larger", 1000, 700, false, 360, 220},
                                         rangeCase_t{"Smaller", 300, 200, false, 0, 0},
                                         rangeCase_t{"Equal", 640, 480, false, 0, 0},
                                         rangeCase_t{"LargerFitted", 1000, 700, true, 0, 0}),
                         [](const testing::TestParamInfo<rangeCase_t>& i) {
                           return std::string(i.param.label);
                         });

TEST_F(windowTest, NoPictureGivesNoRanges) {
  EXPECT_EQ(Win->Scroller->XRange, 0);
  EXPECT_EQ(Win->Scroller->YRange, 0);
  // The command toggles the setting even when there is no picture to fit.
  choose(CM_FIT);
  EXPECT_EQ(Win->Fit, 1);
}

TEST_F(windowTest, FitOffAgainBringsBackTheRangesAtTheTopLeft) {
  writeBmp("p.bmp", 1000, 700, quadrantsOf(1000, 700));
  openPicture((Dir / "p.bmp").string());
  // Scrolled away from the origin first, so that the zeros below show that the position was reset
  // and not merely left alone.
  Win->Scroller->ScrollTo(200, 100);
  choose(CM_FIT);
  choose(CM_FIT);
  resizeClient(640, 480);
  EXPECT_EQ(Win->Scroller->XRange, 360);
  EXPECT_EQ(Win->Scroller->YRange, 220);
  EXPECT_EQ(Win->Scroller->XPos, 0);
  EXPECT_EQ(Win->Scroller->YPos, 0);
}

TEST_F(windowTest, ResizeReturnsToTheTopLeftAndMinimisingChangesNothing) {
  writeBmp("p.bmp", 1000, 700, quadrantsOf(1000, 700));
  openPicture((Dir / "p.bmp").string());
  resizeClient(640, 480);
  Win->Scroller->ScrollTo(180, 110);
  // If the scroll had not taken, the comparisons after minimising would prove nothing, so the test
  // stops here.
  ASSERT_EQ(Win->Scroller->XPos, 180);
  platform::gui::widgetOf(*App->MainWindow)->showMinimized();
  QCoreApplication::processEvents();
  EXPECT_EQ(Win->Scroller->XPos, 180);
  EXPECT_EQ(Win->Scroller->YPos, 110);
  EXPECT_EQ(Win->Scroller->XRange, 360);
  EXPECT_EQ(Win->Scroller->YRange, 220);

  platform::gui::widgetOf(*App->MainWindow)->showNormal();
  // The position is set again, since restoring the window may itself have changed it and the next
  // resize must start away from the origin.
  Win->Scroller->ScrollTo(180, 110);
  resizeClient(600, 400);
  EXPECT_EQ(Win->Scroller->XPos, 0);
  EXPECT_EQ(Win->Scroller->YPos, 0);
  // The smaller client leaves more to scroll: 1000 - 600 = 400 and 700 - 400 = 300.
  EXPECT_EQ(Win->Scroller->XRange, 400);
  EXPECT_EQ(Win->Scroller->YRange, 300);
}

// ---------------------------------------------------------------------------------------------
// Painting

TEST_F(windowTest, NaturalSizeShowsThePictureTopLeftAndTheClassBackgroundElsewhere) {
  writeBmp("p.bmp", 300, 200, quadrantsOf(300, 200));
  openPicture((Dir / "p.bmp").string());
  const QImage shot = grabClient();
  // The points below are client pixels, so a shot of another size would make them mean other
  // places.
  ASSERT_EQ(shot.size(), QSize(640, 480));
  // The picture's four corners and its middle. The next loop takes the first pixels beyond the
  // right and lower edges, which catches a picture drawn one pixel too large.
  for (auto [x, y] : {std::pair{0, 0}, {299, 0}, {0, 199}, {299, 199}, {150, 100}})
    EXPECT_EQ(rgbAt(shot, x, y), quadrants(x, y, 300, 200)) << x << "," << y;
  for (auto [x, y] : {std::pair{300, 0}, {0, 200}, {639, 479}, {300, 199}})
    EXPECT_EQ(rgbAt(shot, x, y), background) << x << "," << y;
}

TEST_F(windowTest, RowsACutOffFileLacksShowBlack) {
  // 30 pixels of 24 bits: rows of 92 bytes; the file keeps its bottom 5 rows of 20.
  writeBmp("cut.bmp", 30, 20, [](int, int) { return rgb_t{255, 255, 255}; });
  // 54 bytes of headers and 5 rows of 92 (30 x 3 = 90, padded to a multiple of four) make 514
  // bytes. Rows are stored bottom up, so those that remain are picture rows 15 to 19.
  fs::resize_file(Dir / "cut.bmp", 54 + 5 * 92);
#ifdef __GLIBC__
  // malloc now hands out blocks filled with a byte pattern, so rows that nobody cleared would show
  // as something other than black.
  mallopt(M_PERTURB, 0x5A);  // new memory is not zero, as it need not be
#endif
  openPicture((Dir / "cut.bmp").string());
#ifdef __GLIBC__
  // Switched off again at once, as the setting holds for the whole process and the tests after
  // this one.
  mallopt(M_PERTURB, 0);
#endif
  ASSERT_NE(Win->Dib, nullptr);
  const QImage shot = grabClient();
  // Rows 0 to 14 are missing and rows 15 to 19 are there, so 14 and 15 test both sides of the
  // edge.
  for (int y : {0, 7, 14}) EXPECT_EQ(rgbAt(shot, 5, y), (rgb_t{0, 0, 0})) << y;
  for (int y : {15, 19}) EXPECT_EQ(rgbAt(shot, 5, y), (rgb_t{255, 255, 255})) << y;
}

// What the window shows is the analysis copy, pixel for pixel, rows a cut-off file lacks too.
TEST_F(windowTest, ShownPixelsAreTheAnalysisCopys) {
  const std::vector<rgb_t> palette = {{10, 20, 30}, {200, 100, 50}, {0, 250, 0}, {5, 5, 250}};
  writeIndexedBmp("cut8.bmp", 40, 30, 8, palette, [](int x, int y) { return (x + 2 * y) % 4; });
  // The headers take 54 bytes, the four palette entries 4 bytes each, and a row of 40 one-byte
  // pixels needs no padding: 54 + 16 + 480 = 550 bytes.
  fs::resize_file(Dir / "cut8.bmp", 54 + 16 + 12 * 40);  // 12 of the 30 rows
  openPicture((Dir / "cut8.bmp").string());
  ASSERT_NE(Win->VirtPict, nullptr);
  // Without this check the test could pass on a whole picture and say nothing of the missing rows.
  ASSERT_TRUE(Win->VirtPict->incomplete());
  const bmp_t& held = *Win->VirtPict;
  const QImage shot = grabClient();
  // Differences are counted and checked once, so a broken picture gives one failure and not one
  // for each pixel.
  int wrong = 0;
  for (std::uint32_t y = 0; y < held.ySize(); ++y) {
    const rowLock_t row(held, y);
    for (std::uint32_t x = 0; x < held.xSize(); ++x) {
      // The row is still packed as in the file's format: pixelIndex takes the palette index of
      // pixel x out of it, and the palette turns that into the colour to expect.
      const palRGB_t e = held.BmpHdr->palet.entry(pixelIndex(row.data(), x, held.bits()));
      wrong += rgbAt(shot, static_cast<int>(x), static_cast<int>(y)) != rgb_t{e.red, e.grn, e.blu};
    }
  }
  EXPECT_EQ(wrong, 0);
}

// A translucent pixel shows as it would on white paper, as it is measured: never the window's
// background through it, nor the colour hidden under it.
TEST_F(windowTest, AlphaIsCompositedOverWhite) {
  const fs::path suite = fs::path(VANTORIL_BMPSUITE) / "q" / "rgba32-1.bmp";
  // The suite lies outside the test's own data, so its absence skips the test and does not fail
  // it.
  if (!fs::exists(suite)) GTEST_SKIP() << "bitmap test suite not found at " << VANTORIL_BMPSUITE;
  fs::copy_file(suite, Dir / "alpha.bmp");
  // The copy takes over the permissions of the original, and the dialog refuses a read-only file.
  fs::permissions(Dir / "alpha.bmp", fs::perms::owner_write, fs::perm_options::add);
  // Qt reads the file on its own here, as the source of the expected values. ARGB32 is not
  // premultiplied, so the colour under a translucent pixel is kept as stored.
  const QImage stored = QImage((Dir / "alpha.bmp").c_str()).convertToFormat(QImage::Format_ARGB32);
  openPicture((Dir / "alpha.bmp").string());
  ASSERT_TRUE(Seam.boxes.empty());
  const QImage shot = grabClient();
  const auto overWhite = [](int c, int a) {
    // Adding 127 before the division rounds to the nearest value. Black at alpha 128 gives (0 +
    // 127 x 255 + 127) / 255 = 127.
    return static_cast<std::uint8_t>((a * c + (255 - a) * 255 + 127) / 255);
  };
  int translucent = 0;
  for (int y = 0; y < stored.height(); ++y) {
    for (int x = 0; x < stored.width(); ++x) {
      const QRgb p = stored.pixel(x, y);
      const int a = qAlpha(p);
      // Opaque pixels are passed over, as blending leaves them unchanged; the count after the
      // loops makes sure that some translucent ones were compared.
      if (a == 255) continue;
      ++translucent;
      ASSERT_EQ(rgbAt(shot, x, y),
                (rgb_t{overWhite(qRed(p), a), overWhite(qGreen(p), a), overWhite(qBlue(p), a)}))
          << x << "," << y;
    }
  }
  EXPECT_GT(translucent, 0);
}

TEST_F(windowTest, WithoutAPictureOnlyTheBackgroundIsPainted) {
  const QImage shot = grabClient();
  for (auto [x, y] : {std::pair{0, 0}, {320, 240}, {639, 479}})
    EXPECT_EQ(rgbAt(shot, x, y), background);
}

TEST_F(windowTest, ScrolledViewShowsThePictureFromTheScrollPosition) {
  writeBmp("p.bmp", 1000, 700, quadrantsOf(1000, 700));
  openPicture((Dir / "p.bmp").string());
  resizeClient(640, 480);
  // The bars are moved here and not the scroller, so this also tests that a bar's movement reaches
  // XPos. 360 and 220 are the ends of the ranges, which puts the picture's last pixel (999, 699)
  // at client (639, 479).
  platform::gui::scrollBarOf(*Win, Qt::Horizontal)->setValue(360);
  platform::gui::scrollBarOf(*Win, Qt::Vertical)->setValue(220);
  EXPECT_EQ(Win->Scroller->XPos, 360);
  const QImage shot = grabClient();
  // Client (139, 279) is picture (499, 499), the last pixel before the quadrants change.
  EXPECT_EQ(rgbAt(shot, 139, 279), quadrants(499, 499, 1000, 700));
  EXPECT_EQ(rgbAt(shot, 140, 280), quadrants(500, 500, 1000, 700));
  EXPECT_EQ(rgbAt(shot, 639, 479), quadrants(999, 699, 1000, 700));
}

// An 8-bit picture is converted for the screen one view at a time: a repaint of part of the
// view, a scroll and a smaller window each show the picture's own pixels.
TEST_F(windowTest, IndexedPictureShowsItsPixelsAfterPartialRepaintsScrollsAndResizes) {
  std::vector<rgb_t> palette(256);
  // Red equals the index, so no two entries share a colour and a wrong index cannot pass unseen.
  for (std::size_t i = 0; i < palette.size(); ++i)
    palette[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                  static_cast<std::uint8_t>(i * 7)};
  // One step in x changes the index by 3 and one in y by 5, so a view that is off by a single
  // pixel in either direction differs almost everywhere.
  auto index = [](int x, int y) { return (x * 3 + y * 5) % 256; };
  writeIndexedBmp("p.bmp", 1000, 700, 8, palette, index);
  openPicture((Dir / "p.bmp").string());
  resizeClient(640, 480);
  QWidget* area = platform::gui::clientAreaOf(*Win);
  // Pixels of `rect` of the client area that are not the picture's at the scroll position.
  auto wrong = [&](const QImage& shot, const QRect& rect) {
    // Read at each call, so the same check serves before and after scrolling and resizing.
    const auto x0 = static_cast<int>(Win->Scroller->XPos),
               y0 = static_cast<int>(Win->Scroller->YPos);
    int n = 0;
    // QRect's bottom and right are the last row and column inside it, hence the inclusive
    // comparisons.
    for (int y = rect.top(); y <= rect.bottom(); ++y)
      for (int x = rect.left(); x <= rect.right(); ++x)
        n += rgbAt(shot, x, y) != palette[static_cast<std::size_t>(index(x0 + x, y0 + y))];
    return n;
  };
  EXPECT_EQ(wrong(grabClient(), area->rect()), 0);
  const QRect some(100, 50, 200, 120);
  QImage partial(area->size(), QImage::Format_RGB32);
  partial.fill(Qt::black);
  // The offset puts the region at the same coordinates in the image as in the client area, so the
  // check can use one rectangle for both.
  area->render(&partial, some.topLeft(), QRegion(some));
  EXPECT_EQ(wrong(partial, some), 0);
  // The rectangle's last column is 299, so this is column 300, just outside. No palette entry is
  // black, so a black pixel cannot have come from the picture.
  EXPECT_EQ(partial.pixel(some.right() + 1, some.top()), qRgb(0, 0, 0));  // left as it was
  Win->Scroller->ScrollTo(360, 220);
  EXPECT_EQ(wrong(grabClient(), area->rect()), 0);
  resizeClient(300, 200);
  EXPECT_EQ(wrong(grabClient(), area->rect()), 0);
}

// The picture is stretched in each direction on its own, without keeping its proportions. Client
// (319, 239) maps to 319 x 100 / 640 = 49 and 239 x 50 / 480 = 24, the last pixel of the upper
// left quadrant; (320, 240) maps to (50, 25), the first of the lower right.
TEST_F(windowTest, FitStretchesThePictureOverTheClientArea) {
  writeBmp("p.bmp", 100, 50, quadrantsOf(100, 50));
  openPicture((Dir / "p.bmp").string());
  choose(CM_FIT);
  for (int pass = 0; pass < 2; ++pass) {  // the second paint reuses the stretched image
    const QImage shot = grabClient();
    EXPECT_EQ(rgbAt(shot, 0, 0), quadrants(0, 0, 100, 50));
    EXPECT_EQ(rgbAt(shot, 319, 239), quadrants(49, 24, 100, 50));
    EXPECT_EQ(rgbAt(shot, 320, 240), quadrants(50, 25, 100, 50));
    EXPECT_EQ(rgbAt(shot, 639, 479), quadrants(99, 49, 100, 50));
  }
  resizeClient(400, 300);  // a new size, a new stretch
  const QImage shot = grabClient();
  // In 400 x 300 the same border lies at 200 and 150: 199 x 100 / 400 = 49 and 149 x 50 / 300 =
  // 24.
  EXPECT_EQ(rgbAt(shot, 199, 149), quadrants(49, 24, 100, 50));
  EXPECT_EQ(rgbAt(shot, 399, 299), quadrants(99, 49, 100, 50));
}

// ---------------------------------------------------------------------------------------------
// Open Picture

TEST_F(windowTest, CancelChangesNothing) {
  writeBmp("p.bmp", 30, 20, quadrantsOf(30, 20));
  openPicture((Dir / "p.bmp").string());
  // The addresses are kept to compare later: a cancelled dialog must leave the very same objects
  // in place, not equal ones read anew.
  const TDib* dib = Win->Dib;
  const bmp_t* virt = Win->VirtPict;
  openPicture(std::nullopt);
  EXPECT_EQ(Win->Dib, dib);
  EXPECT_EQ(Win->VirtPict, virt);
  EXPECT_EQ(Win->PictName, "p.bmp");
  EXPECT_EQ(Win->VPictName, "p.bmp");
  EXPECT_EQ(caption(), "Vantoril - p.bmp");
  EXPECT_TRUE(Seam.boxes.empty());
  EXPECT_FALSE(waitCursorShown());
}

TEST_F(windowTest, UnreadablePictureSaysSoAndKeepsThePreviousOne) {
  writeBmp("p.bmp", 30, 20, quadrantsOf(30, 20));
  openPicture((Dir / "p.bmp").string());
  const TDib* dib = Win->Dib;
  const bmp_t* virt = Win->VirtPict;
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // window opens it.
  std::ofstream("bad.bmp") << "not a bitmap";
  openPicture((Dir / "bad.bmp").string());
  ASSERT_EQ(Seam.boxes.size(), 1u);
  EXPECT_EQ(Seam.boxes[0].text, "Cannot open bitmap file");
  EXPECT_EQ(Seam.boxes[0].caption, "Vantoril");
  EXPECT_EQ(Seam.boxes[0].type, MB_OK);
  // The analysis copy, names and caption stay with the picture on the screen.
  EXPECT_EQ(Win->Dib, dib);
  EXPECT_EQ(Win->VirtPict, virt);
  EXPECT_EQ(Win->PictName, "p.bmp");
  EXPECT_EQ(Win->VPictName, "p.bmp");
  EXPECT_EQ(caption(), "Vantoril - p.bmp");
  EXPECT_EQ(Win->PixelWidth, 30);
  EXPECT_FALSE(waitCursorShown());
}

TEST_F(windowTest, SecondOpenStartsAtTheFileChosenFirstAndMovesTheCurrentFolder) {
  fs::create_directories("a");
  fs::create_directories("b");
  writeBmp("a/one.bmp", 4, 4, quadrantsOf(4, 4));
  writeBmp("b/two.bmp", 6, 6, quadrantsOf(6, 6));
  openPicture((Dir / "a/one.bmp").string());
  // The system reports the current folder with links resolved, while the temporary folder may be
  // reached through one, so the expected path is made canonical.
  EXPECT_EQ(fs::current_path(), fs::canonical(Dir / "a"));
  openPicture((Dir / "b/two.bmp").string());
  ASSERT_EQ(Seam.requests.size(), 2u);
  // The start file is the path as it was chosen, so here it is compared without resolving links.
  EXPECT_EQ(Seam.requests[1].startFile, (Dir / "a/one.bmp").string());
  // The filters are compared as one string, so adding a format or changing the order of the
  // extensions needs a change here too.
  EXPECT_EQ(Seam.requests[1].nameFilters,
            "Bitmap Files (*.BMP,*.DIB) (*.bmp *.dib);;"
            "All Pictures (*.bmp *.dib *.png *.jpg *.jpeg *.jpe *.tif *.tiff *.webp *.gif *.pbm "
            "*.pgm *.ppm *.pnm *.pam *.jxl *.heic *.heif *.avif *.jp2 *.j2k *.j2c *.jpx);;"
            "All Files (*) (*)");
  EXPECT_EQ(fs::current_path(), fs::canonical(Dir / "b"));
  EXPECT_EQ(Win->PixelWidth, 6);
  EXPECT_EQ(caption(), "Vantoril - two.bmp");
}

TEST_F(windowTest, NameWithoutExtensionGetsTheDefaultOne) {
  writeBmp("cat.bmp", 5, 5, quadrantsOf(5, 5));
  openPicture((Dir / "cat").string());
  EXPECT_EQ(Win->PictName, "cat.bmp");
  EXPECT_EQ(Win->PixelWidth, 5);
}

struct refusalCase_t {
  const char* label;
  std::string file;     // what the user chooses first
  mode_t fileMode;      // given to the file (0: none made)
  mode_t dirMode;       // given to its folder
  const char* because;  // the box says this
};

void PrintTo(const refusalCase_t& c, std::ostream* os) {
  *os << c.label;
}

class refusalTest : public windowTest, public testing::WithParamInterface<refusalCase_t> {};

// Two answers are queued for one command: the refused name and then the good one that openPicture
// adds. One box and two requests show that the dialog came back by itself.
TEST_P(refusalTest, DialogRefusesAndSaysWhyThenLetsTheUserChooseAgain) {
  const refusalCase_t& c = GetParam();
  fs::create_directories("ro");
  if (c.fileMode) {
    // The file is written before its folder loses write permission; afterwards it could not be
    // created.
    writeBmp(fs::path("ro") / c.file, 5, 5, quadrantsOf(5, 5));
    ::chmod(("ro/" + c.file).c_str(), c.fileMode);
  }
  ::chmod("ro", c.dirMode);
  writeBmp("good.bmp", 7, 7, quadrantsOf(7, 7));
  const std::string refused = (Dir / "ro" / c.file).string();
  Seam.answers.push_back(refused);
  openPicture((Dir / "good.bmp").string());
  ASSERT_EQ(Seam.boxes.size(), 1u);
  EXPECT_NE(Seam.boxes[0].text.find(refused), std::string::npos) << Seam.boxes[0].text;
  EXPECT_NE(Seam.boxes[0].text.find(c.because), std::string::npos) << Seam.boxes[0].text;
  ASSERT_EQ(Seam.requests.size(), 2u);
  EXPECT_EQ(Seam.requests[1].startFile, refused);  // the dialog stays on the refused name
  EXPECT_EQ(Win->PictName, "good.bmp");
  EXPECT_EQ(Win->PixelWidth, 7);
}

// One answer is queued, so when the dialog comes back after the refusal the empty queue cancels
// it. Nothing was opened before, so the window must still be without a picture.
TEST_P(refusalTest, CancelAfterARefusalChangesNothing) {
  const refusalCase_t& c = GetParam();
  fs::create_directories("ro");
  if (c.fileMode) {
    writeBmp(fs::path("ro") / c.file, 5, 5, quadrantsOf(5, 5));
    ::chmod(("ro/" + c.file).c_str(), c.fileMode);
  }
  ::chmod("ro", c.dirMode);
  openPicture((Dir / "ro" / c.file).string());
  EXPECT_EQ(Seam.boxes.size(), 1u);
  EXPECT_EQ(Win->Dib, nullptr);
  EXPECT_EQ(Win->VirtPict, nullptr);
  EXPECT_EQ(caption(), "Vantoril");
  EXPECT_EQ(fs::current_path(), fs::canonical(Dir));
}

// Each case has a single obstacle: a file without write permission in a writable folder, a
// writable file in a folder without write permission, and a name with no file behind it.
INSTANTIATE_TEST_SUITE_P(
    Cases, refusalTest,
    testing::Values(refusalCase_t{"ReadOnlyFile", "r.bmp", 0444, 0755, "read-only"},
                    refusalCase_t{"WriteProtectedFolder", "w.bmp", 0644, 0555, "write-protected"},
                    refusalCase_t{"MissingFile", "none.bmp", 0, 0755, "not found"}),
    [](const testing::TestParamInfo<refusalCase_t>& i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------
// Execute

TEST_F(windowTest, ExecuteFromTheMenuWritesOutBmpAndShowsTheReport) {
  fs::create_directories("pics");
  // One black pixel, top left, among three white ones. The average brightness is (0 + 1 + 1 + 1) /
  // 4 = 0.75, and blackness left of and above the middle gives -1 for X and 1 for Y.
  writeBmp("pics/p.bmp", 2, 2, [](int x, int y) {
    return x == 0 && y == 0 ? rgb_t{0, 0, 0} : rgb_t{255, 255, 255};
  });
  openPicture((Dir / "pics/p.bmp").string());
  choose(CM_EXECUTE);
  ASSERT_EQ(Seam.boxes.size(), 1u);
  EXPECT_EQ(Seam.boxes[0].text,
            "X_Balance = -1, Y_Balance = 1;   Rect_Balance = 1   |   Average_Br-s = 0.75 ");
  EXPECT_EQ(Seam.boxes[0].caption, "Blackness Balance");
  EXPECT_TRUE(Seam.boxes[0].waitCursor);
  EXPECT_TRUE(fs::exists(Dir / "pics/out.bmp"));  // beside the picture chosen last
  EXPECT_FALSE(waitCursorShown());
}

TEST_F(windowTest, ExecuteWithoutAPictureDoesNothing) {
  choose(CM_EXECUTE);
  EXPECT_TRUE(Seam.boxes.empty());
  EXPECT_FALSE(fs::exists("out.bmp"));
  EXPECT_FALSE(waitCursorShown());
}

TEST_F(windowTest, WaitCursorIsGoneAfterEveryCommand) {
  writeBmp("p.bmp", 30, 20, quadrantsOf(30, 20));
  std::ofstream("bad.bmp") << "x";
  // The order matters: the unreadable file comes while p.bmp is shown, and as it does not replace
  // that picture, the later steps still have one to fit and to measure. Its box is also the first
  // one recorded.
  const std::vector<std::function<void()>> steps = {
      [&] { openPicture((Dir / "p.bmp").string()); },
      [&] { openPicture((Dir / "bad.bmp").string()); },
      [&] { openPicture(std::nullopt); },
      [&] { choose(CM_FIT); },
      [&] { choose(CM_EXECUTE); },
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i]();
    EXPECT_FALSE(waitCursorShown()) << "after step " << i;
  }
  // The failure box came up while the picture was being read, under the hourglass.
  ASSERT_FALSE(Seam.boxes.empty());
  EXPECT_TRUE(Seam.boxes[0].waitCursor);
}

// Wider than the toolkit's reader takes: the display copy is read all the same.
struct wideCase_t {
  const char* label;
  int bits;
};
void PrintTo(const wideCase_t& c, std::ostream* os) {
  *os << c.label;
}

class wideTest : public windowTest, public testing::WithParamInterface<wideCase_t> {};

TEST_P(wideTest, PictureWiderThan16384IsShown) {
  // 16385 is one column more than the limit, so the last column, 16384, is the one at stake.
  const int w = 16385, h = 3, bits = GetParam().bits;
  const std::vector<rgb_t> palette = {{0, 0, 0}, {250, 10, 10}, {10, 250, 10}, {10, 10, 250}};
  // Neighbours alternate between entries 0 and 1. In the top row column 16384 moves up by 2, from
  // entry 0 to entry 2, a colour found nowhere else in the picture.
  auto index = [](int x, int y) { return (x + y) % 2 + (x >= 16384 ? 2 : 0) * (y == 0); };
  auto colour = [&](int x, int y) {
    // The remainder keeps the index within the depth: at 1 bit entry 2 becomes 0, while at the
    // other depths it stays 2.
    const int i = index(x, y) % (1 << bits);
    return palette[static_cast<std::size_t>(i)];
  };
  if (bits == 24)
    writeBmp("wide.bmp", w, h, colour);
  else
    writeIndexedBmp("wide.bmp", w, h, bits,
                    std::vector<rgb_t>(palette.begin(), palette.begin() + std::min(4, 1 << bits)),
                    [&](int x, int y) { return index(x, y) % (1 << bits); });
  openPicture((Dir / "wide.bmp").string());
  // The message is built when the check fails, and then there is a box to take the text from.
  ASSERT_TRUE(Seam.boxes.empty()) << Seam.boxes[0].text;
  EXPECT_EQ(Win->PixelWidth, w);
  EXPECT_EQ(Win->PixelHeight, h);
  Win->Scroller->ScrollTo(w, 0);
  const QImage shot = grabClient();
  // The scroll asked for more than the range allows, so the position reached is read back. In a
  // client 640 wide it is 16385 - 640 = 15745, and columns 16383 and 16384 are seen at 638 and
  // 639.
  const long x0 = Win->Scroller->XPos;
  for (int y = 0; y < h; ++y)
    for (int x : {0, 1, w - 2, w - 1})
      if (x >= x0 && x - x0 < shot.width()) {
        EXPECT_EQ(rgbAt(shot, static_cast<int>(x - x0), y), colour(x, y)) << x << "," << y;
      }
}

INSTANTIATE_TEST_SUITE_P(Cases, wideTest,
                         testing::Values(wideCase_t{"OneBit", 1}, wideCase_t{"FourBits", 4},
                                         wideCase_t{"EightBits", 8}, wideCase_t{"Rgb", 24}),
                         [](const testing::TestParamInfo<wideCase_t>& i) {
                           return std::string(i.param.label);
                         });

// ---------------------------------------------------------------------------------------------
// The result over the picture, the status bar

namespace {
// White, with a dark block right of the middle: the centre of blackness lies inside it.
rgb_t blockLowRight(int x, int y) {
  // The picture is pure black and white, so red in out.bmp can come from the cross alone.
  return x >= 400 && x < 460 && y >= 250 && y < 330 ? rgb_t{0, 0, 0} : rgb_t{255, 255, 255};
}

std::string statusText(const TArenaApp& app) {
  return app.MainWindow->GetStatusText();
}
}  // namespace

struct crossCase_t {
  const char* label;
  bool fit;
  long x, y;  // scrolled to
};
void PrintTo(const crossCase_t& c, std::ostream* os) {
  *os << c.label;
}
class crossTest : public windowTest, public testing::WithParamInterface<crossCase_t> {};

// After Execute the window shows what out.bmp holds, cross and all: pixel for pixel at natural
// size wherever it is scrolled, and stretched as the picture is in fit mode.
TEST_P(crossTest, WindowShowsOutBmpWithItsCross) {
  const crossCase_t& c = GetParam();
  writeBmp("p.bmp", 1000, 700, blockLowRight);
  openPicture((Dir / "p.bmp").string());
  choose(CM_EXECUTE);
  ASSERT_EQ(Seam.boxes.size(), 1u);
  // rfind with position 0 tests for a beginning: it gives 0 when the text starts with these words.
  // A box with an error would stop the test here, before out.bmp is looked at.
  ASSERT_EQ(Seam.boxes[0].text.rfind("X_Balance", 0), 0u);
  const QImage out((Dir / "out.bmp").c_str());
  ASSERT_EQ(out.size(), QSize(1000, 700));
  ASSERT_EQ(rgbAt(out, Jc, Ic), (rgb_t{255, 0, 0}));
  // Fit is switched on after Execute, so the stretched image has to take in the cross as well.
  if (c.fit) choose(CM_FIT);
  Win->Scroller->ScrollTo(c.x, c.y);
  const QImage shot = grabClient();
  const long x0 = Win->Scroller->XPos, y0 = Win->Scroller->YPos;
  int wrong = 0, red = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      // In fit mode a client pixel maps back by its share of the width: with 640 columns, x = 320
      // shows picture column 320 x 1000 / 640 = 500. At natural size the scroll position is added.
      const int sx = c.fit ? x * 1000 / shot.width() : static_cast<int>(x + x0);
      const int sy = c.fit ? y * 700 / shot.height() : static_cast<int>(y + y0);
      const rgb_t want = rgbAt(out, sx, sy);
      wrong += rgbAt(shot, x, y) != want;
      // Red is counted in the expected pixels, so a view that missed the cross would fail and not
      // pass without having tested it.
      red += want == rgb_t{255, 0, 0};
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(red, 0) << "the cross is in view";
  // Another picture: no cross.
  writeBmp("q.bmp", 1000, 700, blockLowRight);
  // The fit setting stays on when another picture is opened, so the plain shot is stretched too,
  // and the pixel where the cross was must have its own colour again.
  openPicture((Dir / "q.bmp").string());
  if (c.fit) {
    const QImage plain = grabClient();
    EXPECT_EQ(rgbAt(plain, Jc * plain.width() / 1000, Ic * plain.height() / 700),
              blockLowRight(Jc, Ic));
  }
  EXPECT_FALSE(Win->Crossed);
}

INSTANTIATE_TEST_SUITE_P(Cases, crossTest,
                         testing::Values(crossCase_t{"Natural", false, 0, 0},
                                         crossCase_t{"NaturalScrolled", false, 300, 200},
                                         crossCase_t{"Fit", true, 0, 0}),
                         [](const testing::TestParamInfo<crossCase_t>& i) {
                           return std::string(i.param.label);
                         });

// Where out.bmp went is shortened in its middle when the line does not fit, so that its end
// shows; the whole line is the tooltip. Before any picture the bar says how to begin.
TEST_F(windowTest, StatusBarShowsTheEndOfALongPathAndSaysHowToBegin) {
  EXPECT_EQ(statusText(*App), "File > Open Picture opens a picture");
  // Two folders of 60 characters make the path too wide for the line, and the space in the last
  // name shows that the cut does not depend on words.
  const fs::path deep = Dir / std::string(60, 'a') / std::string(60, 'b') / "last folder";
  fs::create_directories(deep);
  writeBmp(deep / "p.bmp", 2, 2, [](int x, int) { return x ? rgb_t{0, 0, 0} : rgb_t{9, 9, 9}; });
  openPicture((deep / "p.bmp").string());
  resizeClient(1000, 300);  // the figures fit, the path does not
  ASSERT_EQ(Win->GetClientRect().Width(), 1000);
  choose(CM_EXECUTE);
  auto* line = platform::gui::widgetOf(*App->MainWindow)->findChild<QLabel*>("statusLine");
  ASSERT_NE(line, nullptr);
  // The bar's layout gives the line its width in events of its own: a loaded machine may take
  // a few rounds.
  for (int round = 0; round < 500 && !line->text().endsWith("out.bmp"); ++round) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string shown = line->text().toStdString();
  // The label's own text is the shortened one, so the full line is compared through the tooltip.
  EXPECT_EQ(line->toolTip().toStdString(), statusText(*App));
  EXPECT_EQ(statusText(*App).rfind("X_Balance", 0), 0u);
  EXPECT_EQ(shown.rfind("X_Balance", 0), 0u) << shown;
  EXPECT_NE(shown.find("\u2026"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("last folder/out.bmp")) << shown;
  // The text is measured in the label's own font against the room inside its frame, so a line that
  // the widget itself would clip does not pass.
  EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->contentsRect().width());
}

TEST_F(windowTest, StatusBarSaysWhatWasOpenedMeasuredAndWritten) {
  fs::create_directories("pics");
  writeBmp("pics/p.bmp", 2, 2, [](int x, int y) {
    return x == 0 && y == 0 ? rgb_t{0, 0, 0} : rgb_t{255, 255, 255};
  });
  openPicture((Dir / "pics/p.bmp").string());
  EXPECT_EQ(statusText(*App), "p.bmp: 2 x 2 pixels, 24 bits per pixel");
  // The report's figures and the path of out.bmp come together in one line; the folder is
  // canonical because the window made it current and then asked for it.
  choose(CM_EXECUTE);
  EXPECT_EQ(statusText(*App),
            "X_Balance = -1, Y_Balance = 1;   Rect_Balance = 1   |   Average_Br-s = 0.75   out.bmp "
            "written to " +
                (fs::canonical(Dir / "pics") / "out.bmp").string());

  // A cut-off file says so as it opens, and shows the rows it has.
  writeBmp(Dir / "pics/cut.bmp", 30, 20, [](int, int) { return rgb_t{255, 255, 255}; });
  // Five rows of 92 bytes stay behind the 54 bytes of headers, so 20 - 5 = 15 rows are missing.
  fs::resize_file(Dir / "pics/cut.bmp", 54 + 5 * 92);
  openPicture((Dir / "pics/cut.bmp").string());
  EXPECT_EQ(statusText(*App), "cut.bmp: the file is incomplete: it lacks 15 of its 20 rows");
  EXPECT_EQ(caption(), "Vantoril - cut.bmp");

  // A file that cannot be read: the box's words stay, the name and reason are below.
  std::ofstream(Dir / "pics/bad.bmp") << "not a bitmap at all";
  // The report from Execute was recorded too; without clearing it, the count below would be 2.
  Seam.boxes.clear();
  openPicture((Dir / "pics/bad.bmp").string());
  ASSERT_EQ(Seam.boxes.size(), 1u);
  EXPECT_EQ(Seam.boxes[0].text, "Cannot open bitmap file");
  EXPECT_EQ(statusText(*App).rfind("Cannot open bad.bmp: ", 0), 0u) << statusText(*App);
  // Longer than the prefix alone, so some reason follows it. The wording of the reason is left
  // open.
  EXPECT_GT(statusText(*App).size(), std::string("Cannot open bad.bmp: ").size());
  EXPECT_EQ(caption(), "Vantoril - cut.bmp");
}

// ---------------------------------------------------------------------------------------------
// Reading off the user-interface thread

namespace {
// Atomic, because the test sets it on one thread while the reader polls it on another.
std::atomic<bool> gateOpen{true};
// Waits for the gate, or until the window asks the read to stop.
std::unique_ptr<bmp_t> gatedReader(const std::string& path, const loadProgress_t& progress) {
  while (!gateOpen && progress(0, 0)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The same progress function is passed on, so a read that was told to stop at the gate can be
  // stopped in the decoder too.
  return readPicture(path, progress);
}
}  // namespace

TEST_F(windowTest, EscapeCancelsAReadAndThePictureShownStays) {
  writeBmp("one.bmp", 300, 200, quadrantsOf(300, 200));
  writeBmp("two.bmp", 50, 40, [](int, int) { return rgb_t{0, 0, 0}; });
  openPicture((Dir / "one.bmp").string());
  const TDib* dib = Win->Dib;
  const bmp_t* virt = Win->VirtPict;
  pictureReader = gatedReader;
  gateOpen = false;
  // Queued and triggered by hand, because openPicture would go on to settle, which waits for a
  // read that the closed gate holds back.
  Seam.answers.push_back((Dir / "two.bmp").string());
  action(CM_PICTOPEN)->trigger();
  ASSERT_TRUE(Win->Loading());
  EXPECT_TRUE(waitCursorShown());
  // The window keeps painting while the picture is read.
  const QImage meanwhile = grabClient();
  EXPECT_EQ(rgbAt(meanwhile, 10, 10), quadrants(10, 10, 300, 200));
  EXPECT_EQ(caption(), "Vantoril - one.bmp");

  QTest::keyClick(platform::gui::clientAreaOf(*Win), Qt::Key_Escape);
  // Checked straight after the key while the gate is still closed: the window gives the read up at
  // once and does not wait for its thread.
  EXPECT_FALSE(Win->Loading());
  EXPECT_FALSE(waitCursorShown());
  EXPECT_EQ(statusText(*App), "Opening two.bmp was cancelled");
  gateOpen = true;
  QTest::qWait(100);  // the abandoned read ends and is dropped
  // The usual reader is put back for the tests that follow, once the abandoned read has had time
  // to end.
  pictureReader = readPicture;
  EXPECT_EQ(Win->Dib, dib);
  EXPECT_EQ(Win->VirtPict, virt);
  EXPECT_EQ(caption(), "Vantoril - one.bmp");
  EXPECT_EQ(rgbAt(grabClient(), 10, 10), quadrants(10, 10, 300, 200));
  EXPECT_TRUE(Seam.boxes.empty());
}

namespace {
// Holds the read at its first report from within the picture until released, and keeps what
// the read told and how it ended.
struct heldRead_t {
  // Guards the fields below, which the reading thread and the test both use. The one condition
  // variable serves both directions: held and done are told to the test, released to the reader.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, released = false, done = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> told;
  fault_t fault = fault_t::none_e;
};
// Points to an object local to the test, so it is set before the read starts, and the test must
// wait for done before that object goes away.
heldRead_t* heldRead = nullptr;
std::unique_ptr<bmp_t> holdingReader(const std::string& path, const loadProgress_t& progress) {
  heldRead_t& h = *heldRead;
  auto pict = readPicture(path, [&](std::uint32_t done, std::uint32_t total) {
    // Called before the lock is taken, so the window's own callback does not run while the mutex
    // is held.
    bool go = progress(done, total);
    std::unique_lock<std::mutex> lock(h.m);
    h.told.emplace_back(done, total);
    // Neither the report at the start nor the one at the end will do, as the read must be stopped
    // part way; held makes this happen once.
    if (done > 0 && done < total && !h.held) {
      h.held = true;
      h.cv.notify_all();
      // Waiting gives up the mutex, which lets the test read what was told and set released.
      h.cv.wait(lock, [&] { return h.released; });
      lock.unlock();
      // The first answer was given before Escape was pressed. Returning it would let the decoder
      // go on, so the window is asked again.
      go = progress(done, total);  // what the window says now
    }
    return go;
  });
  const std::lock_guard<std::mutex> lock(h.m);
  // Taken once readPicture has returned, so the fault is the final one; done is set after it,
  // under the same lock.
  h.fault = pict->fault();
  h.done = true;
  h.cv.notify_all();
  return pict;
}
}  // namespace

// The bar shows the rows the decoder has handed; Escape stops the read itself, part way.
TEST_F(windowTest, TheBarShowsTheRowsReadAndEscapeStopsTheRead) {
  writeBmp("one.bmp", 300, 200, quadrantsOf(300, 200));
  writeBmp("big.bmp", 2000, 1500, [](int x, int y) {
    return rgb_t{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7};
  });
  openPicture((Dir / "one.bmp").string());
  const TDib* dib = Win->Dib;
  const bmp_t* virt = Win->VirtPict;
  heldRead_t h;
  heldRead = &h;
  pictureReader = holdingReader;
  Seam.answers.push_back((Dir / "big.bmp").string());
  action(CM_PICTOPEN)->trigger();
  ASSERT_TRUE(Win->Loading());
  {
    std::unique_lock<std::mutex> lock(h.m);
    // The condition is tested before waiting, so a read that was already held is not missed. The
    // limit keeps a read that never reports from hanging the test.
    ASSERT_TRUE(h.cv.wait_for(lock, std::chrono::seconds(20), [&] { return h.held; }));
  }
  QTest::qWait(50);  // the update the read posted
  // The bar is not looked for in the client area but from the top-level window that contains it.
  auto* bar = platform::gui::clientAreaOf(*Win)->window()->findChild<QProgressBar*>();
  ASSERT_NE(bar, nullptr);
  std::uint32_t done = 0, total = 0;
  {
    const std::lock_guard<std::mutex> lock(h.m);
    // The reader is blocked, so the last entry is the report it is held at and cannot change
    // before the checks below.
    std::tie(done, total) = h.told.back();
  }
  EXPECT_EQ(total, 1500u);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->maximum(), 1000);
  // The bar counts in thousandths: 300 rows of 1500 would be 300 x 1000 / 1500 = 200.
  EXPECT_EQ(bar->value(), static_cast<int>(done * 1000 / total));
  // The division cuts off, so a single row of 1500 would still give 0; the held report must cover
  // at least two rows.
  EXPECT_GT(bar->value(), 0);

  QTest::keyClick(platform::gui::clientAreaOf(*Win), Qt::Key_Escape);
  EXPECT_FALSE(Win->Loading());
  {
    std::unique_lock<std::mutex> lock(h.m);
    // Released after Escape, so that the reader's second question to the window is answered with a
    // stop.
    h.released = true;
    h.cv.notify_all();
    // Beyond this point the reader no longer touches h, which is what allows the pointer to be
    // cleared and h to go out of scope.
    ASSERT_TRUE(h.cv.wait_for(lock, std::chrono::seconds(20), [&] { return h.done; }));
    // Stopped where it was told to: nothing read after that report.
    EXPECT_EQ(h.told.back().first, done);
    EXPECT_EQ(h.fault, fault_t::cancelled_e);
  }
  // Gives the event loop time to take in the end of the read before the window's state is
  // compared.
  QTest::qWait(50);
  pictureReader = readPicture;
  heldRead = nullptr;
  EXPECT_EQ(statusText(*App), "Opening big.bmp was cancelled");
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(Win->Dib, dib);
  EXPECT_EQ(Win->VirtPict, virt);
  EXPECT_EQ(caption(), "Vantoril - one.bmp");
  EXPECT_EQ(rgbAt(grabClient(), 10, 10), quadrants(10, 10, 300, 200));
  EXPECT_TRUE(Seam.boxes.empty());
}

// ---------------------------------------------------------------------------------------------
// The keyboard and dropped files

struct keyCase_t {
  const char* label;
  Qt::Key key;
  long fromX, fromY;
  long x, y;  // after the key
};
void PrintTo(const keyCase_t& c, std::ostream* os) {
  *os << c.label;
}
class keyTest : public windowTest, public testing::WithParamInterface<keyCase_t> {};

// 1000 x 700 in 640 x 480: ranges 360 and 220, a line is 16 pixels, a page the client area.
TEST_P(keyTest, KeysScrollAsTheScrollBarsDo) {
  const keyCase_t& c = GetParam();
  writeBmp("p.bmp", 1000, 700, quadrantsOf(1000, 700));
  openPicture((Dir / "p.bmp").string());
  resizeClient(640, 480);
  Win->Scroller->ScrollTo(c.fromX, c.fromY);
  QTest::keyClick(platform::gui::clientAreaOf(*Win), c.key);
  EXPECT_EQ(Win->Scroller->XPos, c.x);
  EXPECT_EQ(Win->Scroller->YPos, c.y);
  const QImage shot = grabClient();
  EXPECT_EQ(rgbAt(shot, 139, 279),
            quadrants(static_cast<int>(139 + c.x), static_cast<int>(279 + c.y), 1000, 700));
}

// Left from 10 stops at 0 and not at -6, and a page down of 480 stops at the end of the range,
// 220. Home moves in the vertical direction alone: from (50, 200) it leaves x at 50.
INSTANTIATE_TEST_SUITE_P(Cases, keyTest,
                         testing::Values(keyCase_t{"Down", Qt::Key_Down, 0, 0, 0, 16},
                                         keyCase_t{"Up", Qt::Key_Up, 0, 100, 0, 84},
                                         keyCase_t{"Right", Qt::Key_Right, 0, 0, 16, 0},
                                         keyCase_t{"Left", Qt::Key_Left, 10, 0, 0, 0},
                                         keyCase_t{"PageDown", Qt::Key_PageDown, 0, 0, 0, 220},
                                         keyCase_t{"PageUp", Qt::Key_PageUp, 0, 220, 0, 0},
                                         keyCase_t{"End", Qt::Key_End, 0, 0, 0, 220},
                                         keyCase_t{"Home", Qt::Key_Home, 50, 200, 50, 0}),
                         [](const testing::TestParamInfo<keyCase_t>& i) {
                           return std::string(i.param.label);
                         });

TEST_F(windowTest, DroppedFileOpensAsIfChosenInTheDialog) {
  fs::create_directories("drop");
  writeBmp("drop/d", 8, 6, quadrantsOf(8, 6));  // no extension, as typed
  fs::rename("drop/d", "drop/d.bmp");
  QWidget* host = platform::gui::widgetOf(*Win);
  // Sends what Qt sends for a real drag: an enter event that the window must accept, then the
  // drop. Both events keep a pointer to data, which therefore lives until the end of the call.
  auto drop = [&](const fs::path& path) {
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(path.string()))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(host, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(host, &dropped);
    // The drop starts a read as the menu command does, so its result is there to check only after
    // waiting.
    settle();
  };
  drop(Dir / "drop/d");  // the default extension is added
  EXPECT_EQ(caption(), "Vantoril - d.bmp");
  EXPECT_EQ(Win->PixelWidth, 8);
  EXPECT_EQ(fs::current_path(), fs::canonical(Dir / "drop"));
  EXPECT_TRUE(Seam.boxes.empty());
  drop(Dir / "drop");  // a folder is refused as the dialog refuses it
  ASSERT_EQ(Seam.boxes.size(), 1u);
  EXPECT_NE(Seam.boxes[0].text.find("This is a folder"), std::string::npos);
  // The refused folder leaves the picture opened by the first drop in place.
  EXPECT_EQ(caption(), "Vantoril - d.bmp");
}

// Every picture of both public suites and one of each format: the window shows the analysis
// copy's pixels, converted by the measurement's own row converter.
TEST_F(windowTest, EverySuitePictureShowsTheAnalysisCopysPixels) {
  std::vector<fs::path> files;
  const std::vector<fs::path> roots = {fs::path(VANTORIL_BMPSUITE), fs::path(VANTORIL_PNGSUITE),
                                       fs::path(VANTORIL_TEST_SOURCE) / "balance/data"};
  for (const fs::path& root : roots) {
    // A suite that is not installed is passed over; the test is skipped only when no root gives a
    // file.
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string ext = e.path().extension().string();
      // These extensions mark files that lie beside the pictures and are not pictures themselves.
      if (e.is_regular_file() && ext != ".tsv" && ext != ".md" && ext != ".rgb")
        files.push_back(e.path());
    }
  }
  if (files.empty()) GTEST_SKIP() << "no test suite found";
  // A directory is listed in no fixed order; sorting gives the same sequence on each run.
  std::sort(files.begin(), files.end());
  int shown = 0;
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.string());
    // One name is used again for files with the same extension, so the folder does not fill up,
    // and the extension stays as it was.
    const fs::path copy = Dir / ("pict" + f.extension().string());
    fs::copy_file(f, copy, fs::copy_options::overwrite_existing);
    // A read-only original would give a read-only copy, which the dialog refuses before anything
    // is decoded.
    fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
    openPicture(copy.string());
    if (!Seam.boxes.empty() || Win->VirtPict == nullptr || !*Win->VirtPict) {
      // Emptied here so that the next file is judged by its own boxes.
      Seam.boxes.clear();  // refused: nothing of it is shown or measured
      continue;
    }
    const bmp_t& held = *Win->VirtPict;
    // The shot covers the 640 x 480 client, so a larger picture could not be compared whole.
    if (held.xSize() > 640 || held.ySize() > 480) continue;
    // Made anew for each picture, as the converter depends on the row format in which that picture
    // is held.
    const decode::toBgr_t toBgr(held.rowFormat());
    std::vector<std::uint8_t> bgr(std::size_t{3} * held.xSize());
    const QImage shot = grabClient();
    int wrong = 0;
    for (std::uint32_t y = 0; y < held.ySize(); ++y) {
      const rowLock_t row(held, y);
      // The converted row has three bytes for a pixel, blue first: pixel 2 has its blue at 6, its
      // green at 7 and its red at 8.
      toBgr(row.data(), bgr.data(), held.xSize());
      for (std::uint32_t x = 0; x < held.xSize(); ++x)
        wrong += rgbAt(shot, static_cast<int>(x), static_cast<int>(y)) !=
                 rgb_t{bgr[3 * x + 2], bgr[3 * x + 1], bgr[3 * x]};
    }
    EXPECT_EQ(wrong, 0);
    ++shown;
  }
  // Fails if all the files were refused or too large, when the loop would have compared nothing.
  EXPECT_GT(shown, 0);
}
