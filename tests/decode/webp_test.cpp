/*
 * Pictures are encoded in memory with libwebp, decoded through decodeBytes and compared with what
 * went in. writeWebp makes a still file, writeAnimation muxes two of them, and noise supplies
 * repeatable samples that hardly compress. Whole files come first, then cut and altered ones and
 * failing reads, where the fault and its words count as much as the pixels. Expected colours have
 * alpha already laid over white, and rows that a cut file lacks are black.
 */
#include <gtest/gtest.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <webp/types.h>

#include <cstdlib>
#include <cstring>

#include "collect.h"

namespace {

using decode::fault_t;
using decodetest::decodeBytes;
using decodetest::picture_t;

// Picks the libwebp call and with it the layout of the samples: 3 bytes a pixel for the Rgb kinds,
// 4 for the Rgba kinds.
enum class enc_t { losslessRgb, losslessRgba, lossyRgb, lossyRgba };

// A WebP written with libwebp itself from R,G,B(,A) samples, top row first.
std::vector<std::uint8_t> writeWebp(enc_t how, int w, int h, const std::vector<std::uint8_t>& px) {
  std::uint8_t* out = nullptr;
  std::size_t n = 0;
  switch (how) {
    case enc_t::losslessRgb:
      // The stride is the bare row length, so px must hold its rows without padding.
      n = WebPEncodeLosslessRGB(px.data(), w, h, 3 * w, &out);
      break;
    case enc_t::losslessRgba:
      n = WebPEncodeLosslessRGBA(px.data(), w, h, 4 * w, &out);
      break;
    case enc_t::lossyRgb:
      n = WebPEncodeRGB(px.data(), w, h, 3 * w, 90, &out);
      break;
    case enc_t::lossyRgba:
      n = WebPEncodeRGBA(px.data(), w, h, 4 * w, 90, &out);
      break;
  }
  // ASSERT_GT needs a function returning void, so a failed encode is recorded here and an empty
  // vector goes back.
  EXPECT_GT(n, 0u) << "libwebp could not write the fixture";
  std::vector<std::uint8_t> file(out, out + n);
  WebPFree(out);
  return file;
}

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) {
    // The product wraps modulo 2^32, so a seed gives the same bytes everywhere. The top byte is
    // taken because the low bits of such a generator repeat quickly. Seed 5 becomes 1222621274,
    // whose top byte is 72.
    seed = seed * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return v;
}

TEST(Webp, LosslessIsExactWithAlphaOverWhite) {
  // Colours with alpha 128, 0 and 255, then a noisy opaque block.
  const std::vector<std::uint8_t> rgba = {200, 100, 0, 128, 0, 0, 0, 0, 7, 8, 9, 255};
  const picture_t p = decodeBytes(writeWebp(enc_t::losslessRgba, 3, 1, rgba));
  ASSERT_TRUE(p.complete) << p.problem.text;
  EXPECT_EQ(p.header.formatName, "WebP");
  // Alpha 128 over white: (200 * 128 + 255 * 127) / 255 is 227.4; 100 and 0 give 177.2 and 127
  // likewise.
  EXPECT_EQ(p.at(0, 0), (std::vector<int>{227, 177, 127}));
  EXPECT_EQ(p.at(1, 0), (std::vector<int>{255, 255, 255}));
  EXPECT_EQ(p.at(2, 0), (std::vector<int>{7, 8, 9}));

  // The odd width makes rows of 51 bytes, so row padding left in the result would shift the
  // samples.
  const std::vector<std::uint8_t> rgb = noise(17 * 9 * 3, 5);
  const picture_t q = decodeBytes(writeWebp(enc_t::losslessRgb, 17, 9, rgb));
  ASSERT_TRUE(q.complete) << q.problem.text;
  EXPECT_EQ(q.rgb, rgb);
  EXPECT_EQ(q.header.workBytes >= 17u * 9u * 3u, true);
}

TEST(Webp, LossyIsCloseToWhatWasWritten) {
  // A smooth picture, where lossy coding stays close; with alpha, half of it transparent.
  const int w = 48, h = 32;
  for (bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "with alpha" : "opaque");
    const std::size_t ch = alpha ? 4 : 3;
    std::vector<std::uint8_t> px;
    std::vector<std::uint8_t> expected;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // The ramps end at 47 * 5 = 235 and 31 * 7 = 217, so neither wraps round into a hard edge
        // that lossy coding would blur.
        const auto r = static_cast<std::uint8_t>(x * 5), g = static_cast<std::uint8_t>(y * 7),
                   b = static_cast<std::uint8_t>(128);
        const bool clear = alpha && x >= w / 2;
        px.insert(px.end(), {r, g, b});
        if (alpha) px.push_back(clear ? 0 : 255);
        if (clear)
          expected.insert(expected.end(), {255, 255, 255});
        else
          expected.insert(expected.end(), {r, g, b});
      }
    ASSERT_EQ(px.size(), std::size_t{w} * h * ch);
    const picture_t p =
        decodeBytes(writeWebp(alpha ? enc_t::lossyRgba : enc_t::lossyRgb, w, h, px));
    ASSERT_TRUE(p.complete) << p.problem.text;
    int worst = 0;
    long total = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const int d = std::abs(int{p.rgb[i]} - int{expected[i]});
      worst = std::max(worst, d);
      total += d;
    }
    // One sample may be off by 16. The mean over 48 * 32 * 3 = 4608 samples is an integer
    // division, so it passes while below 3.
    EXPECT_LE(worst, 16);
    EXPECT_LE(total / static_cast<long>(expected.size()), 2);
    // Transparent pixels are exactly white, whatever the lossy colour under them.
    if (alpha) {
      EXPECT_EQ(p.at(w - 1, h - 1), (std::vector<int>{255, 255, 255}));
    }
  }
}

