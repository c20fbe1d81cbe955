// HEIC and AVIF pictures written by libheif's encoders (x265, aom): lossy ones against libheif's
// own decoding and heif-convert's output, lossless AVIF against the source.
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/heiffixture.h"
#include "collect.h"
#include "encoders.h"

// x265, which writes the fixtures, keeps a small allocation of its own to the end.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its C name and reads the returned text as suppression
  // rules, so extern "C" and the exact name must stay. The rule drops leaks whose stack passes
  // through libx265 and no others.
  return "leak:libx265\n";
}

namespace {

using decode::fault_t;
using decodetest::decodeBytes;
using decodetest::picture_t;
using bytes_t = std::vector<std::uint8_t>;

// The cases below fill this struct by position, so a reordered field would shift their values
// silently: {HEVC, 40, 24, false, 10} is a 40 x 24 picture without alpha at 10 bits.
struct heifPicture_t {
  heif_compression_format coding = heif_compression_HEVC;
  int w = 40, h = 24;
  bool alpha = false;
  int bits = 8;
  bool lossless = false;
  heif_orientation orientation = heif_orientation_normal;
};

// Sample c (0 R, 1 G, 2 B, 3 A) of pixel (x, y) in the source: smooth, so lossy coding stays
// close, with a transparent corner.
unsigned sourceSample(const heifPicture_t& p, int x, int y, int c) {
  const unsigned top = (1u << p.bits) - 1;
  switch (c) {
    case 0:
      // x stays below w, so the ramp stops short of top: at 8 bits and w 40, x = 39 gives 39 * 255
      // / 40 = 248.
      return static_cast<unsigned>(x) * top / static_cast<unsigned>(p.w);
    case 1:
      return static_cast<unsigned>(y) * top / static_cast<unsigned>(p.h);
    case 2:
      return top / 3;
    default:
      // Alpha depends on the column alone: with w 40 and 8 bits, columns 0 to 19 are 255, 20 to 29
      // are 127 and 30 to 39 are 0, so opaque, blended and fully transparent pixels are all met.
      return x < p.w / 2 ? top : x < p.w * 3 / 4 ? top / 2 : 0;
  }
}

// Fills an RGB image from sourceSample, encodes it into ctx as p asks and returns the finished
// file's bytes. The checks are EXPECT since an ASSERT cannot be used in a function that returns a
// value.
bytes_t writeHeif(const heifPicture_t& p) {
  heif_context* ctx = heif_context_alloc();
  heif_image* img = nullptr;
  const bool wide = p.bits > 8;
  const heif_chroma chroma =
      wide ? (p.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
           : (p.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  EXPECT_EQ(heif_image_create(p.w, p.h, heif_colorspace_RGB, chroma, &img).code, heif_error_Ok);
  EXPECT_EQ(heif_image_add_plane(img, heif_channel_interleaved, p.w, p.h, p.bits).code,
            heif_error_Ok);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  const int k = p.alpha ? 4 : 3;
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x)
      for (int c = 0; c < k; ++c) {
        const unsigned v = sourceSample(p, x, y, c);
        // Rows are stride bytes apart, which may be more than their samples take, while samples
        // within a row are counted and then doubled for 16-bit storage: x = 1, c = 2 of a wide RGB
        // picture lies 10 bytes into its row.
        std::uint8_t* at = plane + y * stride + (x * k + c) * (wide ? 2 : 1);
        at[0] = static_cast<std::uint8_t>(v);
        // The _LE layouts want the low byte first: 1023 is stored as 0xFF, 0x03.
        if (wide) at[1] = static_cast<std::uint8_t>(v >> 8);
      }
  heif_encoder* enc = nullptr;
  EXPECT_EQ(heif_context_get_encoder_for_format(ctx, p.coding, &enc).code, heif_error_Ok);
  heif_encoding_options* opts = heif_encoding_options_alloc();
  // The orientation is recorded in the file for the reader to apply; the coded samples stay as
  // laid down above.
  opts->image_orientation = p.orientation;
  heif_color_profile_nclx* nclx = nullptr;
  if (p.lossless) {
    // RGB kept as it is, without subsampling.
    heif_encoder_set_lossless(enc, 1);
    heif_encoder_set_parameter_string(enc, "chroma", "444");
    nclx = heif_nclx_color_profile_alloc();
    heif_nclx_color_profile_set_matrix_coefficients(nclx, heif_matrix_coefficients_RGB_GBR);
    nclx->full_range_flag = 1;
    opts->output_nclx_profile = nclx;
  } else {
    heif_encoder_set_lossy_quality(enc, 90);
  }
  const heif_error encoded = heif_context_encode_image(ctx, img, enc, opts, nullptr);
  EXPECT_EQ(encoded.code, heif_error_Ok) << encoded.message;
  heif_encoding_options_free(opts);
  if (nclx) heif_nclx_color_profile_free(nclx);
  heif_encoder_release(enc);
  heif_image_release(img);
  const bytes_t out = heiffix::written(ctx);
  EXPECT_FALSE(out.empty());
  heif_context_free(ctx);
  return out;
}

// libheif's own decoding of the primary image, by the layer's rules: n bits scaled by rounding,
// alpha over white; `stored`: as stored, without turning or mirroring.
bytes_t libheifRgb(const bytes_t& file, int& w, int& h, bool stored = false) {
  heif_context* ctx = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* img = nullptr;
  // Without a copy, the context goes on reading file's own memory, so file has to outlive it; the
  // context is freed before returning.
  EXPECT_EQ(heif_context_read_from_memory_without_copy(ctx, file.data(), file.size(), nullptr).code,
            heif_error_Ok);
  EXPECT_EQ(heif_context_get_primary_image_handle(ctx, &handle).code, heif_error_Ok);
  const bool alpha = heif_image_handle_has_alpha_channel(handle);
  const int bits = heif_image_handle_get_luma_bits_per_pixel(handle);
  const heif_chroma chroma =
      bits > 8 ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
               : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_decoding_options* opts = heif_decoding_options_alloc();
  opts->ignore_transformations = stored;
  EXPECT_EQ(heif_decode_image(handle, &img, heif_colorspace_RGB, chroma, opts).code, heif_error_Ok);
  heif_decoding_options_free(opts);
  // These are the sides after decoding: a quarter-turned 40 x 24 picture gives 24 x 40, or 40 x 24
  // again where stored is set.
  w = heif_image_get_width(img, heif_channel_interleaved);
  h = heif_image_get_height(img, heif_channel_interleaved);
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
  const unsigned top = (1u << bits) - 1;
  const int k = alpha ? 4 : 3;
  bytes_t rgb;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Alpha starts at 255, so a picture without an alpha channel blends to its own colours.
      unsigned s[4] = {0, 0, 0, 255};
      for (int c = 0; c < k; ++c) {
        const std::uint8_t* at = plane + y * stride + (x * k + c) * (bits > 8 ? 2 : 1);
        const unsigned v = bits > 8 ? unsigned{at[0]} | unsigned{at[1]} << 8 : at[0];
        // Adding top / 2 rounds to nearest: 512 of 1023 becomes (130560 + 511) / 1023 = 128, and
        // an 8-bit value stays as it is.
        s[c] = (v * 255 + top / 2) / top;
      }
      // Alpha 0 gives 255, white. Alpha 127 over colour 85 gives (127 * 85 + 128 * 255 + 127) /
      // 255 = 170.
      for (int c = 0; c < 3; ++c)
        rgb.push_back(static_cast<std::uint8_t>((s[3] * s[c] + (255 - s[3]) * 255 + 127) / 255));
    }
  heif_image_release(img);
  heif_image_handle_release(handle);
  heif_context_free(ctx);
  return rgb;
}

// Lossy pixels cannot be compared with the source, so each file is decoded twice, by libheifRgb
// and by the layer, and both must give the same bytes.
TEST(Heif, EveryKindIsWhatLibheifDecodes) {
  const struct {
    const char* name;
    heifPicture_t pict;
    const char* formatName;
  } cases[] = {
      {"heic", {heif_compression_HEVC}, "HEIC"},
      {"heic with alpha", {heif_compression_HEVC, 40, 24, true}, "HEIC"},
      {"heic of 10 bits", {heif_compression_HEVC, 40, 24, false, 10}, "HEIC"},
      {"avif with alpha", {heif_compression_AV1, 40, 24, true}, "AVIF"},
      {"heic turned a quarter",
       {heif_compression_HEVC, 40, 24, false, 8, false, heif_orientation_rotate_90_cw},
       "HEIC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes_t file = writeHeif(c.pict);
    int w = 0, h = 0;
    const bytes_t expected = libheifRgb(file, w, h);
    const picture_t p = decodeBytes(file);
    ASSERT_TRUE(p.complete) << p.problem.text;
    EXPECT_EQ(p.header.formatName, c.formatName);
    // The sides are checked apart from the pixels because rgb is a flat run of bytes: 40 x 24 and
    // 24 x 40 both hold 2880.
    const bool turned = c.pict.orientation == heif_orientation_rotate_90_cw;
    EXPECT_EQ(p.header.width, static_cast<std::uint32_t>(turned ? c.pict.h : c.pict.w));
    EXPECT_EQ(p.header.height, static_cast<std::uint32_t>(turned ? c.pict.w : c.pict.h));
    EXPECT_EQ(static_cast<int>(p.header.width), w);
    EXPECT_EQ(p.rgb, expected);
  }
}

TEST(Heif, MirroringAndTurningAreApplied) {
  // Lossless coding in libheif 1.15 is not exact: the stored picture is libheif's own decoding.
  for (const auto o : {heif_orientation_flip_horizontally, heif_orientation_rotate_90_cw}) {
    SCOPED_TRACE(o);
    // Sides of 9 and 5 differ and are odd, so swapped sides or a mirror off by one show up.
    const bytes_t file = writeHeif({heif_compression_AV1, 9, 5, false, 8, false, o});
    int w = 0, h = 0;
    const bytes_t stored = libheifRgb(file, w, h, true);
    ASSERT_EQ(w, 9);
    const picture_t p = decodeBytes(file);
    ASSERT_TRUE(p.complete) << p.problem.text;
    const bool turned = o == heif_orientation_rotate_90_cw;
    ASSERT_EQ(p.header.width, turned ? 5u : 9u);
    for (std::uint32_t y = 0; y < 5; ++y)
      for (std::uint32_t x = 0; x < 9; ++x) {
        const std::size_t i = (std::size_t{y} * 9 + x) * 3;
        // Stored (0, 0) is looked for at (4, 0) when turned and at (8, 0) when mirrored.
        const std::vector<int> want = {stored[i], stored[i + 1], stored[i + 2]};
        // Turned a quarter clockwise, the stored top row is on the right.
        EXPECT_EQ(turned ? p.at(4 - y, x) : p.at(8 - x, y), want) << x << "," << y;
      }
  }
}

TEST(Heif, EqualsWhatHeifConvertWrites) {
  if (!decodetest::haveProgram("heif-convert"))
    GTEST_SKIP() << "heif-convert is not installed (libheif-examples)";
  decodetest::scratch_t dir;
  for (const auto coding : {heif_compression_HEVC, heif_compression_AV1}) {
    const std::string name = coding == heif_compression_HEVC ? "p.heic" : "p.avif";
    SCOPED_TRACE(name);
    dir.write(name, writeHeif({coding, 40, 24, true}));
    ASSERT_TRUE(dir.run("heif-convert " + name + " " + name + ".png"));
    const picture_t ours = decodetest::decodeFile(dir.path(name));
    // heif-convert's PNG is read back through the same decodeFile, so both sides are compared as
    // the layer's own rgb bytes.
    const picture_t theirs = decodetest::decodeFile(dir.path(name + ".png"));
    ASSERT_TRUE(ours.complete) << ours.problem.text;
    ASSERT_TRUE(theirs.complete) << theirs.problem.text;
    EXPECT_EQ(ours.rgb, theirs.rgb);
  }
}

// The offset of the first `what` box's payload.
std::size_t boxAt(const bytes_t& f, const char* what) {
  // A plain byte search, not a walk of the boxes. It starts at 4 because a 32-bit size precedes
  // the type, so a hit returns at least 8 and 0 can mean that nothing was found.
  for (std::size_t i = 4; i + 4 <= f.size(); ++i)
    if (std::memcmp(&f[i], what, 4) == 0) return i + 4;
  return 0;
}

TEST(Heif, CutOffDamagedAndHugeFilesAreRefused) {
  const bytes_t whole = writeHeif({heif_compression_HEVC, 64, 48});
  bytes_t huge = whole;
  // ispe: version and flags, then width and height, 32 bits each.
  const std::size_t ispe = boxAt(huge, "ispe");
  ASSERT_GT(ispe, 0u);
  for (std::size_t side : {ispe + 4, ispe + 8}) {
    const std::uint32_t v = 100000;
    for (int i = 0; i < 4; ++i)
      huge[side + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }
  // A picture coded at 256 x 256 whose file states 16 x 16: what it really holds is not what
  // its size was checked for.
  bytes_t understated = writeHeif({heif_compression_HEVC, 256, 256});
  const std::size_t small = boxAt(understated, "ispe");
  ASSERT_GT(small, 0u);
  // The sides are big-endian, so 256 is 00 00 01 00: the lowest byte becomes 16 and the one above
  // it 0.
  understated[small + 7] = understated[small + 11] = 16;
  understated[small + 6] = understated[small + 10] = 0;
  // Every ispe box (a grid's and its tiles') at half its sides, within a codec's padding:
  // measured, the picture would be cut to them.
  const auto halved = [](bytes_t f) {
    // Here i is at the type, so the width is at i + 8 and the height at i + 12, and the 16 bytes
    // asked for reach the end of the height.
    for (std::size_t i = 4; i + 16 <= f.size(); ++i) {
      if (std::memcmp(&f[i], "ispe", 4) != 0) continue;
      for (std::size_t side : {i + 8, i + 12}) {
        // The low two bytes are enough for these small sides: 24 becomes 12, 16 becomes 8.
        const std::uint32_t v = (std::uint32_t{f[side + 2]} << 8 | f[side + 3]) / 2;
        f[side + 2] = static_cast<std::uint8_t>(v >> 8);
        f[side + 3] = static_cast<std::uint8_t>(v);
      }
    }
    return f;
  };
  const bytes_t halvedAvif = halved(writeHeif({heif_compression_AV1, 24, 16}));
  const bytes_t halvedHeic = halved(writeHeif({heif_compression_HEVC, 24, 16}));
  bytes_t noMeta = whole;
  const std::size_t meta = boxAt(noMeta, "meta");
  ASSERT_GT(meta, 0u);
  // meta is the payload's offset, so the type is the four bytes before it. Renaming the box
  // instead of removing it keeps every later offset as it was.
  std::memcpy(&noMeta[meta - 4], "xxxx", 4);
  const bytes_t head(whole.begin(), whole.begin() + 40);
  const bytes_t cut(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(whole.size() / 3));
  const struct {
    const char* name;
    bytes_t file;
    fault_t fault;
    const char* words;
  } cases[] = {
      {"100000 x 100000 claimed", huge, fault_t::tooLarge_e, "an HEIC too large"},
      {"coded larger than it states", understated, fault_t::damaged_e, "larger than it states"},
      {"no meta box", noMeta, fault_t::damaged_e, "damaged HEIC"},
      {"cut in its boxes", head, fault_t::truncated_e, "incomplete HEIC"},
      {"cut in its picture data", cut, fault_t::truncated_e, "incomplete"},
      {"avif stated 12 x 8 over 24 x 16", halvedAvif, fault_t::damaged_e, "larger than it states"},
      {"heic stated 12 x 8 over 24 x 16", halvedHeic, fault_t::damaged_e, "larger than it states"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const picture_t p = decodeBytes(c.file);
    EXPECT_FALSE(p.complete);
    EXPECT_EQ(p.problem.fault, c.fault) << p.problem.text;
    EXPECT_NE(p.problem.text.find(c.words), std::string::npos) << p.problem.text;
  }
}

TEST(Heif, ReadFailureIsNotAnIncompleteFile) {
  decodetest::expectReadFailures(decode::openHeif, writeHeif({heif_compression_HEVC, 32, 40}));
}

}  // namespace
