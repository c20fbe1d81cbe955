// Thumbnails: their size, area averaging, the marks, and the PNG file.
#include "report/thumbnail.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../balance/testpict.h"
#include "decode/compose.h"
#include "jpegread.h"

using balancetool::thumbSink_t;

namespace {

using rgb_t = std::array<std::uint8_t, 3>;
using pixelFn_t = std::function<rgb_t(std::uint32_t i, std::uint32_t j)>;  // red, green, blue

// Feeds a bgr24 picture to a sink, top row first or bottom row first.
void feed(thumbSink_t& sink, std::uint32_t w, std::uint32_t h, const pixelFn_t& px,
          bool bottomUp = false) {
  decode::header_t hd;
  hd.width = w;
  hd.height = h;
  hd.bottomUp = bottomUp;
  ASSERT_TRUE(sink.begin(hd));
  std::vector<std::uint8_t> row(std::size_t{3} * w);
  for (std::uint32_t k = 0; k < h; ++k) {
    const std::uint32_t i = bottomUp ? h - 1 - k : k;
    for (std::uint32_t j = 0; j < w; ++j) {
      const rgb_t c = px(i, j);
      row[3 * j] = c[2];
      row[3 * j + 1] = c[1];
      row[3 * j + 2] = c[0];
    }
    ASSERT_TRUE(sink.row(i, row.data()));
  }
}

rgb_t at(const thumbSink_t& t, std::uint32_t i, std::uint32_t j) {
  const std::uint8_t* p = &t.rgb()[3 * (std::size_t{i} * t.width() + j)];
  return {p[0], p[1], p[2]};
}

constexpr rgb_t white = {255, 255, 255}, black = {0, 0, 0};

struct size_t_ {
  std::uint32_t w, h, tw, th;
};

TEST(Thumbnail, LongestSideIs256) {
  for (const size_t_ s :
       {size_t_{640, 480, 256, 192}, size_t_{480, 640, 192, 256}, size_t_{100, 50, 256, 128},
        size_t_{3, 3, 256, 256}, size_t_{1, 1000, 1, 256}, size_t_{5000, 7, 256, 1}}) {
    thumbSink_t t;
    feed(t, s.w, s.h, [](auto, auto) { return white; });
    t.finish(false, 0, 0);
    EXPECT_EQ(t.width(), s.tw) << s.w << " x " << s.h;
    EXPECT_EQ(t.height(), s.th) << s.w << " x " << s.h;
    EXPECT_EQ(t.rgb().size(), std::size_t{3} * s.tw * s.th);
  }
}

TEST(Thumbnail, AreaAveragingKeepsThinLines) {
  // 1024 x 1024 with a one-pixel black column at 401 and a black row at 802: scaled by 4,
  // each leaves a quarter of its blackness in one thumbnail column (row), nothing elsewhere.
  thumbSink_t t;
  feed(t, 1024, 1024, [](auto i, auto j) { return j == 401 || i == 802 ? black : white; });
  t.finish(false, 0, 0);
  ASSERT_EQ(t.width(), 256u);
  const std::uint8_t quarter = 191;  // 255 x 3/4, rounded
  EXPECT_EQ(at(t, 10, 100), (rgb_t{quarter, quarter, quarter}));
  EXPECT_EQ(at(t, 10, 99), white);
  EXPECT_EQ(at(t, 10, 101), white);
  EXPECT_EQ(at(t, 200, 10), (rgb_t{quarter, quarter, quarter}));
  // Where they cross: 7 of the 16 pixels are black.
  EXPECT_EQ(at(t, 200, 100)[0], 143);  // 255 x 9/16, rounded
  // A column that straddles two thumbnail columns (scale 3 to 1 on 768 columns is exact,
  // so use 640: 2.5 pixels to one) shares its weight between them.
  thumbSink_t s;
  feed(s, 640, 10, [](auto, auto j) { return j == 2 ? black : white; });
  s.finish(false, 0, 0);
  // Column 2 is half in thumbnail column 0 ([0, 2.5)) and half in column 1.
  EXPECT_EQ(at(s, 0, 0)[0], 204);  // 255 x (1 - 0.5 / 2.5)
  EXPECT_EQ(at(s, 0, 1)[0], 204);
}

// Each thumbnail pixel against the exact area average, worked out pixel by pixel: the picture
// column x covers [x tw, (x + 1) tw) and thumbnail column d covers [d w, (d + 1) w).
TEST(Thumbnail, EveryPixelIsTheExactAreaAverage) {
  // Overlap of the thumbnail's cell a (cells of length len) and the picture's cell b (of
  // length plen).
  const auto overlap = [](std::uint64_t a, std::uint64_t len, std::uint64_t b, std::uint64_t plen) {
    const std::uint64_t lo = std::max(a * len, b * plen),
                        hi = std::min((a + 1) * len, (b + 1) * plen);
    return hi > lo ? hi - lo : 0;
  };
  for (const auto& [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {640, 480}, {1000, 301}, {301, 1000}, {257, 513}, {3001, 23}, {300, 200}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const pixelFn_t px = [](std::uint32_t i, std::uint32_t j) {
      return rgb_t{static_cast<std::uint8_t>(i * 31 + j * 7), static_cast<std::uint8_t>(j * j),
                   static_cast<std::uint8_t>((i * j) >> 3)};
    };
    for (const bool bottomUp : {false, true}) {
      thumbSink_t t;
      feed(t, w, h, px, bottomUp);
      t.finish(false, 0, 0);
      const std::uint32_t tw = t.width(), th = t.height();
      std::vector<double> sum(std::size_t{3} * tw * th, 0);
      for (std::uint32_t i = 0; i < h; ++i) {
        for (std::uint32_t j = 0; j < w; ++j) {
          const rgb_t c = px(i, j);
          for (std::uint32_t r = std::uint32_t(std::uint64_t{i} * th / h); r < th; ++r) {
            const std::uint64_t oy = overlap(r, h, i, th);
            if (oy == 0) break;
            for (std::uint32_t d = std::uint32_t(std::uint64_t{j} * tw / w); d < tw; ++d) {
              const std::uint64_t ox = overlap(d, w, j, tw);
              if (ox == 0) break;
              for (std::size_t k = 0; k < 3; ++k)
                sum[3 * (std::size_t{r} * tw + d) + k] += double(c[k]) * double(ox * oy);
            }
          }
        }
      }
      int wrong = 0;
      for (std::uint32_t r = 0; r < th; ++r) {
        for (std::uint32_t d = 0; d < tw; ++d) {
          // The middle's mark is painted over.
          if (std::abs(int(r) - int(th / 2)) <= 4 && std::abs(int(d) - int(tw / 2)) <= 4) continue;
          for (std::size_t k = 0; k < 3; ++k) {
            const double want = sum[3 * (std::size_t{r} * tw + d) + k] / (double(w) * h);
            if (std::abs(double(at(t, r, d)[k]) - want) > 0.5 + 1e-9 && ++wrong < 5)
              ADD_FAILURE() << "row " << r << " column " << d << " channel " << k << ": "
                            << int(at(t, r, d)[k]) << " for " << want;
          }
        }
      }
      EXPECT_EQ(wrong, 0) << (bottomUp ? "bottom row first" : "top row first");
    }
  }
}

TEST(Thumbnail, RowOrderAndPaletteDoNotMatter) {
  const pixelFn_t px = [](std::uint32_t i, std::uint32_t j) {
    return rgb_t{static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(j * 3),
                 static_cast<std::uint8_t>((i + j) % 2 ? 255 : 0)};
  };
  thumbSink_t down, up;
  feed(down, 300, 200, px);
  feed(up, 300, 200, px, true);
  down.finish(false, 0, 0);
  up.finish(false, 0, 0);
  EXPECT_EQ(down.rgb(), up.rgb());
  // Rows in no order at all (a band cannot fill up at once) give the same thumbnail too.
  thumbSink_t shuffled;
  decode::header_t hd0;
  hd0.width = 300;
  hd0.height = 200;
  ASSERT_TRUE(shuffled.begin(hd0));
  std::vector<std::uint8_t> bgr(3 * 300);
  for (std::uint32_t k = 0; k < 200; ++k) {
    const std::uint32_t i = (k * 73) % 200;  // 73 and 200 are coprime: every row once
    for (std::uint32_t j = 0; j < 300; ++j) {
      const rgb_t c = px(i, j);
      bgr[3 * j] = c[2];
      bgr[3 * j + 1] = c[1];
      bgr[3 * j + 2] = c[0];
    }
    shuffled.row(i, bgr.data());
  }
  shuffled.finish(false, 0, 0);
  EXPECT_EQ(shuffled.rgb(), down.rgb());

  // A file that ends halfway: the rows it held as before, black below.
  thumbSink_t half;
  ASSERT_TRUE(half.begin(hd0));
  for (std::uint32_t i = 0; i < 100; ++i) {
    for (std::uint32_t j = 0; j < 300; ++j) {
      const rgb_t c = px(i, j);
      bgr[3 * j] = c[2];
      bgr[3 * j + 1] = c[1];
      bgr[3 * j + 2] = c[0];
    }
    half.row(i, bgr.data());
  }
  half.finish(false, 0, 0);
  ASSERT_EQ(half.height(), 171u);
  for (const std::uint32_t j : {0u, 77u, 255u}) {
    EXPECT_EQ(at(half, 10, j), at(down, 10, j));
    EXPECT_EQ(at(half, 150, j), black);
  }

  // A 4-bit picture through its palette: the same as its colours given directly.
  const std::array<rgb_t, 2> colours = {rgb_t{10, 20, 30}, rgb_t{200, 100, 0}};
  const auto index = [](std::uint32_t i, std::uint32_t j) { return (i / 3 + j) % 2; };
  decode::header_t hd;
  hd.width = 9;
  hd.height = 5;
  hd.format = decode::pixfmt_t::index4_e;
  hd.palette.resize(16);
  for (std::size_t e = 0; e < colours.size(); ++e)
    hd.palette[e] = {colours[e][2], colours[e][1], colours[e][0], 0};
  thumbSink_t pal, direct;
  ASSERT_TRUE(pal.begin(hd));
  for (std::uint32_t i = 0; i < hd.height; ++i) {
    std::array<std::uint8_t, 5> row{};
    for (std::uint32_t j = 0; j < hd.width; ++j)
      row[j / 2] = static_cast<std::uint8_t>(row[j / 2] | index(i, j) << (j % 2 ? 0 : 4));
    pal.row(i, row.data());
  }
  feed(direct, 9, 5, [&](auto i, auto j) { return colours[index(i, j)]; });
  pal.finish(false, 0, 0);
  direct.finish(false, 0, 0);
  EXPECT_EQ(pal.rgb(), direct.rgb());
}

TEST(Thumbnail, CrossAtTheScaledCentreMarkAtTheMiddle) {
  struct mark_t {
    std::int32_t Ic, Jc;
    std::uint32_t ti, tj;  // where the cross's middle lands
  };
  // 1000 x 500 scales to 256 x 128.
  for (const mark_t m :
       {mark_t{250, 500, 64, 128}, mark_t{0, 999, 0, 255}, mark_t{400, 100, 102, 25}}) {
    thumbSink_t t;
    feed(t, 1000, 500, [](auto, auto) { return white; });
    t.finish(true, m.Ic, m.Jc);
    ASSERT_EQ(t.width(), 256u);
    const rgb_t red = {255, 0, 0};
    EXPECT_EQ(at(t, m.ti, m.tj), red) << m.Ic << ", " << m.Jc;
    // Its bars have a fixed length whatever the picture's size: 7 pixels each way.
    if (m.tj >= 7) {
      EXPECT_EQ(at(t, m.ti, m.tj - 7), red);
      EXPECT_NE(at(t, m.ti, m.tj - 9), red);
    }
  }
  // The middle's square, three pixels out from the middle, is blue; no cross when not asked.
  thumbSink_t t;
  feed(t, 1000, 500, [](auto, auto) { return white; });
  t.finish(false, 250, 500);
  EXPECT_EQ(at(t, 64 - 3, 128), (rgb_t{0, 64, 255}));
  EXPECT_EQ(at(t, 64, 128), white);
}

TEST(Thumbnail, VeryWidePicturesWithoutBands) {
  // Wider than bands are made for: rows are summed across one by one, to the same result.
  const std::uint32_t w = balancetool::bandMaxWidth + 2;
  thumbSink_t t;
  feed(t, w, 3, [&](auto, auto j) { return j < w / 2 ? black : white; });
  t.finish(false, 0, 0);
  ASSERT_EQ(t.width(), 256u);
  ASSERT_EQ(t.height(), 1u);
  EXPECT_EQ(at(t, 0, 10), black);
  EXPECT_EQ(at(t, 0, 250), white);
}

// Where the header offers pieces, every row is summed across as it comes, whole or in pieces:
// the same thumbnail, byte for byte, as rows through bands (divided in 32 bits or not) or
// without, in order or interlaced as a GIF's lines come.
TEST(Thumbnail, RowsInPiecesGiveTheSameThumbnailByteForByte) {
  enum class order_t { down, up, interlaced };
  struct case_t {
    const char* name;
    std::uint32_t w, h;
    order_t order;
    decode::pixfmt_t format = decode::pixfmt_t::bgr24_e;  // otherwise whole rows of indexes
  };
  const std::uint32_t wide = balancetool::bandMaxWidth + 2;
  const std::vector<case_t> cases = {
      {"bands in 32 bits", 640, 480, order_t::down},
      {"bands in 32 bits, bottom row first", 1000, 301, order_t::up},
      {"bands in 32 bits, interlaced", 1000, 301, order_t::interlaced},
      {"bands in 64 bits, interlaced", 300, 200, order_t::interlaced},
      {"scaled up", 100, 50, order_t::up},
      {"without bands", wide, 3, order_t::down},
      {"8-bit indexes, interlaced", 5000, 301, order_t::interlaced, decode::pixfmt_t::index8_e},
      {"4-bit indexes", 4100, 50, order_t::up, decode::pixfmt_t::index4_e},
  };
  // Stretches of a row, in turn of one colour (a run) and of distinct pixels.
  constexpr std::array<std::uint32_t, 6> stretches = {1, 7, 300, 2, 45, 4099};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> rows;
    if (c.order == order_t::interlaced) {
      for (const auto& [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}})
        for (std::uint32_t y = start; y < c.h; y += step) rows.push_back(y);
    } else {
      for (std::uint32_t k = 0; k < c.h; ++k)
        rows.push_back(c.order == order_t::up ? c.h - 1 - k : k);
    }
    decode::header_t hd;
    hd.width = c.w;
    hd.height = c.h;
    hd.format = c.format;
    if (c.format != decode::pixfmt_t::bgr24_e) {
      hd.palette.resize(256);
      for (std::size_t e = 0; e < 256; ++e)
        hd.palette[e] = {static_cast<std::uint8_t>(e), static_cast<std::uint8_t>(e * 7),
                         static_cast<std::uint8_t>(255 - e), 0};
    }
    decode::header_t offered = hd;
    offered.pieceBytes = 0;
    thumbSink_t whole, pieces;
    ASSERT_TRUE(whole.begin(hd));
    ASSERT_TRUE(pieces.begin(offered));
    const std::uint32_t bits = decode::bitsPerPixel(c.format);
    std::vector<std::uint8_t> row(std::size_t{c.w} * bits / 8 + 1);
    for (const std::uint32_t y : rows) {
      std::uint32_t x = 0;
      for (std::size_t k = 0; x < c.w; ++k) {
        const std::uint32_t n = std::min(stretches[k % stretches.size()], c.w - x);
        for (std::uint32_t j = x; j < x + n; ++j) {
          const std::uint32_t v = k % 2 == 0 ? x * 3 + y : j * 5 + y * 11;  // a run: one colour
          if (bits == 24) {
            for (std::uint32_t b = 0; b < 3; ++b)
              row[3 * std::size_t{j} + b] = static_cast<std::uint8_t>(v >> (3 * b));
          } else if (bits == 8) {
            row[j] = static_cast<std::uint8_t>(v);
          } else {
            std::uint8_t& p = row[j / 2];
            p = static_cast<std::uint8_t>(j % 2 ? (p & 0xF0) | (v & 15) : (v & 15) << 4);
          }
        }
        if (bits == 24) {
          ASSERT_TRUE(pieces.piece(y, x, n, &row[3 * std::size_t{x}], k % 2 == 0));
        }
        x += n;
      }
      ASSERT_TRUE(whole.row(y, row.data()));
      if (bits != 24) {
        ASSERT_TRUE(pieces.row(y, row.data()));
      }
    }
    whole.finish(true, c.h / 3, c.w / 5);
    pieces.finish(true, c.h / 3, c.w / 5);
    ASSERT_FALSE(whole.rgb().empty());
    EXPECT_TRUE(whole.rgb() == pieces.rgb());
  }
}

