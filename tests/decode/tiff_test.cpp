// TIFF decoding: pictures written here through libtiff, decoded through the layer and checked
// pixel by pixel against the rules.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "tests/decode/collect.h"
#include "tests/decode/collect_sink.h"

// Cases name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using bytes_t = std::vector<std::uint8_t>;
using decodetest::decodeBytes;
using decodetest::decoded_t;
// Sample k of pixel (x, y) as stored.
using samples_t = std::function<unsigned(std::uint32_t x, std::uint32_t y, unsigned k)>;

// Describes a file for writeTiff. The default 40 x 37 fits neither 8-row strips nor 16 x 16 tiles,
// so the last strip has 5 rows and the edge tiles are partly empty. Designated initialisers must
// follow the order of declaration, so moving a field breaks the cases. The samples function has no
// default and must be set before writing.
struct shape_t {
  std::uint32_t w = 40, h = 37;
  unsigned bits = 8, spp = 3;
  unsigned photometric = PHOTOMETRIC_RGB;
  int extra = -1;  // the extra sample's kind, -1 for none
  bool separate = false;
  unsigned compression = COMPRESSION_NONE;
  unsigned predictor = 0;  // 0: no tag
  bool tiled = false;
  std::uint32_t rowsPerStrip = 8;
  unsigned orientation = 0;  // 0: no tag
  unsigned format = SAMPLEFORMAT_UINT;
  std::vector<std::uint16_t> colormap;  // r, g, b, each 1 << bits
  samples_t samples;
};

// A file that cannot be opened gives an empty vector, which the caller sees only as bytes that do
// not decode.
bytes_t slurp(const char* path) {
  bytes_t b;
  if (std::FILE* f = std::fopen(path, "rb")) {
    std::uint8_t buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
      b.insert(b.end(), buf, buf + n);
    std::fclose(f);
  }
  return b;
}

// Packs row y as TIFF stores it, and is used both to write files and as the expected bytes of
// palette rows. With separate planes the row holds only sample number plane of each pixel;
// otherwise plane is ignored and the samples are interleaved.
void packRow(const shape_t& s, std::uint32_t y, int plane, bytes_t& out) {
  const unsigned per = s.separate ? 1 : s.spp;
  // Rounds up to whole bytes: 21 pixels of 1 bit take (21 + 7) / 8 = 3. The zeros matter, since
  // depths that do not fill bytes only set bits below and the spare bits at the row's end must
  // stay 0.
  out.assign((std::size_t{s.w} * per * s.bits + 7) / 8, 0);
  std::uint64_t i = 0;
  for (std::uint32_t x = 0; x < s.w; ++x)
    for (unsigned k = 0; k < per; ++k, ++i) {
      const unsigned v = s.samples(x, y, s.separate ? static_cast<unsigned>(plane) : k);
      // Samples of 16 and 32 bits are copied in the machine's own byte order, which is how libtiff
      // takes them from its caller.
      if (s.bits == 16) {
        const auto v16 = static_cast<std::uint16_t>(v);
        std::memcpy(out.data() + 2 * i, &v16, 2);
      } else if (s.bits == 8) {
        out[i] = static_cast<std::uint8_t>(v);
      } else if (s.bits == 32) {
        const auto v32 = static_cast<std::uint32_t>(v);
        std::memcpy(out.data() + 4 * i, &v32, 4);
      } else {
        // Goes from the highest bit of the sample down, filling each byte from its top. A 4-bit 5
        // as the second sample (i = 1) sets bits 5 and 7 of the row, so the first byte gains 0x05.
        // Depths such as 10 bits run across byte borders the same way.
        for (unsigned b = 0; b < s.bits; ++b) {
          const std::uint64_t bit = i * s.bits + b;
          if ((v >> (s.bits - 1 - b)) & 1)
            out[bit >> 3] |= static_cast<std::uint8_t>(0x80 >> (bit & 7));
        }
      }
    }
}

