// JPEG XL pictures written by libjxl's encoder (lossless, so the pixels are the source's) and by
// cjxl; what is read equals djxl's output.
#include <gtest/gtest.h>
#include <jxl/encode.h>

#include <string>
#include <vector>

#include "collect.h"
#include "encoders.h"

namespace {

using decode::fault_t;
using decodetest::decodeBytes;
using decodetest::picture_t;
using bytes_t = std::vector<std::uint8_t>;

// The samples lie interleaved, row after row from the top, so a picture holds w * h * channels
// values. They stay plain unsigned numbers whatever the depth, 0 to 255 or 0 to 65535 when wide,
// and are packed into bytes only when writeJxl hands them to the encoder.
struct source_t {
  std::uint32_t w = 0, h = 0;
  unsigned channels = 3;  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  bool wide = false;      // 16 bits a sample (native order)
  std::vector<unsigned> samples;
};

// The generator is linear congruential and wraps modulo 2^32, so a seed gives the same picture in
// every run and two seeds give different ones. Values are taken from bit 16 upward because the low
// bits of such a generator repeat after short periods.
source_t noisePicture(std::uint32_t w, std::uint32_t h, unsigned channels, bool wide,
                      std::uint32_t seed) {
  source_t s{w, h, channels, wide, {}};
  s.samples.resize(std::size_t{w} * h * channels);
  for (auto& v : s.samples) {
    seed = seed * 1103515245u + 12345u;
    v = wide ? seed >> 16 : (seed >> 16) & 0xFF;
  }
  return s;
}

// Lossless JPEG XL of s, with an orientation; with `then`, an animation of s and then.
bytes_t writeJxl(const source_t& s, JxlOrientation orientation = JXL_ORIENT_IDENTITY,
                 const source_t* then = nullptr) {
  // The encoder and the frame settings made from it stay alive until JxlEncoderDestroy at the end.
  // Failed steps are reported with EXPECT rather than ASSERT, since a function that returns a
  // value cannot use ASSERT, so the code runs on to the clean-up.
  JxlEncoder* enc = JxlEncoderCreate(nullptr);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = s.w;
  info.ysize = s.h;
  info.bits_per_sample = s.wide ? 16 : 8;
  // Alpha is not a colour channel for libjxl: it counts as an extra one. Grey and alpha is thus 1
  // colour plus 1 extra, RGBA is 3 plus 1, while the pixel format further down gives the full
  // count of interleaved channels.
  info.num_color_channels = s.channels <= 2 ? 1 : 3;
  const bool alpha = s.channels == 2 || s.channels == 4;
  info.num_extra_channels = alpha ? 1 : 0;
  info.alpha_bits = alpha ? info.bits_per_sample : 0;
  // Lossless coding needs this. Without it the encoder would convert the colours to its own XYB
  // space, and the pixels could not come back exactly.
  info.uses_original_profile = JXL_TRUE;
  info.orientation = orientation;
  if (then) {
    info.have_animation = JXL_TRUE;
    // Ten ticks a second; with the duration of 1 set for each frame below, a frame lasts a tenth
    // of a second.
    info.animation.tps_numerator = 10;
    info.animation.tps_denominator = 1;
  }
  EXPECT_EQ(JxlEncoderSetBasicInfo(enc, &info), JXL_ENC_SUCCESS);
  JxlColorEncoding colour;
  JxlColorEncodingSetToSRGB(&colour, info.num_color_channels == 1);
  EXPECT_EQ(JxlEncoderSetColorEncoding(enc, &colour), JXL_ENC_SUCCESS);
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
  EXPECT_EQ(JxlEncoderSetFrameLossless(settings, JXL_TRUE), JXL_ENC_SUCCESS);
  // One format serves both frames, so an animation's second picture must have the size, channels
  // and depth of the first. The last 0 asks for no row alignment: rows follow each other without
  // padding.
  const JxlPixelFormat format = {s.channels, s.wide ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                                 JXL_NATIVE_ENDIAN, 0};
  for (const source_t* frame : {&s, then}) {
    // For a still picture the list is {&s, nullptr}, and the null entry ends the loop after one
    // frame.
    if (!frame) break;
    if (then) {
      JxlFrameHeader fh;
      JxlEncoderInitFrameHeader(&fh);
      fh.duration = 1;
      EXPECT_EQ(JxlEncoderSetFrameHeader(settings, &fh), JXL_ENC_SUCCESS);
    }
    bytes_t px;
    for (unsigned v : frame->samples) {
      // The two bytes are copied as they lie in memory, which is what JXL_NATIVE_ENDIAN in the
      // format promises, so the same code is right on either byte order.
      if (frame->wide) {
        const auto v16 = static_cast<std::uint16_t>(v);
        px.insert(px.end(), reinterpret_cast<const std::uint8_t*>(&v16),
                  reinterpret_cast<const std::uint8_t*>(&v16) + 2);
      } else {
        px.push_back(static_cast<std::uint8_t>(v));
      }
    }
    EXPECT_EQ(JxlEncoderAddImageFrame(settings, &format, px.data(), px.size()), JXL_ENC_SUCCESS);
  }
  // Tells the encoder that no further frame will come. It has to precede the output loop, as the
  // encoder cannot finish the last frame and the stream while more input may follow.
  JxlEncoderCloseInput(enc);
  bytes_t out(4096);
  std::uint8_t* next = out.data();
  std::size_t avail = out.size();
  JxlEncoderStatus st = JXL_ENC_NEED_MORE_OUTPUT;
  while ((st = JxlEncoderProcessOutput(enc, &next, &avail)) == JXL_ENC_NEED_MORE_OUTPUT) {
    // The offset is taken before the resize, because growing the vector may move it and leave next
    // pointing into freed memory. With the first 4096 bytes full, used is 4096, the buffer becomes
    // 8192 and avail is 4096 again.
    const std::size_t used = static_cast<std::size_t>(next - out.data());
    out.resize(out.size() * 2);
    next = out.data() + used;
    avail = out.size() - used;
  }
  EXPECT_EQ(st, JXL_ENC_SUCCESS);
  // Drops the unused tail, so the vector's size is the file's size; the tests cut files by that
  // size.
  out.resize(static_cast<std::size_t>(next - out.data()));
  JxlEncoderDestroy(enc);
  return out;
}

// R,G,B of the source by the layer's rules: 16 bits scaled by rounding, alpha over white.
bytes_t expectedRgb(const source_t& s) {
  // Adding half the divisor makes the division round to nearest: 32768 gives 8388607 / 65535 =
  // 128, 128 gives 0 and 129 gives 1. The largest product, 65535 * 255, still fits 32 bits.
  const auto to8 = [&](unsigned v) { return s.wide ? (v * 255 + 32767) / 65535 : v; };
  // Here too 127 rounds the division. Alpha 255 returns c unchanged, alpha 0 returns 255 whatever
  // c is, and black at alpha 128 gives (127 * 255 + 127) / 255 = 127.
  const auto over = [](unsigned c, unsigned a) {
    return static_cast<std::uint8_t>((a * c + (255 - a) * 255 + 127) / 255);
  };
  bytes_t rgb;
  for (std::size_t i = 0; i < s.samples.size(); i += s.channels) {
    const unsigned* p = &s.samples[i];
    const unsigned a = s.channels == 2 || s.channels == 4 ? to8(p[s.channels - 1]) : 255;
    // Grey repeats its one sample for R, G and B. Samples are brought to 8 bits before they are
    // blended; the other order would round differently.
    for (unsigned c = 0; c < 3; ++c) rgb.push_back(over(to8(p[s.channels <= 2 ? 0 : c]), a));
  }
  return rgb;
}

// The comparison is exact, with no tolerance, so the decoder must round as expectedRgb does. The
// palette form is expected of grey at both depths, but not of grey with alpha.
TEST(Jxl, LosslessIsTheSourceByTheRoundingRule) {
  const struct {
    const char* name;
    unsigned channels;
    bool wide;
  } cases[] = {
      {"rgb", 3, false},           {"rgba", 4, false},
      {"grey", 1, false},          {"grey of 16 bits", 1, true},
      {"rgb of 16 bits", 3, true}, {"grey and alpha", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const source_t s = noisePicture(19, 11, c.channels, c.wide, 7);
    const picture_t p = decodeBytes(writeJxl(s));
    ASSERT_TRUE(p.complete) << p.problem.text;
    EXPECT_EQ(p.header.formatName, "JPEG XL");
    ASSERT_EQ(p.header.width, 19u);
    ASSERT_EQ(p.header.height, 11u);
    EXPECT_EQ(p.rgb, expectedRgb(s));
    // Grey goes out as indexes into a grey palette.
    EXPECT_EQ(p.header.format == decode::pixfmt_t::index8_e, c.channels == 1);
  }
}

// A 5 x 3 picture has unequal sides, so a quarter turn shows in the header as 3 x 5, and a mix-up
// of rows and columns cannot pass unnoticed.
TEST(Jxl, OrientationIsApplied) {
  const source_t s = noisePicture(5, 3, 3, false, 11);
  const bytes_t stored = expectedRgb(s);
  const auto storedAt = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * s.w + x) * 3;
    return std::vector<int>{stored[i], stored[i + 1], stored[i + 2]};
  };
  // 2: mirrored left to right. 6: turned a quarter clockwise, the stored top row on the right.
  const picture_t mirrored = decodeBytes(writeJxl(s, JXL_ORIENT_FLIP_HORIZONTAL));
  ASSERT_TRUE(mirrored.complete) << mirrored.problem.text;
  const picture_t turned = decodeBytes(writeJxl(s, JXL_ORIENT_ROTATE_90_CW));
  ASSERT_TRUE(turned.complete) << turned.problem.text;
  ASSERT_EQ(turned.header.width, 3u);
  ASSERT_EQ(turned.header.height, 5u);
  // The loops walk the stored picture and look up where each pixel went. Stored (0, 0) must be at
  // (4, 0) when mirrored and at (2, 0) when turned; stored (4, 0) must be at (2, 4) when turned.
  for (std::uint32_t y = 0; y < s.h; ++y)
    for (std::uint32_t x = 0; x < s.w; ++x) {
      EXPECT_EQ(mirrored.at(s.w - 1 - x, y), storedAt(x, y));
      EXPECT_EQ(turned.at(s.h - 1 - y, x), storedAt(x, y));
    }
}

