// Sinks put together give what each gives alone: over every format and every way a decoder
// may hand its rows, our figures with the field's measures, with a thumbnail, with a result
// picture and under a crop are the figures and bytes of each reading on its own.
#include "decode/compose.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../balance/testpict.h"
#include "../decode/collect.h"
#include "../support/bmpfixture.h"
#include "balance/accumulate.h"
#include "balance/measurepicture.h"
#include "decode/array.h"
#include "engine/budget.h"
#include "engine/pictureconsumers.h"
#include "engine/resultout.h"
#include "report/thumbnail.h"

namespace {

// How the shaped decoder hands its rows: each the way some decoder does.
enum class way_t { rows_e, blocks_e, upward_e, pieces_e, lanes_e, missing_e };

const char* wayName(way_t w) {
  static const char* const names[] = {"rows",   "blocks", "blocks upward",
                                      "pieces", "lanes",  "missing rows"};
  return names[static_cast<int>(w)];
}

// Rows of blue, green, red bytes in memory, handed one way; with missing_e the file holds only
// its first inFile rows (by default half) and the rest come black where the sink wants them.
class shapedDecoder_t final : public decode::decoder_t {
 public:
  shapedDecoder_t(const std::vector<std::uint8_t>& bgr, std::uint32_t w, std::uint32_t h, way_t way,
                  std::uint32_t inFile = ~0u)
      : decoder_t(decode::limits_t{}), Bgr(bgr), Way(way), InFile(inFile == ~0u ? h / 2 : inFile) {
    Header.width = w;
    Header.height = h;
    Header.formatName = "test";
    Header.pieceBytes = 3 * std::uint64_t{w};
    // Upward blocks lie bottom row first, as a bitmap's file holds them.
    for (std::uint32_t y = h; y-- > 0;) Reversed.insert(Reversed.end(), at(y), at(y) + stride());
  }

 private:
  const std::uint8_t* at(std::uint32_t y) const { return Bgr.data() + stride() * y; }
  std::size_t stride() const { return std::size_t{3} * Header.width; }

  bool readRows(decode::rowSink_t& sink) override {
    const std::uint32_t w = Header.width, h = Header.height;
    if (!sink.begin(Header)) return cancelled();
    if (!sink.reading(1, 2)) return cancelled();
    bool ok = true;
    switch (Way) {
      case way_t::rows_e:
        for (std::uint32_t y = 0; y < h && ok; ++y) ok = sink.row(y, at(y));
        break;
      case way_t::blocks_e:
        for (std::uint32_t y = 0; y < h && ok; y += 3)
          ok = sink.block(y, std::min(3u, h - y), at(y), stride(), false);
        break;
      case way_t::upward_e:
        for (std::uint32_t n = 0; n < h && ok; n += 2) {
          const std::uint32_t last = h - 1 - n;
          ok =
              sink.block(last, std::min(2u, h - n), Reversed.data() + stride() * n, stride(), true);
        }
        break;
      case way_t::pieces_e:
        // Bottom row first, each in a pixel, a run of the next pixel's colour and the rest.
        for (std::uint32_t k = 0; k < h && ok; ++k) {
          const std::uint32_t y = h - 1 - k;
          if (!sink.takesPieces() || w < 3) {
            ok = sink.row(y, at(y));
            continue;
          }
          ok = sink.piece(y, 0, 1, at(y), false) && sink.piece(y, 1, 1, at(y) + 3, true) &&
               sink.piece(y, 2, w - 2, at(y) + 6, false);
        }
        break;
      case way_t::lanes_e:
        for (std::uint32_t y = 0; y < h && ok; y += 2)
          ok = sink.blockOn((y / 2) % std::max(1u, sink.lanes()), y, std::min(2u, h - y), at(y),
                            stride(), false);
        break;
      case way_t::missing_e: {
        const std::uint32_t inFile = InFile;
        for (std::uint32_t y = 0; y < inFile && ok; ++y) ok = sink.row(y, at(y));
        if (!ok) break;
        if (!lacks(inFile, stride())) return ended(inFile);
        const std::vector<std::uint8_t> black(stride(), 0);
        for (std::uint32_t y = inFile; y < h && ok; ++y) ok = sink.row(y, black.data());
        if (ok) return ended(inFile);
        break;
      }
    }
    return ok || cancelled();
  }
  bool cancelled() {
    Problem = decode::stoppedProblem();
    return false;
  }