// Writes the shape through a temporary file and returns its bytes. mkstemp only reserves the name;
// libtiff opens the path itself. The tags that describe the layout must be set before the first
// pixel is written, as libtiff sizes its strips and tiles from them.
bytes_t writeTiff(const shape_t& s) {
  char path[] = "/tmp/vantoril-tiff-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  TIFF* t = TIFFOpen(path, "w");
  EXPECT_TRUE(t);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.format);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
  // The predictor belongs to the codec, so libtiff knows this tag only once the compression has
  // been set.
  if (s.predictor) TIFFSetField(t, TIFFTAG_PREDICTOR, s.predictor);
  if (s.extra >= 0) {
    const std::uint16_t kind = static_cast<std::uint16_t>(s.extra);
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  if (s.orientation) TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation);
  if (!s.colormap.empty()) {
    const std::size_t n = s.colormap.size() / 3;
    // The one vector holds three tables end to end, so green begins at n and blue at 2n, where n
    // is a third of its size.
    TIFFSetField(t, TIFFTAG_COLORMAP, s.colormap.data(), s.colormap.data() + n,
                 s.colormap.data() + 2 * n);
  }
  const int planes = s.separate ? static_cast<int>(s.spp) : 1;
  bytes_t row;
  if (s.tiled) {
    const std::uint32_t tw = 16, tl = 16;
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(t, TIFFTAG_TILELENGTH, tl);
    const std::size_t tileRow = static_cast<std::size_t>(TIFFTileRowSize(t));
    bytes_t tile(static_cast<std::size_t>(TIFFTileSize(t)));
    const std::size_t pixelBits = std::size_t{s.bits} * (s.separate ? 1 : s.spp);
    for (int p = 0; p < planes; ++p)
      for (std::uint32_t ty = 0; ty < s.h; ty += tl)
        for (std::uint32_t tx = 0; tx < s.w; tx += tw) {
          // Cleared for each tile, or the part of an edge tile outside the picture would keep
          // pixels of the tile before it.
          std::fill(tile.begin(), tile.end(), 0);
          for (std::uint32_t r = 0; r < tl && ty + r < s.h; ++r) {
            packRow(s, ty + r, p, row);
            // Always a whole number of bytes: tx is a multiple of 16, so even 1-bit samples start
            // on a byte border.
            const std::size_t at = tx * pixelBits / 8;
            // The last tile across takes only what the row has left. For 40 RGB pixels the row is
            // 120 bytes and a tile row 48, so at tx = 32 the copy starts at 96 and takes 24.
            std::memcpy(tile.data() + r * tileRow, row.data() + at,
                        std::min(tileRow, row.size() - at));
          }
          TIFFWriteTile(t, tile.data(), tx, ty, 0, static_cast<std::uint16_t>(p));
        }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip);
    // One plane is finished before the next begins, and its rows go in order, because a compressed
    // strip is written as one running stream.
    for (int p = 0; p < planes; ++p)
      for (std::uint32_t y = 0; y < s.h; ++y) {
        packRow(s, y, p, row);
        TIFFWriteScanline(t, row.data(), y, static_cast<std::uint16_t>(p));
      }
  }
  // Closing writes the directory, so the file may be read only after this. It lands behind the
  // pixels, which is why the tests that cut a file pass it through directoryFirst.
  TIFFClose(t);
  bytes_t b = slurp(path);
  std::remove(path);
  return b;
}

// Stays within 0 to 255 and differs by column, row and sample, so swapped channels or shifted rows
// show up. For x = 2, y = 3, k = 1 it gives 10 + 33 + 60 + 6 = 109. The product x * y keeps a row
// from being a mere shift of its neighbour.
unsigned pattern(std::uint32_t x, std::uint32_t y, unsigned k) {
  return (x * 5 + y * 11 + k * 60 + x * y) & 0xFF;
}