// The two seeds give different pixels, so a decoder that returned the second frame or a blend
// would fail. The picture must also count as complete although a frame follows it.
TEST(Jxl, OfAnAnimationTheFirstFrameIsRead) {
  const source_t first = noisePicture(12, 8, 3, false, 5);
  const source_t second = noisePicture(12, 8, 3, false, 6);
  const picture_t p = decodeBytes(writeJxl(first, JXL_ORIENT_IDENTITY, &second));
  ASSERT_TRUE(p.complete) << p.problem.text;
  EXPECT_EQ(p.rgb, expectedRgb(first));
}

// Lossy pixels differ from the source, so the reference is what djxl makes of the same file.
// Without the two programs the test is skipped, not failed.
TEST(Jxl, LossyEqualsWhatDjxlWrites) {
  if (!decodetest::haveProgram("cjxl") || !decodetest::haveProgram("djxl"))
    GTEST_SKIP() << "cjxl or djxl is not installed (libjxl-tools)";
  decodetest::scratch_t dir;
  // A smooth picture with alpha and a grey one, lossy; djxl writes 8-bit PNG of them.
  std::vector<unsigned> rgba, grey;
  // The values stay within 8 bits: x * 4 reaches 220, y * 6 reaches 234 and the grey 243. The left
  // half is opaque and the right half has alpha 100, so blending is compared as well.
  for (unsigned y = 0; y < 40; ++y)
    for (unsigned x = 0; x < 56; ++x) {
      rgba.insert(rgba.end(), {x * 4, y * 6, 128, x < 28 ? 255u : 100u});
      grey.push_back((x * 3 + y * 2) & 0xFF);
    }
  dir.write("rgba.pam", decodetest::pam(56, 40, 4, 255, rgba));
  dir.write("grey.pam", decodetest::pam(56, 40, 1, 255, grey));
  for (const char* name : {"rgba", "grey"}) {
    SCOPED_TRACE(name);
    const std::string n = name;
    ASSERT_TRUE(dir.run("cjxl -d 2 " + n + ".pam " + n + ".jxl && djxl " + n + ".jxl " + n +
                        ".png --bits_per_sample=8"));
    // Both files go through this project's decoders, so alpha is laid over white on both sides and
    // what is compared is the JPEG XL decoding itself.
    const picture_t ours = decodetest::decodeFile(dir.path(n + ".jxl"));
    const picture_t theirs = decodetest::decodeFile(dir.path(n + ".png"));
    ASSERT_TRUE(ours.complete) << ours.problem.text;
    ASSERT_TRUE(theirs.complete) << theirs.problem.text;
    EXPECT_EQ(ours.rgb, theirs.rgb);
  }
}