  const std::vector<std::uint8_t>& Bgr;
  std::vector<std::uint8_t> Reversed;
  way_t Way;
  std::uint32_t InFile;
};

// A picture decoded once, as blue, green, red rows.
struct picture_t {
  std::string name;
  std::vector<std::uint8_t> file;  // its file, empty for rows made here
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> bgr;
};

picture_t fromFile(const std::string& name, std::vector<std::uint8_t> bytes) {
  picture_t p;
  p.name = name;
  p.file = std::move(bytes);
  const decodetest::picture_t d = decodetest::decodeBytes(p.file);
  EXPECT_TRUE(d.complete) << name << ": " << d.problem.text;
  p.w = d.header.width;
  p.h = d.header.height;
  p.bgr = d.rgb;
  for (std::size_t k = 0; k < p.bgr.size(); k += 3) std::swap(p.bgr[k], p.bgr[k + 2]);
  return p;
}

std::vector<picture_t> pictures() {
  std::vector<picture_t> v;
  const std::string data = std::string(VANTORIL_TEST_SOURCE) + "/balance/data/";
  for (const char* name :
       {"picture.png", "picture.jpg", "picture.tif", "picture.gif", "picture.webp", "picture.ppm",
        "picture.jxl", "picture.heic", "picture.avif", "picture.j2k"}) {
    const std::string text = testpict::fileText(data + name);
    v.push_back(fromFile(name, std::vector<std::uint8_t>(text.begin(), text.end())));
  }
  // Bitmaps as rows, as a block, as 4-bit indexes and in runs (handed in pieces).
  bmpfix::bmpShape_t s;
  s.width = 13;
  s.height = 9;
  std::vector<std::vector<std::uint32_t>> colours(9);
  for (std::uint32_t i = 0; i < 9; ++i)
    for (std::uint32_t j = 0; j < 13; ++j) {
      const std::uint32_t v8 = (i * 37 + j * 11) % 256;
      colours[i].push_back(v8 << 16 | (255 - v8) << 8 | 40);
    }
  s.pixels = bmpfix::rows(24, colours);
  v.push_back(fromFile("bmp 24-bit", bmpfix::build(s)));
  bmpfix::bmpShape_t q;
  q.width = 11;
  q.height = 7;
  q.bits = 4;
  q.colorsUsed = 4;
  q.palette = {{0, 0, 0}, {255, 255, 255}, {200, 30, 60}, {20, 90, 250}};
  std::vector<std::vector<std::uint32_t>> idx(7);
  for (std::uint32_t i = 0; i < 7; ++i)
    for (std::uint32_t j = 0; j < 11; ++j) idx[i].push_back((i + 2 * j) % 4);
  q.pixels = bmpfix::rows(4, idx);
  v.push_back(fromFile("bmp 4-bit", bmpfix::build(q)));
  bmpfix::bmpShape_t r;
  r.width = 300;
  r.height = 6;
  r.bits = 8;
  r.compression = 1;
  r.colorsUsed = 3;
  r.palette = {{255, 255, 255}, {0, 0, 0}, {90, 160, 30}};
  for (std::uint32_t i = 0; i < 6; ++i)
    r.pixels.insert(r.pixels.end(), {static_cast<std::uint8_t>(20 + 30 * i), 1, 3, 2, 0, 0});
  r.pixels.insert(r.pixels.end(), {0, 1});
  v.push_back(fromFile("bmp rle8", bmpfix::build(r)));
  return v;
}

// Everything one reading gives, to compare.
struct seen_t {
  balance_t m;
  fieldMeasures_t field;
  std::vector<std::uint8_t> thumb;
  std::vector<std::uint8_t> result;  // the result picture's rows, top first