TEST(TiffDecode, EveryLayoutGivesTheStoredPixels) {
  struct row_t {
    const char* name;
    shape_t shape;
  };
  const samples_t p8 = pattern;
  // Multiplying by 257 makes a 16-bit value that scales back to exactly the 8-bit one: 109 x 257 =
  // 28013, and 28013 x 255 / 65535 = 109. One set of checks then serves both depths.
  const samples_t p16 = [](std::uint32_t x, std::uint32_t y, unsigned k) {
    return pattern(x, y, k) * 257;
  };
  const row_t cases[] = {
      {"strips, none", {.samples = p8}},
      {"one strip, LZW", {.compression = COMPRESSION_LZW, .rowsPerStrip = 37, .samples = p8}},
      {"strips, deflate, 16-bit",
       {.bits = 16, .compression = COMPRESSION_ADOBE_DEFLATE, .samples = p16}},
      {"strips, PackBits, planes",
       {.separate = true, .compression = COMPRESSION_PACKBITS, .samples = p8}},
      {"tiles", {.tiled = true, .samples = p8}},
      {"tiles, LZW, 16-bit planes",
       {.bits = 16,
        .separate = true,
        .compression = COMPRESSION_LZW,
        .tiled = true,
        .samples = p16}},
  };
  for (const row_t& c : cases) {
    SCOPED_TRACE(c.name);
    decoded_t d;
    decodeBytes(writeTiff(c.shape), d);
    ASSERT_TRUE(d.opened) << d.openWhy.text;
    ASSERT_TRUE(d.whole) << d.why.text;
    EXPECT_EQ(d.sink.header.formatName, "TIFF");
    ASSERT_EQ(d.sink.header.format, decode::pixfmt_t::bgr24_e);
    ASSERT_TRUE(d.sink.everyRowOnce());
    EXPECT_EQ(d.rowsInFile, c.shape.h);
    for (std::uint32_t y = 0; y < c.shape.h; ++y)
      for (std::uint32_t x = 0; x < c.shape.w; ++x) {
        // The decoded pixels are blue, green, red, so stored sample 0, red, is at q[2].
        const std::uint8_t* q = d.sink.at(x, y);
        ASSERT_EQ(q[2], pattern(x, y, 0)) << x << "," << y;
        ASSERT_EQ(q[1], pattern(x, y, 1)) << x << "," << y;
        ASSERT_EQ(q[0], pattern(x, y, 2)) << x << "," << y;
      }
  }
}

TEST(TiffDecode, SamplesBecomeColoursByTheRules) {
  // One stored value everywhere; the colour it must give (red, green, blue).
  struct row_t {
    const char* name;
    shape_t shape;
    std::vector<unsigned> stored;
    int r, g, b;
  };
  // Greys scale to the full range: 4-bit 5 gives 5 x 17 = 85, 10-bit 600 gives 600 x 255 / 1023 =
  // 149.6, rounded to 150. With min is white the result is turned over, so 2-bit 1 gives 255 - 85
  // = 170. The 16-bit alpha row is the 8-bit one times 257 and must give the same colour. In CMYK,
  // red is (55 x 127 + 127) div 255 = 27.
  const row_t cases[] = {
      // round(v x 255 / 65535): 386 gives 2 (truncating gives 1), 32896 gives 128.
      {"16-bit RGB", {.bits = 16}, {386, 32896, 65535}, 2, 128, 255},
      {"4-bit grey", {.bits = 4, .spp = 1, .photometric = PHOTOMETRIC_MINISBLACK}, {5}, 85, 85, 85},
      {"2-bit grey, min is white",
       {.bits = 2, .spp = 1, .photometric = PHOTOMETRIC_MINISWHITE},
       {1},
       170,
       170,
       170},
      {"1-bit, min is white",
       {.bits = 1, .spp = 1, .photometric = PHOTOMETRIC_MINISWHITE},
       {1},
       0,
       0,
       0},
      {"10-bit grey",
       {.bits = 10, .spp = 1, .photometric = PHOTOMETRIC_MINISBLACK},
       {600},
       150,
       150,
       150},
      // (a x c + (255 - a) x 255 + 127) div 255 with a = 100, c = 200: 233.
      {"RGB, unassociated alpha",
       {.spp = 4, .extra = EXTRASAMPLE_UNASSALPHA},
       {200, 0, 255, 100},
       233,
       155,
       255},
      {"16-bit RGB, unassociated alpha",
       {.bits = 16, .spp = 4, .extra = EXTRASAMPLE_UNASSALPHA},
       {51400, 0, 65535, 25700},
       233,
       155,
       255},
      // c + 255 - a.
      {"RGB, associated alpha",
       {.spp = 4, .extra = EXTRASAMPLE_ASSOCALPHA},
       {80, 0, 100, 100},
       235,
       155,
       255},
      {"grey, unassociated alpha",
       {.spp = 2, .photometric = PHOTOMETRIC_MINISBLACK, .extra = EXTRASAMPLE_UNASSALPHA},
       {200, 100},
       233,
       233,
       233},
      {"RGB, an extra sample that is not alpha",
       {.spp = 4, .extra = EXTRASAMPLE_UNSPECIFIED},
       {10, 20, 30, 0},
       10,
       20,
       30},
      // r = ((255 - C) x (255 - K) + 127) div 255.
      {"CMYK", {.spp = 4, .photometric = PHOTOMETRIC_SEPARATED}, {200, 100, 50, 128}, 27, 77, 102},
  };
  for (const row_t& c : cases) {
    SCOPED_TRACE(c.name);
    shape_t s = c.shape;
    // With 9 pixels across, rows of 1, 2, 4 and 10 bits all end inside a byte, so the unpacking of
    // a row's last byte is tried too.
    s.w = 9;
    s.h = 5;
    const std::vector<unsigned> v = c.stored;
    s.samples = [v](std::uint32_t, std::uint32_t, unsigned k) { return v[k]; };
    decoded_t d;
    decodeBytes(writeTiff(s), d);
    ASSERT_TRUE(d.opened) << d.openWhy.text;
    ASSERT_TRUE(d.whole) << d.why.text;
    ASSERT_EQ(d.sink.header.format, decode::pixfmt_t::bgr24_e);
    for (std::uint32_t y = 0; y < s.h; ++y)
      for (std::uint32_t x = 0; x < s.w; ++x) {
        const std::uint8_t* q = d.sink.at(x, y);
        ASSERT_EQ(q[2], c.r) << x << "," << y;
        ASSERT_EQ(q[1], c.g) << x << "," << y;
        ASSERT_EQ(q[0], c.b) << x << "," << y;
      }
  }
}