// A codestream whose size header claims w x h, with default metadata: enough for its header.
bytes_t claimedSize(std::uint32_t w, std::uint32_t h) {
  // These two bytes are the signature of a bare codestream, one without a container around it.
  bytes_t b = {0xFF, 0x0A};
  std::uint64_t bits = 0;
  unsigned n = 0;
  // Fields are packed from the lowest bit up, as JPEG XL reads them. Nothing masks v, so it must
  // be below 2^k or it would spill into the next field, and all fields together must fit 64 bits.
  const auto put = [&](std::uint64_t v, unsigned k) {
    bits |= v << n;
    n += k;
  };
  // Not small; height and width as 18-bit values (selector 2), no ratio; all-default metadata.
  put(0, 1);
  put(2, 2);
  // Sizes are stored less one, so 18 bits cover 1 to 262144; 100000 goes in as 99999. Height comes
  // before width.
  put(h - 1, 18);
  put(0, 3);
  put(2, 2);
  put(w - 1, 18);
  put(1, 1);
  // The fields add up to 1 + 2 + 18 + 3 + 2 + 18 + 1 = 45 bits, which this writes as 6 bytes, the
  // last one filled up with zero bits.
  for (unsigned i = 0; i < n; i += 8) b.push_back(static_cast<std::uint8_t>(bits >> i));
  b.resize(b.size() + 16, 0);
  return b;
}