TEST(Thumbnail, NoPixelsNoThumbnail) {
  thumbSink_t t;
  decode::header_t hd;
  hd.width = 0;
  hd.height = 10;
  EXPECT_TRUE(t.begin(hd));
  t.finish(true, 0, 0);
  EXPECT_TRUE(t.rgb().empty());
  EXPECT_FALSE(t.problem().empty());
}

TEST(Thumbnail, TeeHandsEveryRowToBoth) {
  struct count_t : decode::rowSink_t {
    bool begin(const decode::header_t&) override { return true; }
    bool row(std::uint32_t, const std::uint8_t*) override { return ++rows < stopAt; }
    std::uint32_t rows = 0, stopAt = 1000;
  } a, b;
  decode::teeSink_t tee(a, b);
  std::vector<std::uint8_t> data(3 * 4 * 10);
  EXPECT_TRUE(tee.block(9, 10, data.data(), 12, true));
  EXPECT_EQ(a.rows, 10u);
  EXPECT_EQ(b.rows, 10u);
  b.stopAt = 12;
  EXPECT_FALSE(tee.block(0, 10, data.data(), 12, false));
  EXPECT_EQ(b.rows, 12u);
}

TEST(Thumbnail, TapHandsTheRowsACutFileLacksOnlyWhenTheReaderWantsThem) {
  // A bitmap cut within its pixels: a reader that declines the missing rows gets only the
  // file's rows through the tap, and the thumbnail no more than those.
  testpict::tempDir_t dir;
  const std::string path = dir / "p.bmp";
  testpict::writeIndexed(path, 40, 300, 4, {{0, 0, 0}, {255, 255, 255}},
                         [](std::uint32_t i, std::uint32_t j) { return (i + j) % 2; });
  const std::string whole = testpict::fileText(path);
  const std::string bytes = whole.substr(0, whole.size() - 152 * 25);  // 25 rows of 152 bytes
  for (const bool wanted : {false, true}) {
    SCOPED_TRACE(wanted ? "wanted" : "declined");
    decode::problem_t why;
    auto dec = decode::openMemory(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                  why, decode::limits_t{});
    ASSERT_TRUE(dec) << why.text;
    struct reader_t : decode::rowSink_t {
      bool begin(const decode::header_t&) override { return true; }
      bool row(std::uint32_t, const std::uint8_t*) override { return ++rows, true; }
      bool wantsMissingRows(std::uint32_t) override { return want; }
      std::uint32_t rows = 0;
      bool want = false;
    } reader;
    reader.want = wanted;
    thumbSink_t thumb;
    decode::tapDecoder_t tap(*dec, thumb);
    EXPECT_FALSE(tap.rows(reader));
    EXPECT_EQ(tap.rowsInFile(), 15u);
    EXPECT_EQ(reader.rows, wanted ? 40u : 15u);
  }
}