// Palette pictures must keep their indexes at the file's own depth instead of being turned into
// bgr24. Only entry 1 has a colour; its 16-bit parts go through the same rounding as 16-bit
// samples.
TEST(TiffDecode, PaletteFilesGiveIndexesAndScaledColours) {
  for (unsigned bits : {1u, 4u, 8u}) {
    SCOPED_TRACE(std::to_string(bits) + "-bit palette");
    const std::size_t n = std::size_t{1} << bits;
    shape_t s{.w = 21, .h = 6, .bits = bits, .spp = 1, .photometric = PHOTOMETRIC_PALETTE};
    s.colormap.assign(3 * n, 0);
    s.colormap[1] = 65535;        // index 1: red 255
    s.colormap[n + 1] = 32896;    // green 128
    s.colormap[2 * n + 1] = 386;  // blue 2
    s.samples = [n](std::uint32_t x, std::uint32_t y, unsigned) {
      return static_cast<unsigned>((x + y) % n);
    };
    decoded_t d;
    decodeBytes(writeTiff(s), d);
    ASSERT_TRUE(d.opened) << d.openWhy.text;
    ASSERT_TRUE(d.whole) << d.why.text;
    ASSERT_EQ(decode::bitsPerPixel(d.sink.header.format), bits);
    ASSERT_EQ(d.sink.header.palette.size(), n);
    const decode::rgbq_t& one = d.sink.header.palette[1];
    EXPECT_EQ(one.red, 255);
    EXPECT_EQ(one.grn, 128);
    EXPECT_EQ(one.blu, 2);
    bytes_t want;
    for (std::uint32_t y = 0; y < s.h; ++y) {
      // Packing the row again gives the expected bytes, spare bits included. Only want.size()
      // bytes are compared, so any padding the sink adds to reach rowBytes is left out.
      packRow(s, y, 0, want);
      ASSERT_EQ(0,
                std::memcmp(d.sink.pixels.data() + y * d.sink.rowBytes, want.data(), want.size()))
          << y;
    }
  }
}

// The same file with its directory first (defined below).
bytes_t directoryFirst(const bytes_t& file);

TEST(TiffDecode, CutOffPaletteFileHandsItsDarkestEntryForRowsItLacks) {
  shape_t s{
      .w = 30, .h = 40, .bits = 4, .spp = 1, .photometric = PHOTOMETRIC_PALETTE, .rowsPerStrip = 4};
  // Every entry but 0 and 3 is a middle grey, which makes 3 the one darkest entry. The picture
  // itself uses only 0 and 5, so a 3 in the output can come only from the filling of lacking rows.
  s.colormap.assign(3 * 16, 40000);
  for (std::size_t c = 0; c < 3; ++c) {
    s.colormap[16 * c] = 65535;  // 0: white
    s.colormap[16 * c + 3] = 0;  // 3: black
  }
  s.samples = [](std::uint32_t x, std::uint32_t, unsigned) { return x % 3 == 0 ? 0u : 5u; };
  const bytes_t file = directoryFirst(writeTiff(s));
  // The directory and colour map take the first 322 of 922 bytes. The cut at 553 leaves them whole
  // and keeps 231 of the 600 pixel bytes, so some rows are there and some are not.
  const bytes_t cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() * 6 / 10));
  decoded_t d;
  decodeBytes(cut, d);
  ASSERT_TRUE(d.opened) << d.openWhy.text;
  EXPECT_EQ(d.why.fault, decode::fault_t::truncated_e) << d.why.text;
  ASSERT_EQ(d.sink.header.format, decode::pixfmt_t::index4_e);
  ASSERT_TRUE(d.sink.everyRowOnce());
  ASSERT_GT(d.rowsInFile, 0u);
  ASSERT_LT(d.rowsInFile, s.h);
  for (std::uint32_t y = d.rowsInFile; y < s.h; ++y)
    for (std::size_t i = 0; i < d.sink.rowBytes; ++i)
      ASSERT_EQ(d.sink.pixels[y * d.sink.rowBytes + i], 0x33) << y;
}