  void expectSame(const seen_t& o) const {
    EXPECT_EQ(m.status, o.m.status);
    EXPECT_EQ(m.fault, o.m.fault);
    EXPECT_EQ(m.problem, o.m.problem);
    EXPECT_EQ(m.rows, o.m.rows);
    EXPECT_EQ(m.clms, o.m.clms);
    EXPECT_TRUE(m.bright_sum == o.m.bright_sum && m.view_sum == o.m.view_sum &&
                m.xview_c == o.m.xview_c && m.yview_c == o.m.yview_c &&
                m.quadr_top == o.m.quadr_top && m.quadr_hi == o.m.quadr_hi &&
                m.quadr_lo == o.m.quadr_lo);
    EXPECT_EQ(m.Ic, o.m.Ic);
    EXPECT_EQ(m.Jc, o.m.Jc);
    EXPECT_EQ(field.dcm, o.field.dcm);
    EXPECT_EQ(field.axesBalance, o.field.axesBalance);
    EXPECT_EQ(field.mirrorSymmetry, o.field.mirrorSymmetry);
    EXPECT_EQ(field.homogeneity, o.field.homogeneity);
    EXPECT_EQ(thumb, o.thumb);
    EXPECT_EQ(result, o.result);
  }
};

const measureSet_t all{true, true, true, true};

// The result picture of a second reading, its rows put where they belong.
std::vector<std::uint8_t> resultOf(decode::decoder_t& d, const balance_t& m) {
  const std::size_t row = std::size_t{3} * d.header().width;
  std::vector<std::uint8_t> out(row * d.header().height);
  const problem_t why = balancetool::resultRows(d, m, [&](std::uint32_t y, const std::uint8_t* p) {
    std::memcpy(out.data() + row * y, p, row);
    return true;
  });
  EXPECT_FALSE(why) << why.text;
  return out;
}

// The reference: each consumer reads the picture's rows alone, one row at a time.
seen_t alone(const picture_t& p, std::uint32_t w, std::uint32_t h,
             const std::vector<std::uint8_t>& bgr, bool missing, std::uint32_t inFile) {
  seen_t s;
  const way_t way = missing ? way_t::missing_e : way_t::rows_e;
  {
    shapedDecoder_t d(bgr, w, h, way, inFile);
    s.m = measure(d, 1);
  }
  if (s.m.status != balanceStatus_t::unusable_e) {
    shapedDecoder_t d(bgr, w, h, way);
    fieldSink_t f(all);
    EXPECT_TRUE(d.rows(f)) << p.name;
    s.field = f.result();
    balancetool::thumbSink_t t;
    shapedDecoder_t e(bgr, w, h, way);
    EXPECT_TRUE(e.rows(t));
    t.finish(true, s.m.Ic, s.m.Jc);
    s.thumb = t.rgb();
    shapedDecoder_t again(bgr, w, h, way);
    s.result = resultOf(again, s.m);
  }
  s.field.asked = all;
  return s;
}

// Our figures with every other consumer at once: the field's measures through the tee, a
// thumbnail through a tap, the result picture from a second reading of the same kind.
seen_t together(const std::function<std::unique_ptr<decode::decoder_t>()>& open) {
  seen_t s;
  balancetool::thumbSink_t t;
  {
    const std::unique_ptr<decode::decoder_t> d = open();
    decode::tapDecoder_t tap(*d, t);
    const fieldReading_t r = measurePicture(tap, all, 2);
    s.m = r.m;
    s.field = r.field;
  }
  if (s.m.status != balanceStatus_t::unusable_e) {
    t.finish(true, s.m.Ic, s.m.Jc);
    s.thumb = t.rgb();
    const std::unique_ptr<decode::decoder_t> again = open();
    s.result = resultOf(*again, s.m);
  }
  s.field.asked = all;
  return s;
}

// A thumbnail as a batch's consumer: its sink fed beside our figures.
class thumbConsumer_t final : public balancetool::consumer_t {
 public:
  std::uint64_t need(const decode::header_t& h) const override {
    return balancetool::thumbSink_t::need(h);
  }
  decode::rowSink_t* sink() override { return &Thumb; }
  void finish(balancetool::record_t&) noexcept override {}
  void leftOut(balancetool::record_t&) noexcept override {}
  balancetool::thumbSink_t Thumb;
};

// The same through the picture's consumers: our figures and a thumbnail fed by one tee.
seen_t consumed(const std::function<std::unique_ptr<decode::decoder_t>()>& open) {
  seen_t s;
  thumbConsumer_t thumb;
  {
    const std::unique_ptr<decode::decoder_t> d = open();
    balancetool::pictureConsumers_t c(all, 2, nullptr, "", decode::limits_t{}, std::nullopt,
                                      &thumb);
    const bool whole = balancetool::readInto(*d, c.all());
    c.figures.ended(whole, d->problem());
    balancetool::record_t r;
    c.figures.finish(r);
    s.m = r.m;
    s.field = r.field;
  }
  if (s.m.status != balanceStatus_t::unusable_e) {
    thumb.Thumb.finish(true, s.m.Ic, s.m.Jc);
    s.thumb = thumb.Thumb.rgb();
    const std::unique_ptr<decode::decoder_t> again = open();
    s.result = resultOf(*again, s.m);
  }
  s.field.asked = all;
  return s;
}

std::unique_ptr<decode::decoder_t> cut(std::unique_ptr<decode::decoder_t> d,
                                       const decode::cropRect_t& rect) {
  return std::make_unique<decode::cropDecoder_t>(std::move(d), rect);
}

TEST(Compose, EveryConsumerPairGivesWhatEachGivesAlone) {
  for (const picture_t& p : pictures()) {
    SCOPED_TRACE(p.name);
    ASSERT_GT(p.w, 2u);
    ASSERT_GT(p.h, 2u);
    // The rectangle without the picture's outer columns and rows, cut from the rows in memory.
    const decode::cropRect_t rect{1, 1, p.w - 2, p.h - 2};
    std::vector<std::uint8_t> inner;
    for (std::uint32_t y = rect.y; y < rect.y + rect.h; ++y) {
      const std::uint8_t* row = p.bgr.data() + (std::size_t{y} * p.w + rect.x) * 3;
      inner.insert(inner.end(), row, row + std::size_t{3} * rect.w);
    }
    for (const bool crop : {false, true}) {
      SCOPED_TRACE(crop ? "under a crop" : "whole");
      const std::uint32_t w = crop ? rect.w : p.w, h = crop ? rect.h : p.h;
      const std::vector<std::uint8_t>& bgr = crop ? inner : p.bgr;
      for (const bool missing : {false, true}) {
        // The whole picture's file lacks its lower half, the rectangle what of it lies there;
        // the words are the file's.
        seen_t want = alone(p, w, h, bgr, missing, crop ? p.h / 2 - rect.y : h / 2);
        if (crop && missing) want.m.problem = alone(p, p.w, p.h, p.bgr, true, p.h / 2).m.problem;
        EXPECT_EQ(want.m.status == balanceStatus_t::unusable_e, missing);
        // The file's own decoder.
        if (!missing) {
          SCOPED_TRACE("its decoder");
          want.expectSame(together([&] {
            decode::problem_t why;
            auto d = decode::openMemory(p.file.data(), p.file.size(), why, decode::limits_t{});
            EXPECT_TRUE(d) << why.text;
            return crop ? cut(std::move(d), rect) : std::move(d);
          }));
        }
        for (const way_t way : {way_t::rows_e, way_t::blocks_e, way_t::upward_e, way_t::pieces_e,
                                way_t::lanes_e, way_t::missing_e}) {
          if ((way == way_t::missing_e) != missing) continue;
          SCOPED_TRACE(wayName(way));
          const auto open = [&]() -> std::unique_ptr<decode::decoder_t> {
            if (!crop) return std::make_unique<shapedDecoder_t>(p.bgr, p.w, p.h, way);
            return cut(std::make_unique<shapedDecoder_t>(p.bgr, p.w, p.h, way), rect);
          };
          want.expectSame(together(open));
          want.expectSame(consumed(open));
        }
      }
    }
  }
}

// A stop asked for while the rows come ends every pair the same way: not measured, cancelled.
TEST(Compose, AStopEndsEveryPairAlike) {
  const picture_t p = pictures().front();
  for (const way_t way : {way_t::rows_e, way_t::blocks_e, way_t::pieces_e, way_t::lanes_e}) {
    SCOPED_TRACE(wayName(way));
    for (const bool fields : {false, true}) {
      const std::atomic<bool> stop{true};
      shapedDecoder_t d(p.bgr, p.w, p.h, way);
      balancetool::thumbSink_t t;
      decode::tapDecoder_t tap(d, t);
      const fieldReading_t r = measurePicture(tap, fields ? all : measureSet_t{}, 1, &stop);
      EXPECT_EQ(r.m.status, balanceStatus_t::unusable_e);
      EXPECT_EQ(r.m.fault, fault_t::cancelled_e) << r.m.problem;
      EXPECT_FALSE(r.field.dcm);
    }
  }
}

// The tee offers a decoder only what both of its sinks take.
TEST(Compose, TheTeeTakesWhatBothTake) {
  struct sink_t : decode::rowSink_t {
    sink_t(bool p, unsigned l, bool m) : pieces(p), lanesOf(l), missing(m) {}
    bool begin(const decode::header_t&) override { return true; }
    bool row(std::uint32_t, const std::uint8_t*) override { return true; }
    bool takesPieces() const override { return pieces; }
    unsigned lanes() const override { return lanesOf; }
    bool wantsMissingRows(std::uint32_t) override { return missing; }
    bool pieces;
    unsigned lanesOf;
    bool missing;
  };
  struct case_t {
    sink_t a, b;
    bool pieces;
    unsigned lanes;
    bool missing;
  };
  const case_t cases[] = {
      {{true, 4, true}, {true, 4, true}, true, 4, true},
      {{true, 4, false}, {false, 1, true}, false, 1, false},
      {{false, 8, true}, {true, 2, false}, false, 2, false},
  };
  for (case_t c : cases) {
    decode::teeSink_t tee(c.a, c.b);
    EXPECT_EQ(tee.takesPieces(), c.pieces);
    EXPECT_EQ(tee.lanes(), c.lanes);
    EXPECT_EQ(tee.wantsMissingRows(1), c.missing);
  }
}

// A reading's need is the decoder's, in pieces only where every consumer fed takes them and in
// whole rows where one reads the picture again, and each consumer's of the rectangle.
TEST(Compose, AReadingNeedsWhatItsConsumersState) {
  struct consumer_t final : balancetool::consumer_t {
    consumer_t(std::uint64_t n, bool p, bool again) : bytes(n), pieces(p), twice(again) {}
    struct sink_t : decode::rowSink_t {
      bool begin(const decode::header_t&) override { return true; }
      bool row(std::uint32_t, const std::uint8_t*) override { return true; }
      bool takesPieces() const override { return pieces; }
      bool pieces = true;
    } rows;
    std::uint64_t need(const decode::header_t& h) const override {
      return bytes + (h.pieceBytes ? 1 : 0);
    }
    decode::rowSink_t* sink() override {
      rows.pieces = pieces;
      return twice ? nullptr : &rows;
    }
    bool readsAgain() const noexcept override { return twice; }
    void finish(balancetool::record_t&) noexcept override {}
    void leftOut(balancetool::record_t&) noexcept override {}
    std::uint64_t bytes;
    bool pieces, twice;
  };
  decode::header_t whole;
  whole.width = 4000;
  whole.height = 3000;
  whole.pieceBytes = 1000;
  whole.workBytes = 5000;
  decode::header_t cutHeader = whole;
  cutHeader.width = 100;
  struct case_t {
    const char* name;
    bool pieces, again;
    std::uint64_t want;
  };
  using balancetool::streamingNeed;
  decode::header_t rows = whole;
  rows.pieceBytes = std::nullopt;
  const case_t cases[] = {
      {"in pieces", true, false, streamingNeed(whole, false, true) + 2 * (10 + 1)},
      {"one takes whole rows", false, false, streamingNeed(rows, false, true) + 2 * 10},
      {"one reads again", true, true, streamingNeed(whole, true, true) + 2 * (10 + 1)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    consumer_t a(10, true, false), b(10, c.pieces, c.again);
    EXPECT_EQ(balancetool::readingNeed(whole, cutHeader, {&a, &b}), c.want);
  }
  EXPECT_NE(cases[0].want, cases[1].want);
  EXPECT_NE(cases[0].want, cases[2].want);
}

// The decoder over rows in memory hands red, green, blue rows as a decoder's blue, green, red.
TEST(Compose, RowsInMemoryAreMeasuredAsTheirFile) {
  const picture_t p = pictures().front();
  std::vector<std::uint8_t> rgb = p.bgr;
  for (std::size_t k = 0; k < rgb.size(); k += 3) std::swap(rgb[k], rgb[k + 2]);
  const fieldReading_t a = measurePictureRgb(rgb.data(), p.w, p.h, 3 * std::size_t{p.w}, all);
  shapedDecoder_t d(p.bgr, p.w, p.h, way_t::rows_e);
  const fieldReading_t b = measurePicture(d, all, 1);
  seen_t sa, sb;
  sa.m = a.m;
  sa.field = a.field;
  sb.m = b.m;
  sb.field = b.field;
  sa.expectSame(sb);
  EXPECT_EQ(a.m.status, balanceStatus_t::measured_e);
}

}  // namespace