TEST(Thumbnail, TapHandsTheDecodersRowsToBoth) {
  // A 4-bit bitmap decoded once: the reader gets every row once, the thumbnail the same
  // rows, and so the same thumbnail as from the picture's rows handed over directly.
  testpict::tempDir_t dir;
  const std::string path = dir / "p.bmp";
  const std::vector<pixRGB_t> palette = {{0, 0, 0}, {255, 255, 255}, {0, 0, 255}};
  const auto index = [](std::uint32_t i, std::uint32_t j) { return (i * 3 + j / 7) % 3; };
  testpict::writeIndexed(path, 37, 300, 4, palette, index);
  const std::string bytes = testpict::fileText(path);
  decode::problem_t why;
  auto dec = decode::openMemory(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                why, decode::limits_t{});
  ASSERT_TRUE(dec) << why.text;
  struct reader_t : decode::rowSink_t {
    bool begin(const decode::header_t& h) override { return seen.assign(h.height, 0), true; }
    bool row(std::uint32_t y, const std::uint8_t*) override { return ++seen.at(y), true; }
    std::vector<int> seen;
  } reader;
  thumbSink_t tapped, direct;
  decode::tapDecoder_t tap(*dec, tapped);
  EXPECT_EQ(tap.header().width, 300u);
  EXPECT_TRUE(tap.rows(reader));
  EXPECT_EQ(reader.seen, std::vector<int>(37, 1));
  EXPECT_EQ(tap.rowsInFile(), 37u);

  feed(direct, 300, 37, [&](auto i, auto j) {
    const pixRGB_t p = palette[index(i, j)];
    return rgb_t{p.red, p.grn, p.blu};
  });
  tapped.finish(false, 0, 0);
  direct.finish(false, 0, 0);
  EXPECT_EQ(tapped.rgb(), direct.rgb());
}