TEST(Webp, CutOffFileHandsEveryRow) {
  const int w = 32, h = 40;
  for (enc_t how : {enc_t::losslessRgb, enc_t::lossyRgb}) {
    SCOPED_TRACE(how == enc_t::lossyRgb ? "lossy" : "lossless");
    // Noise keeps the pixel data large, so a cut at two thirds falls among the rows and not in the
    // headers.
    const std::vector<std::uint8_t> whole = writeWebp(how, w, h, noise(std::size_t{w} * h * 3, 9));
    const picture_t full = decodeBytes(whole);
    ASSERT_TRUE(full.complete);
    const std::vector<std::uint8_t> cut(
        whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 2 / 3));
    const picture_t p = decodeBytes(cut);
    ASSERT_TRUE(p.opened) << p.problem.text;
    EXPECT_FALSE(p.complete);
    EXPECT_EQ(p.problem.fault, fault_t::truncated_e);
    // With 25 rows in the file, for example, the text says that it lacks 15 of its 40 rows.
    EXPECT_EQ(p.problem.text, "the file is incomplete: it lacks " +
                                  std::to_string(h - static_cast<int>(p.rowsInFile)) +
                                  " of its 40 rows");
    EXPECT_GT(p.rowsInFile, 0u);
    EXPECT_LT(p.rowsInFile, 40u);
    const std::size_t rowBytes = std::size_t{w} * 3;
    // Compared with the decoding of the whole file, not with the noise, which lossy coding does
    // not give back.
    for (std::uint32_t y = 0; y < p.rowsInFile; ++y)
      EXPECT_EQ(std::memcmp(&full.rgb[y * rowBytes], &p.rgb[y * rowBytes], rowBytes), 0)
          << "row " << y;
    EXPECT_EQ(p.at(w - 1, h - 1), (std::vector<int>{0, 0, 0}));
  }
}