// A file can be refused at two points. When opens is false no decoder is made; otherwise opening
// succeeds and the fault appears when rows are read. The words are searched for within the
// message, so text around them may change.
TEST(Jxl, CutOffDamagedAndHugeFilesAreRefused) {
  const bytes_t whole = writeJxl(noisePicture(64, 48, 3, false, 3));
  const bytes_t cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  const bytes_t header(whole.begin(), whole.begin() + 3);
  bytes_t garbage = {0xFF, 0x0A};
  // Brings the file to 64 bytes, of which 62 are 0xFF behind a valid signature, so it is
  // recognised as JPEG XL before it is found damaged.
  garbage.resize(64, 0xFF);
  const struct {
    const char* name;
    bytes_t file;
    bool opens;
    fault_t fault;
    const char* words;
  } cases[] = {
      {"cut in the pixels", cut, true, fault_t::truncated_e, "lacks 48 of its 48 rows"},
      {"cut in the header", header, false, fault_t::truncated_e, "ends within its header"},
      {"garbage", garbage, true, fault_t::damaged_e, "damaged JPEG XL"},
      {"100000 x 100000 claimed", claimedSize(100000, 100000), false, fault_t::tooLarge_e,
       "JPEG XL of 100000 x 100000 pixels, too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const picture_t p = decodeBytes(c.file);
    EXPECT_EQ(p.opened, c.opens);
    EXPECT_FALSE(p.complete);
    EXPECT_EQ(p.problem.fault, c.fault) << p.problem.text;
    EXPECT_NE(p.problem.text.find(c.words), std::string::npos) << p.problem.text;
  }
}

// Tells how far the reading has come, and stops it when told to.
struct readingSink_t final : decode::rowSink_t {
  bool begin(const decode::header_t&) override { return true; }
  bool row(std::uint32_t, const std::uint8_t*) override { return true; }
  // Progress may stand still between calls but not go back or pass the total. The answer turns
  // false at the stopAt-th call: with stopAt 1 the first call already stops the reading, with 1000
  // the first 999 let it go on.
  bool reading(std::uint64_t done, std::uint64_t total) override {
    EXPECT_LE(done, total);
    EXPECT_GE(done, last);
    last = done;
    return ++calls < stopAt;
  }
  std::uint64_t last = 0;
  int calls = 0, stopAt = 1000;
};

TEST(Jxl, ReadingTheWholeFrameTellsHowFarItHasCome) {
  // Noise does not compress: a file of several chunks.
  const bytes_t file = writeJxl(noisePicture(420, 420, 3, false, 8));
  // Guards the premise of the test: the raw pixels are 420 * 420 * 3 = 529200 bytes, and if the
  // file came out much smaller it might be read in too few steps to say anything about progress.
  ASSERT_GT(file.size(), 300'000u);
  // The first round lets the reading finish, the second stops it at the first report, which must
  // end as cancelled and not as a damaged or truncated file.
  for (const int stopAt : {1000, 1}) {
    decode::problem_t why;
    auto dec = decode::openMemory(file.data(), file.size(), why, decode::limits_t{});
    ASSERT_TRUE(dec) << why.text;
    readingSink_t sink;
    sink.stopAt = stopAt;
    const bool ok = dec->rows(sink);
    EXPECT_GE(sink.calls, 1);
    EXPECT_EQ(ok, stopAt > 1);
    EXPECT_EQ(dec->problem().fault, ok ? fault_t::none_e : fault_t::cancelled_e);
  }
}

// The opener is passed as a function, not reached through openMemory, so the shared helper can
// call it with an input of its own.
TEST(Jxl, ReadFailureIsNotAnIncompleteFile) {
  decodetest::expectReadFailures(decode::openJxl, writeJxl(noisePicture(32, 40, 3, false, 9)));
}

}  // namespace