// 4:4:4, so that a one-pixel red line on white stays red beside white.
TEST(ThumbnailJpeg, FullColourReadsBackNear) {
  testpict::tempDir_t dir;
  constexpr std::uint32_t w = 33, h = 17;
  std::vector<std::uint8_t> rgb(3 * w * h, 255);
  for (std::uint32_t i = 0; i < h; ++i) {
    rgb[3 * (i * w + 16) + 1] = rgb[3 * (i * w + 16) + 2] = 0;  // a red column
    for (std::uint32_t j = 0; j < 8; ++j) rgb[3 * (i * w + j)] = rgb[3 * (i * w + j) + 1] = 0;
  }
  std::vector<std::uint8_t> jpeg;
  ASSERT_EQ(balancetool::encodeJpeg(jpeg, rgb.data(), w, h), "");
  const std::string path = dir / "t.jpg";
  testpict::writeText(path, std::string(jpeg.begin(), jpeg.end()));
  jpegRead_t back;
  ASSERT_TRUE(readJpeg(path, back));
  EXPECT_EQ(back.width, w);
  EXPECT_EQ(back.height, h);
  EXPECT_EQ(back.sampling, (std::vector<std::pair<int, int>>{{1, 1}, {1, 1}, {1, 1}}));
  int worst = 0;
  for (std::size_t k = 0; k < rgb.size(); ++k)
    worst = std::max(worst, std::abs(rgb[k] - back.rgb[k]));
  EXPECT_LE(worst, 48);
  const std::uint8_t* red = &back.rgb[3 * (8 * w + 16)];
  EXPECT_GT(red[0], 200);
  EXPECT_LT(red[1], 60);
  EXPECT_LT(red[2], 60);
}

TEST(ThumbnailPng, ReadsBackAndFailsCleanly) {
  testpict::tempDir_t dir;
  std::vector<std::uint8_t> rgb(3 * 5 * 3);
  for (std::size_t k = 0; k < rgb.size(); ++k) rgb[k] = static_cast<std::uint8_t>(k * 5);
  const std::string path = dir / "t.png";
  ASSERT_EQ(balancetool::writePng(path, rgb.data(), 5, 3), "");

  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str()));
  EXPECT_EQ(img.width, 5u);
  EXPECT_EQ(img.height, 3u);
  img.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> back(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, back.data(), 0, nullptr));
  EXPECT_EQ(back, rgb);

  EXPECT_EQ(balancetool::writePng(dir / "no/such/t.png", rgb.data(), 5, 3),
            "No such file or directory");
  // A full disk: the error, and no half-written file left.
  if (std::FILE* full = std::fopen("/dev/full", "wb")) {
    std::fclose(full);
    EXPECT_NE(balancetool::writePng("/dev/full", rgb.data(), 5, 3), "");
  }
}

}  // namespace