TEST(TiffDecode, OrientationGivesRowsAsShown) {
  // Both are constants known at compile time, so the lambdas below can use them without a capture
  // and still turn into plain function pointers.
  const std::uint32_t W = 5, H = 3;
  struct row_t {
    unsigned o;
    // sx and sy lead from a shown pixel back to the stored one. Under orientation 6 the shown (0,
    // 0) comes from stored x = 0, y = 3 - 1 - 0 = 2, the bottom left corner.
    std::uint32_t (*sx)(std::uint32_t x, std::uint32_t y);
    std::uint32_t (*sy)(std::uint32_t x, std::uint32_t y);
  };
  const row_t cases[] = {
      {2, [](std::uint32_t x, std::uint32_t) { return W - 1 - x; },
       [](std::uint32_t, std::uint32_t y) { return y; }},
      {3, [](std::uint32_t x, std::uint32_t) { return W - 1 - x; },
       [](std::uint32_t, std::uint32_t y) { return H - 1 - y; }},
      {6, [](std::uint32_t, std::uint32_t y) { return y; },
       [](std::uint32_t x, std::uint32_t) { return H - 1 - x; }},
      {8, [](std::uint32_t, std::uint32_t y) { return W - 1 - y; },
       [](std::uint32_t x, std::uint32_t) { return x; }},
  };
  for (const row_t& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.o));
    decoded_t d;
    decodeBytes(writeTiff({.w = W, .h = H, .orientation = c.o, .samples = pattern}), d);
    ASSERT_TRUE(d.opened) << d.openWhy.text;
    ASSERT_TRUE(d.whole) << d.why.text;
    ASSERT_TRUE(d.sink.everyRowOnce());
    // Orientations from 5 up swap the sides, so the stored 5 x 3 is shown 3 wide and 5 high.
    ASSERT_EQ(d.sink.header.width, c.o >= 5 ? H : W);
    for (std::uint32_t y = 0; y < d.sink.header.height; ++y)
      for (std::uint32_t x = 0; x < d.sink.header.width; ++x)
        ASSERT_EQ(d.sink.at(x, y)[2], pattern(c.sx(x, y), c.sy(x, y), 0)) << x << "," << y;
  }
}

TEST(TiffDecode, YCbCrGoesThroughLibtiffsConversion) {
  // Written from RGB through libjpeg as subsampled YCbCr: one flat colour, lossy.
  const std::uint32_t w = 32, h = 32;
  decoded_t d;
  bytes_t file;
  {
    char path[] = "/tmp/vantoril-tiff-XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    TIFF* t = TIFFOpen(path, "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    // Lets the rows be handed over as RGB and has the codec convert them to YCbCr. Like the
    // quality, it is a setting of the JPEG codec, so it must follow the compression tag.
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(t, TIFFTAG_JPEGQUALITY, 100);
    // With libtiff's default 2 x 2 subsampling a JPEG block row covers 16 picture rows, and strips
    // must hold a multiple of that.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    bytes_t row(std::size_t{w} * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x)
        row[x * 3] = 200, row[x * 3 + 1] = 120, row[x * 3 + 2] = 40;
      TIFFWriteScanline(t, row.data(), y, 0);
    }
    TIFFClose(t);
    file = slurp(path);
    std::remove(path);
  }
  decodeBytes(file, d);
  ASSERT_TRUE(d.opened) << d.openWhy.text;
  ASSERT_TRUE(d.whole) << d.why.text;
  ASSERT_TRUE(d.sink.everyRowOnce());
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* q = d.sink.at(x, y);
      // A flat colour loses nothing to the subsampling, so what remains is rounding in the
      // conversions there and back; 3 levels allow for it.
      ASSERT_NEAR(q[2], 200, 3);
      ASSERT_NEAR(q[1], 120, 3);
      ASSERT_NEAR(q[0], 40, 3);
    }
}