TEST(Webp, DamagedFilesAreRefusedWithWords) {
  const std::vector<std::uint8_t> lossless = writeWebp(enc_t::losslessRgb, 8, 8, noise(192, 3));
  const std::vector<std::uint8_t> lossy = writeWebp(enc_t::lossyRgb, 8, 8, noise(192, 3));
  // The chunk name stands at byte 12, its size at 16 and its data at 20. The offsets in the table
  // rely on that: the VP8L signature is byte 20, and the VP8 start code follows a 3-byte frame
  // tag, at 23.
  ASSERT_EQ(std::string(lossless.begin() + 12, lossless.begin() + 16), "VP8L");
  ASSERT_EQ(std::string(lossy.begin() + 12, lossy.begin() + 16), "VP8 ");
  struct {
    const char* name;
    const std::vector<std::uint8_t>* file;
    std::size_t at;  // 0: cut to 20 bytes
    fault_t fault;
    const char* words;
  } cases[] = {
      {"lossless signature", &lossless, 20, fault_t::damaged_e, "damaged WebP"},
      {"lossy start code", &lossy, 23, fault_t::damaged_e, "damaged WebP"},
      {"cut in the header", &lossy, 0, fault_t::truncated_e, "incomplete WebP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bad = *c.file;
    // Twenty bytes keep the RIFF and chunk headers but no data. Otherwise all bits of one byte are
    // flipped, so it is sure to change.
    if (c.at == 0)
      bad.resize(20);
    else
      bad[c.at] ^= 0xFF;
    const picture_t p = decodeBytes(bad);
    EXPECT_FALSE(p.complete);
    EXPECT_EQ(p.problem.fault, c.fault) << p.problem.text;
    EXPECT_NE(p.problem.text.find(c.words), std::string::npos) << p.problem.text;
  }
}

// An animation of two frames: the first of w x h at (left, top) on the canvas, the second
// covering the canvas in another colour.
std::vector<std::uint8_t> writeAnimation(int canvasW, int canvasH, int left, int top, int w, int h,
                                         const std::vector<std::uint8_t>& rgba) {
  const std::vector<std::uint8_t> first = writeWebp(enc_t::losslessRgba, w, h, rgba);
  // One flat colour packs into very few bytes, which keeps the second frame small beside a noisy
  // first one.
  std::vector<std::uint8_t> fill(static_cast<std::size_t>(canvasW * canvasH * 4), 90);
  const std::vector<std::uint8_t> second = writeWebp(enc_t::losslessRgba, canvasW, canvasH, fill);
  WebPMux* mux = WebPMuxNew();
  EXPECT_EQ(WebPMuxSetCanvasSize(mux, canvasW, canvasH), WEBP_MUX_OK);
  // An opaque black background, looping without end. The test expects white around the first
  // frame, so this colour must not show.
  const WebPMuxAnimParams anim = {0xFF000000u, 0};
  EXPECT_EQ(WebPMuxSetAnimationParams(mux, &anim), WEBP_MUX_OK);
  WebPMuxFrameInfo frame{};
  // WebPData merely points at the bytes; the 1 passed to WebPMuxPushFrame makes the mux copy them.
  frame.bitstream = {first.data(), first.size()};
  frame.x_offset = left;
  frame.y_offset = top;
  frame.duration = 100;
  frame.id = WEBP_CHUNK_ANMF;
  frame.dispose_method = WEBP_MUX_DISPOSE_NONE;
  frame.blend_method = WEBP_MUX_NO_BLEND;
  EXPECT_EQ(WebPMuxPushFrame(mux, &frame, 1), WEBP_MUX_OK);
  frame.bitstream = {second.data(), second.size()};
  frame.x_offset = frame.y_offset = 0;
  EXPECT_EQ(WebPMuxPushFrame(mux, &frame, 1), WEBP_MUX_OK);
  WebPData out{};
  EXPECT_EQ(WebPMuxAssemble(mux, &out), WEBP_MUX_OK);
  std::vector<std::uint8_t> file(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  WebPMuxDelete(mux);
  return file;
}

TEST(Webp, AnimationIsItsFirstFrameOnItsCanvas) {
  // Offsets in an animation are even.
  const std::vector<std::uint8_t> rgba = {200, 100, 0, 128, 0, 0, 0, 0,   7,  8,  9,  255,
                                          1,   2,   3, 255, 4, 5, 6, 255, 10, 20, 30, 255};
  // The frame covers columns 2 to 4 and rows 2 to 3, so (1, 2) and (5, 3) lie just outside it.
  const picture_t p = decodeBytes(writeAnimation(6, 4, 2, 2, 3, 2, rgba));
  ASSERT_TRUE(p.complete) << p.problem.text;
  ASSERT_EQ(p.header.width, 6u);
  ASSERT_EQ(p.header.height, 4u);
  const std::vector<int> white = {255, 255, 255};
  EXPECT_EQ(p.at(0, 0), white);
  EXPECT_EQ(p.at(1, 2), white);
  EXPECT_EQ(p.at(5, 3), white);
  EXPECT_EQ(p.at(2, 2), (std::vector<int>{227, 177, 127}));
  EXPECT_EQ(p.at(3, 2), white);
  EXPECT_EQ(p.at(4, 2), (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(p.at(4, 3), (std::vector<int>{10, 20, 30}));

  // Cut within the first frame: the rows above it are whole, those it lacks black.
  const int w = 32, h = 40;
  std::vector<std::uint8_t> opaque = noise(std::size_t{w} * h * 4, 4);
  for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  // The noisy first frame is nearly the whole file, so two thirds of the bytes end inside it,
  // before the second frame.
  const std::vector<std::uint8_t> whole = writeAnimation(w, h + 4, 0, 4, w, h, opaque);
  const std::vector<std::uint8_t> cut(
      whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 2 / 3));
  const picture_t q = decodeBytes(cut);
  ASSERT_TRUE(q.opened) << q.problem.text;
  EXPECT_EQ(q.problem.fault, fault_t::truncated_e) << q.problem.text;
  // Rows are counted on the canvas, the 4 above the frame included: more than 4 means that some of
  // the frame was decoded, fewer than 44 that some is lacking.
  EXPECT_GT(q.rowsInFile, 4u);
  EXPECT_LT(q.rowsInFile, 44u);
  EXPECT_EQ(q.at(0, 0), white);
  EXPECT_EQ(q.at(w - 1, h + 3), (std::vector<int>{0, 0, 0}));
}

TEST(Webp, ReadFailureIsNotAnIncompleteFile) {
  // The same picture as in the lossless cut-off case, but whole, so the bytes themselves give no
  // cause to call it incomplete.
  decodetest::expectReadFailures(decode::openWebp,
                                 writeWebp(enc_t::losslessRgb, 32, 40, noise(32 * 40 * 3, 9)));
}

}  // namespace