// The same picture with its directory first and its strips or tiles last, in order, as many
// writers lay a file out: cutting it then cuts the pixel data.
bytes_t directoryFirst(const bytes_t& file) {
  char path[] = "/tmp/vantoril-tiff-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  close(fd);
  TIFF* t = TIFFOpen(path, "r");
  EXPECT_TRUE(t);
  std::uint32_t w = 0, h = 0, tw = 0, tl = 0, rps = 0;
  std::uint16_t bits = 0, spp = 0, photometric = 0, compression = 0, planar = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  const bool tiled = TIFFIsTiled(t);
  std::vector<bytes_t> striles(tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t));
  for (std::uint32_t i = 0; i < striles.size(); ++i) {
    striles[i].resize(TIFFGetStrileByteCount(t, i));
    const auto n = static_cast<tmsize_t>(striles[i].size());
    EXPECT_EQ(tiled ? TIFFReadRawTile(t, i, striles[i].data(), n)
                    : TIFFReadRawStrip(t, i, striles[i].data(), n),
              n);
  }
  if (tiled) {
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &tl);
  } else {
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
  }
  std::vector<std::uint32_t> colormap;
  std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  // libtiff lends pointers to its own tables, so the colours must be copied before TIFFClose.
  if (photometric == PHOTOMETRIC_PALETTE && TIFFGetField(t, TIFFTAG_COLORMAP, &red, &green, &blue))
    for (std::uint16_t* c : {red, green, blue})
      colormap.insert(colormap.end(), c, c + (1u << bits));
  TIFFClose(t);
  std::remove(path);

  // Values are kept as 32 bits whatever the type; the type decides only how many bytes each one
  // takes when written.
  struct entry_t {
    std::uint16_t tag, type;  // 3 SHORT, 4 LONG
    std::vector<std::uint32_t> v;
  };
  const auto n = static_cast<std::uint32_t>(striles.size());
  std::vector<entry_t> e = {{256, 4, {w}},
                            {257, 4, {h}},
                            {258, 3, std::vector<std::uint32_t>(spp, bits)},
                            {259, 3, {compression}},
                            {262, 3, {photometric}},
                            {277, 3, {spp}},
                            {284, 3, {planar}}};
  if (tiled) {
    e.push_back({322, 4, {tw}});
    e.push_back({323, 4, {tl}});
    e.push_back({324, 4, std::vector<std::uint32_t>(n)});
    e.push_back({325, 4, {}});
  } else {
    // Sized now with zeros, as the layout below needs the number of values before the positions
    // themselves are known.
    e.push_back({273, 4, std::vector<std::uint32_t>(n)});
    e.push_back({278, 4, {rps}});
    e.push_back({279, 4, {}});
  }
  if (!colormap.empty()) e.push_back({320, 3, colormap});
  // TIFF wants directory entries in ascending order of tag. It must happen before outOfLine is
  // filled, because that goes by an entry's place in e.
  std::sort(e.begin(), e.end(), [](const entry_t& a, const entry_t& b) { return a.tag < b.tag; });
  for (entry_t& x : e)
    if (x.tag == 279 || x.tag == 325)
      for (const bytes_t& b : striles) x.v.push_back(static_cast<std::uint32_t>(b.size()));
  const auto bytesOf = [](const entry_t& x) { return x.v.size() * (x.type == 3 ? 2u : 4u); };
  // Header 8, entry count 2, 12 for each entry, and 4 for the link to a next directory: 10 entries
  // end at 134, where the first long value goes.
  std::size_t at = 8 + 2 + 12 * e.size() + 4;
  std::vector<std::size_t> outOfLine(e.size(), 0);
  for (std::size_t i = 0; i < e.size(); ++i)
    if (bytesOf(e[i]) > 4) {
      outOfLine[i] = at;
      at += bytesOf(e[i]);
    }
  // Runs once all long values have their place, so at is now where the pixel data begins; each
  // strip or tile follows the one before without a gap.
  for (entry_t& x : e)
    if (x.tag == 273 || x.tag == 324)
      for (std::uint32_t i = 0; i < n; ++i) {
        x.v[i] = static_cast<std::uint32_t>(at);
        at += striles[i].size();
      }
  bytes_t out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // Writes v low byte first and grows the file with zeros when pos lies beyond its end, so fields
  // can be written in any order.
  const auto put = [&out](std::size_t pos, std::uint32_t v, unsigned size) {
    if (out.size() < pos + size) out.resize(pos + size);
    for (unsigned k = 0; k < size; ++k) out[pos + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  put(8, static_cast<std::uint32_t>(e.size()), 2);
  for (std::size_t i = 0; i < e.size(); ++i) {
    const std::size_t pos = 10 + 12 * i;
    put(pos, e[i].tag, 2);
    put(pos + 2, e[i].type, 2);
    put(pos + 4, static_cast<std::uint32_t>(e[i].v.size()), 4);
    const unsigned size = e[i].type == 3 ? 2 : 4;
    // An offset of 0 marks a value kept inside its entry, at pos + 8; no real offset can be 0,
    // since the header is there.
    const std::size_t base = outOfLine[i] ? outOfLine[i] : pos + 8;
    // Clears or fills all 4 bytes first, so a single 2-byte value leaves zeros behind it.
    put(pos + 8, outOfLine[i] ? static_cast<std::uint32_t>(outOfLine[i]) : 0, 4);
    for (std::size_t k = 0; k < e[i].v.size(); ++k) put(base + k * size, e[i].v[k], size);
  }
  put(10 + 12 * e.size(), 0, 4);
  // The file now ends exactly where the first offset points, so appending in order puts each piece
  // at the position written for it.
  for (const bytes_t& b : striles) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The uncut file is decoded first as the reference. The cut copy must still open and hand over
// each row once: the rows it holds equal to the reference, the others black. A lone deflate strip
// that is cut must count no row as held.
TEST(TiffDecode, CutOffFilesHandEveryRowAndSayIncomplete) {
  struct row_t {
    const char* name;
    shape_t shape;
    bool someRows;  // whole rows before the cut
  };
  const row_t cases[] = {
      {"strips", {.w = 40, .h = 64, .samples = pattern}, true},
      {"strips, LZW", {.w = 40, .h = 64, .compression = COMPRESSION_LZW, .samples = pattern}, true},
      {"tiles", {.w = 40, .h = 64, .tiled = true, .samples = pattern}, true},
      {"one strip",
       {.w = 40,
        .h = 64,
        .compression = COMPRESSION_ADOBE_DEFLATE,
        .rowsPerStrip = 64,
        .samples = pattern},
       false},
  };
  for (const row_t& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes_t file = directoryFirst(writeTiff(c.shape));
    decoded_t whole;
    decodeBytes(file, whole);
    ASSERT_TRUE(whole.whole) << whole.why.text;
    const bytes_t cut(file.begin(),
                      file.begin() + static_cast<std::ptrdiff_t>(file.size() * 6 / 10));
    decoded_t d;
    decodeBytes(cut, d);
    ASSERT_TRUE(d.opened) << d.openWhy.text;
    EXPECT_FALSE(d.whole);
    EXPECT_EQ(d.why.fault, decode::fault_t::truncated_e) << d.why.text;
    EXPECT_TRUE(d.sink.everyRowOnce());
    EXPECT_LT(d.rowsInFile, c.shape.h);
    EXPECT_EQ(d.rowsInFile > 0, c.someRows) << d.rowsInFile;
    // The message counts by rowsInFile: with 40 of 64 rows held it would say that the file lacks
    // 24 of its 64 rows.
    EXPECT_EQ(d.why.text, "the file is incomplete: it lacks " +
                              std::to_string(c.shape.h - d.rowsInFile) + " of its " +
                              std::to_string(c.shape.h) + " rows");
    // The rows held are those from the top, so one comparison from the start of the pixels covers
    // them and the loop after it covers the rest.
    const std::size_t held = std::size_t{d.rowsInFile} * d.sink.rowBytes;
    EXPECT_EQ(0, std::memcmp(d.sink.pixels.data(), whole.sink.pixels.data(), held));
    for (std::size_t i = held; i < d.sink.pixels.size(); ++i) ASSERT_EQ(d.sink.pixels[i], 0) << i;
  }
}

TEST(TiffDecode, RefusesOrStopsWithItsReason) {
  struct row_t {
    const char* name;
    bytes_t file;
    decode::fault_t fault;
    const char* words;
  };
  bytes_t lzw = directoryFirst(
      writeTiff({.w = 40, .h = 64, .compression = COMPRESSION_LZW, .samples = pattern}));
  // LZW codes beyond any table: the stream is damaged, not short.
  std::fill(lzw.end() - 200, lzw.end(), 0xFF);
  const row_t cases[] = {
      {"floating-point samples",
       writeTiff({.w = 4,
                  .h = 4,
                  .bits = 32,
                  .spp = 1,
                  .photometric = PHOTOMETRIC_MINISBLACK,
                  .format = SAMPLEFORMAT_IEEEFP,
                  .samples = [](std::uint32_t, std::uint32_t, unsigned) { return 0u; }}),
       decode::fault_t::unsupported_e, "floating-point samples, which is not read"},
      {"damaged LZW", lzw, decode::fault_t::damaged_e, "damaged TIFF"},
  };
  for (const row_t& c : cases) {
    SCOPED_TRACE(c.name);
    decoded_t d;
    decodeBytes(c.file, d);
    // A refusal gives its reason at opening and a damaged stream only while decoding, so the
    // reason is taken from the stage that failed.
    const decode::problem_t& why = d.opened ? d.why : d.openWhy;
    EXPECT_FALSE(d.whole);
    EXPECT_EQ(why.fault, c.fault) << why.text;
    EXPECT_NE(why.text.find(c.words), std::string::npos) << why.text;
  }
}

}  // namespace

namespace {

// A damaged deflate strip that libtiff takes for whole may leave bytes of the band it never
// writes: those must not show what memory held before, so that a picture's figures never
// depend on the pictures read before it.
TEST(TiffDecode, ADamagedStripGivesTheSameRowsWhateverMemoryHeld) {
  // One strip holds the whole picture: 97 x 61 pixels of four 16-bit samples, 47336 bytes once
  // unpacked.
  shape_t s;
  s.w = 97;
  s.h = 61;
  s.bits = 16;
  s.spp = 4;
  s.extra = EXTRASAMPLE_UNASSALPHA;
  s.compression = COMPRESSION_ADOBE_DEFLATE;
  s.predictor = PREDICTOR_HORIZONTAL;
  s.rowsPerStrip = 61;
  // Values close to noise pack badly, which keeps the stream long enough to be damaged in many
  // places.
  s.samples = [](std::uint32_t x, std::uint32_t y, unsigned k) {
    return (x * 2654435761u ^ y * 40503u ^ k * 977u) & 0xFFFF;
  };
  const bytes_t whole = writeTiff(s);
  ASSERT_GT(whole.size(), 200u);
  bool decodedWhole = false;
  // Steps by a sixteenth through the middle half, leaving the start and end of the file alone. The
  // size check above also keeps the step from being 0, which would never end the loop.
  for (std::size_t at = whole.size() / 4; at < whole.size() * 3 / 4; at += whole.size() / 16) {
    bytes_t bad = whole;
    for (std::size_t k = 0; k < 8; ++k) bad[at + k] = k % 2 ? 0 : 0xFF;
    std::vector<std::vector<std::uint8_t>> seen;
    // Two different fills are needed: bytes left over from old memory would then differ between
    // the two decodes, while a single fill would have nothing to be compared with.
    for (const std::uint8_t fill : {std::uint8_t{0xAB}, std::uint8_t{0x11}}) {
      // Memory the band may be given, filled and freed.
      for (int k = 0; k < 8; ++k) {
        // As large as the unpacked strip, so that the allocator may well give the same memory to
        // the decoder next.
        std::vector<std::uint8_t>* v =
            new std::vector<std::uint8_t>(std::size_t{97} * 61 * 8, fill);
        delete v;
      }
      const decodetest::picture_t p = decodeBytes(bad, true);
      decodedWhole = decodedWhole || p.complete;
      seen.push_back(p.rgb);
    }
    EXPECT_EQ(seen[0], seen[1]) << "damaged at " << at;
  }
  // Whether a damaged copy passes for whole depends on the library's decoder, so its absence is
  // only reported: the rows were still compared, but the case this test is after did not arise.
  if (!decodedWhole) std::cerr << "no damaged copy decoded whole here\n";
}

}  // namespace
