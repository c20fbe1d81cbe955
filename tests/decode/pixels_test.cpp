// Every form in which a decoder's library hands pixels, over a row of chosen values (alpha 0,
// 1, 127, 128, 254, 255; the extremes and middles of 16 bits; small and odd maxima): the rows
// as handed, written here as bytes, file by file through decode::open.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/write_jp2.h"
#include "collect.h"
#include "encoders.h"
#include "tests/support/bmpfixture.h"
#include "tests/support/jxlfixture.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;
// Twelve pixels give each of the six alpha values two pixels; sample relies on an index below
// this.
constexpr unsigned pixels = 12;

// Sample k of pixel i for full value m: every pair of the values 0, 1, the two middles, m - 1
// and m meets in some pixel, the alpha (the last channel) going through all of them.
unsigned sample(unsigned m, unsigned i, unsigned k, unsigned channels) {
  // For m = 255 these are 0, 1, 127, 128, 254, 255. Small maxima repeat some: m = 2 gives 0, 1, 1,
  // 1, 1, 2.
  const unsigned v[] = {0, 1, m / 2, (m + 1) / 2, m - 1, m};
  const bool alpha = channels % 2 == 0 && k == channels - 1;
  // i / 6 shifts the second half by one, so the pixels there pair the values differently with
  // alpha. Pixel 7, channel 1 takes (7 + 2 + 1) % 6 = 4, which is m - 1. With five channels the
  // count is odd, so the last one follows this colour rule too.
  return alpha ? v[i / 2] : v[(i + 2 * k + i / 6) % 6];
}
std::vector<unsigned> samples(unsigned m, unsigned channels) {
  std::vector<unsigned> s;
  for (unsigned i = 0; i < pixels; ++i)
    for (unsigned k = 0; k < channels; ++k) s.push_back(sample(m, i, k, channels));
  return s;
}

bytes_t netpbm(const std::string& magic, unsigned channels, unsigned maxval) {
  const std::string head =
      magic + "\n" + std::to_string(pixels) + " 1\n" + std::to_string(maxval) + "\n";
  bytes_t f(head.begin(), head.end());
  for (unsigned v : samples(maxval, channels)) {
    // Netpbm samples take two bytes, high byte first, once the maximum exceeds 255: 1023 is
    // written as 03 ff.
    if (maxval > 255) f.push_back(static_cast<std::uint8_t>(v >> 8));
    f.push_back(static_cast<std::uint8_t>(v));
  }
  return f;
}

// Gives an empty vector when the file can't be opened.
bytes_t slurp(const std::string& path) {
  bytes_t b;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::uint8_t buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
      b.insert(b.end(), buf, buf + n);
    std::fclose(f);
  }
  return b;
}

// The defaults describe 8-bit RGBA, interleaved, with alpha not multiplied in; each case names
// only the fields it changes. extra is a signed int so that -1 can stand for no extra sample.
struct tiffShape_t {
  unsigned photometric = PHOTOMETRIC_RGB;
  unsigned bits = 8, channels = 4;
  int extra = EXTRASAMPLE_UNASSALPHA;  // -1: none
  bool separate = false;
};

bytes_t tiff(const tiffShape_t& s) {
  char path[] = "/tmp/vantoril-pixels-XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  TIFF* t = TIFFOpen(path, "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, pixels);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1u);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.channels);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1u);
  if (s.extra >= 0) {
    // libtiff reads this tag through a pointer to 16-bit values, so the int is narrowed into a
    // variable whose address can be passed.
    const auto kind = static_cast<std::uint16_t>(s.extra);
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  // The full value of a sample, 7 for 3 bits and 65535 for 16.
  const unsigned m = (1u << s.bits) - 1;
  std::vector<std::uint16_t> map;
  // With three channels sample yields no alpha, and i % pixels repeats the twelve colours through
  // the map. Index 254 of an 8-bit palette is therefore the colour of entry 2, as 254 = 21 * 12 +
  // 2.
  if (s.photometric == PHOTOMETRIC_PALETTE) {
    // Entries of 16 bits: red, green and blue of index i from the 16-bit values.
    for (unsigned k = 0; k < 3; ++k)
      for (unsigned i = 0; i <= m; ++i)
        map.push_back(static_cast<std::uint16_t>(sample(65535, i % pixels, k, 3)));
    // The map is one vector holding all reds, then all greens, then all blues, m + 1 entries each;
    // libtiff wants a pointer to each part.
    TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + m + 1, map.data() + 2 * (m + 1));
  }
  const std::vector<unsigned> v = samples(m, s.channels);
  // In separate planes each scanline carries one channel, so there are as many writes as channels;
  // interleaved, a single write carries them all.
  const unsigned planes = s.separate ? s.channels : 1, per = s.separate ? 1 : s.channels;
  for (unsigned p = 0; p < planes; ++p) {
    // Rounded up to whole bytes: twelve samples of 3 bits are 36 bits, which take 5 bytes. The
    // zeros matter, as the loop below only sets bits.
    bytes_t row((std::size_t{pixels} * per * s.bits + 7) / 8, 0);
    for (unsigned i = 0, j = 0; i < pixels; ++i)
      for (unsigned k = 0; k < per; ++k, ++j) {
        // v is interleaved whatever the layout, so a separate plane picks channel p of each pixel.
        // j counts the samples placed in this row, which is their position in it.
        const unsigned x = v[i * s.channels + (s.separate ? p : k)];
        if (s.bits == 16) {
          const auto x16 = static_cast<std::uint16_t>(x);
          // Copied in the machine's byte order, which is what libtiff expects of 16-bit samples
          // handed to it.
          std::memcpy(&row[2 * j], &x16, 2);
          continue;
        }
        // Packs from the highest bit down, across byte borders. A 3-bit 5 as sample 2 starts at
        // bit 6: its first bit sets 02 in byte 0 and its last sets 80 in byte 1.
        for (unsigned b = 0; b < s.bits; ++b)
          if ((x >> (s.bits - 1 - b)) & 1) {
            const std::size_t bit = std::size_t{j} * s.bits + b;
            row[bit / 8] = static_cast<std::uint8_t>(row[bit / 8] | 0x80 >> (bit % 8));
          }
      }
    // The last argument is the plane, which libtiff ignores when samples are interleaved.
    TIFFWriteScanline(t, row.data(), 0, static_cast<std::uint16_t>(p));
  }
  TIFFClose(t);
  bytes_t b = slurp(path);
  std::remove(path);
  return b;
}

bytes_t png(int colourType, int depth) {
  // Any type other than RGBA is laid out as grey and alpha, the one other kind the cases use.
  const unsigned channels = colourType == PNG_COLOR_TYPE_RGBA ? 4 : 2;
  bytes_t out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  // Sends libpng's output to the vector: the callback finds out again through the io pointer and
  // appends to it.
  png_set_write_fn(
      p, &out,
      [](png_structp q, png_bytep data, png_size_t n) {
        auto* o = static_cast<bytes_t*>(png_get_io_ptr(q));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(p, info, pixels, 1, depth, colourType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  bytes_t row;
  for (unsigned v : samples(depth == 16 ? 65535 : 255, channels)) {
    // PNG stores 16-bit samples high byte first and libpng passes them on unswapped by default, so
    // the bytes are laid out that way here.
    if (depth == 16) row.push_back(static_cast<std::uint8_t>(v >> 8));
    row.push_back(static_cast<std::uint8_t>(v));
  }
  png_write_row(p, row.data());
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return out;
}

bytes_t webp() {
  const std::vector<unsigned> v = samples(255, 4);
  const bytes_t rgba(v.begin(), v.end());
  std::uint8_t* data = nullptr;
  // The stride is 48 bytes, four for each pixel. The library allocates data, and it must be
  // released with WebPFree once copied.
  const std::size_t n = WebPEncodeLosslessRGBA(rgba.data(), pixels, 1, 4 * pixels, &data);
  bytes_t out(data, data + n);
  WebPFree(data);
  return out;
}

bytes_t bmpWithAlpha() {
  const std::vector<unsigned> v = samples(255, 4);
  bmpfix::bmpShape_t s;
  s.headerSize = 56;
  s.width = pixels;
  s.height = 1;
  s.bits = 32;
  s.compression = 3;
  // Masks for red, green, blue and alpha in a 32-bit pixel. As the file is little-endian, the
  // bytes below go out blue, green, red, alpha; twelve such pixels make 48 bytes, so the row needs
  // no padding.
  s.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
  for (unsigned i = 0; i < pixels; ++i)
    for (unsigned k : {2u, 1u, 0u, 3u}) s.pixels.push_back(static_cast<std::uint8_t>(v[4 * i + k]));
  return bmpfix::build(s);
}

bytes_t jxl(unsigned channels) {
  const std::vector<unsigned> v = samples(255, channels);
  // The last field asks for lossless coding, without which exact bytes could not be expected back.
  return jxlfix::encode(bytes_t(v.begin(), v.end()), {pixels, 1, channels, true});
}

bytes_t jp2(unsigned comps, unsigned prec) {
  bytes_t out;
  jp2write::sink_t sink{&out};
  jp2write::layout_t l;
  l.w = pixels;
  l.h = 1;
  l.comps = comps;
  l.prec = prec;
  l.resolutions = 1;
  const unsigned m = (1u << prec) - 1;
  jp2write::write(
      l, [&](unsigned c, std::uint32_t x, std::uint32_t) { return int(sample(m, x, c, comps)); },
      sink);
  return out;
}

std::string hex(const decodetest::picture_t& p) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < p.rgb.size(); ++i) {
    // A space before every third byte but the first groups the digits by pixel, so a mismatch in
    // the strings shows which pixel differs.
    if (i > 0 && i % 3 == 0) s += ' ';
    s += digits[p.rgb[i] >> 4];
    s += digits[p.rgb[i] & 15];
  }
  return s;
}

TEST(Pixels, EveryFormGivesTheRowsAsHanded) {
  struct row_t {
    const char* name;
    std::function<bytes_t()> file;
    const char* rgb;  // R,G,B of each pixel
  };
  // Expected colours with alpha are over white. Pixel 4 of the 8-bit RGBA cases has alpha 127 and
  // green 0, so green shows as 255 - 127 = 128, hex 80. Pixels 0 and 1 have alpha 0 and come out
  // ffffff whatever their colour; 10 and 11 are opaque and keep theirs.
  const row_t cases[] = {
      {"PGM of maxval 2", [] { return netpbm("P5", 1, 2); },
       "000000 808080 808080 808080 808080 ffffff 808080 808080 808080 808080 ffffff 000000"},
      {"PPM of maxval 7", [] { return netpbm("P6", 3, 7); },
       "006ddb 2492ff 6ddb00 92ff24 db006d ff2492 2492ff 6ddb00 92ff24 db006d ff2492 006ddb"},
      {"PGM of maxval 1023", [] { return netpbm("P5", 1, 1023); },
       "000000 000000 7f7f7f 808080 ffffff ffffff 000000 7f7f7f 808080 ffffff ffffff 000000"},
      {"PPM of maxval 65535", [] { return netpbm("P6", 3, 65535); },
       "007fff 0080ff 7fff00 80ff00 ff007f ff0080 0080ff 7fff00 80ff00 ff007f ff0080 007fff"},
      {"PAM grey and alpha", [] { return decodetest::pam(pixels, 1, 2, 255, samples(255, 2)); },
       "ffffff ffffff fefefe ffffff ffffff ffffff 808080 bfbfbf 808080 fefefe ffffff 000000"},
      {"PAM grey and alpha of maxval 7",
       [] { return decodetest::pam(pixels, 1, 2, 7, samples(7, 2)); },
       "ffffff ffffff eaeaea f0f0f0 f0f0f0 ffffff 828282 ababab a1a1a1 e0e0e0 ffffff 000000"},
      {"PAM RGBA", [] { return decodetest::pam(pixels, 1, 4, 255, samples(255, 4)); },
       "ffffff ffffff fefffe fffffe ff80bf ff80c0 80bfff bffe7f 80ff02 fe0180 ff0180 007ffe"},
      {"PAM RGBA of maxval 2", [] { return decodetest::pam(pixels, 1, 4, 2, samples(2, 4)); },
       "ffffff ffffff bfbf7f bfffbf bf7fbf ffbfbf bfbfff bfbf7f bfffbf bf7fbf ff8080 008080"},
      {"PAM RGBA of maxval 1023",
       [] { return decodetest::pam(pixels, 1, 4, 1023, samples(1023, 4)); },
       "ffffff ffffff ffffff ffffff ff80bf ff80c0 7fbfff bfff7f 80ff00 ff007f ff0080 007fff"},
      {"PAM RGBA of 16 bits",
       [] { return decodetest::pam(pixels, 1, 4, 65535, samples(65535, 4)); },
       "ffffff ffffff ffffff ffffff ff80bf ff80c0 7fbfff bfff7f 80ff00 ff007f ff0080 007fff"},
      {"TIFF RGBA", [] { return tiff({}); },
       "ffffff ffffff fefffe fffffe ff80bf ff80c0 80bfff bffe7f 80ff02 fe0180 ff0180 007ffe"},
      {"TIFF RGBA, premultiplied", [] { return tiff({.extra = EXTRASAMPLE_ASSOCALPHA}); },
       "ffffff ffffff fffffe ffffff ff80ff ff81ff 80ffff feff7f 81ff02 ff0180 ff0180 007ffe"},
      {"TIFF RGBA of 16 bits, premultiplied",
       [] { return tiff({.bits = 16, .extra = EXTRASAMPLE_ASSOCALPHA}); },
       "ffffff ffffff ffffff ffffff ff80ff ff80ff 7fffff feff7f 80ff00 ff007f ff0080 007fff"},
      {"TIFF RGBA of 16 bits", [] { return tiff({.bits = 16}); },
       "ffffff ffffff ffffff ffffff ff80bf ff80c0 7fbfff bfff7f 80ff00 ff007f ff0080 007fff"},
      {"TIFF RGBA in planes", [] { return tiff({.separate = true}); },
       "ffffff ffffff fefffe fffffe ff80bf ff80c0 80bfff bffe7f 80ff02 fe0180 ff0180 007ffe"},
      {"TIFF RGB of 12 bits", [] { return tiff({.bits = 12, .channels = 3, .extra = -1}); },
       "007fff 0080ff 7fff00 80ff00 ff007f ff0080 0080ff 7fff00 80ff00 ff007f ff0080 007fff"},
      {"TIFF RGB and a sample not alpha", [] { return tiff({.extra = EXTRASAMPLE_UNSPECIFIED}); },
       "007ffe 0180ff 7ffe00 80ff01 fe007f ff0180 0180ff 7ffe00 80ff01 fe007f ff0180 007ffe"},
      {"TIFF grey and alpha, premultiplied",
       [] {
         // Premultiplied samples only have the white's share added, capped at 255. Pixel 6, grey 1
         // with alpha 128, gives 1 + 127 = 128, hex 80; pixel 4, grey 254 with alpha 127, would
         // give 382 and shows as ff.
         return tiff({.photometric = PHOTOMETRIC_MINISBLACK,
                      .channels = 2,
                      .extra = EXTRASAMPLE_ASSOCALPHA});
       },
       "ffffff ffffff ffffff ffffff ffffff ffffff 808080 fefefe 818181 ffffff ffffff 000000"},
      {"TIFF grey of 4 bits, 0 white and alpha",
       [] { return tiff({.photometric = PHOTOMETRIC_MINISWHITE, .bits = 4, .channels = 2}); },
       "ffffff ffffff f7f7f7 f6f6f6 909090 888888 f6f6f6 c0c0c0 808080 212121 000000 ffffff"},
      {"TIFF grey of 16 bits",
       [] {
         // The two middles fall on either side of a step at 8 bits: 32767 becomes 7f and 32768
         // becomes 80.
         return tiff(
             {.photometric = PHOTOMETRIC_MINISBLACK, .bits = 16, .channels = 1, .extra = -1});
       },
       "000000 000000 7f7f7f 808080 ffffff ffffff 000000 7f7f7f 808080 ffffff ffffff 000000"},
      {"TIFF CMYK and alpha",
       [] { return tiff({.photometric = PHOTOMETRIC_SEPARATED, .channels = 5}); },
       "ffc080 febf7f 410280 3f007f ffffff fefefe febf7f 410280 3f007f ffffff fefefe ffc080"},
      {"TIFF palette of 16-bit colours",
       [] { return tiff({.photometric = PHOTOMETRIC_PALETTE, .channels = 1, .extra = -1}); },
       "007fff 0080ff 7fff00 80ff00 7fff00 80ff00 0080ff 7fff00 80ff00 7fff00 80ff00 007fff"},
      {"TIFF palette of 3 bits",
       [] {
         // The first six pixels use indexes 0, 1, 3, 4, 6 and 7. Pixel 4 is index 6, whose entry
         // is 1, 32768 and 65535, shown as 0080ff.
         return tiff({.photometric = PHOTOMETRIC_PALETTE, .bits = 3, .channels = 1, .extra = -1});
       },
       "007fff 0080ff 80ff00 ff007f 0080ff 7fff00 0080ff 80ff00 ff007f 0080ff 7fff00 007fff"},
      {"PNG RGBA", [] { return png(PNG_COLOR_TYPE_RGBA, 8); },
       "ffffff ffffff fefffe fffffe ff80bf ff80c0 80bfff bffe7f 80ff02 fe0180 ff0180 007ffe"},
      {"PNG RGBA of 16 bits", [] { return png(PNG_COLOR_TYPE_RGBA, 16); },
       "ffffff ffffff ffffff ffffff ff80bf ff80c0 7fbfff bfff7f 80ff00 ff007f ff0080 007fff"},
      {"PNG grey and alpha of 16 bits", [] { return png(PNG_COLOR_TYPE_GRAY_ALPHA, 16); },
       "ffffff ffffff ffffff ffffff ffffff ffffff 7f7f7f bfbfbf 808080 ffffff ffffff 000000"},
      {"WebP with alpha", webp,
       "ffffff ffffff fefffe fffffe ff80bf ff80c0 80bfff bffe7f 80ff02 fe0180 ff0180 007ffe"},
      {"BMP with alpha", bmpWithAlpha,
       "ffffff ffffff fefffe fffffe ff80bf ff80c0 80bfff bffe7f 80ff02 fe0180 ff0180 007ffe"},
      {"JPEG XL grey and alpha", [] { return jxl(2); },
       "ffffff ffffff fefefe ffffff ffffff ffffff 808080 bfbfbf 808080 fefefe ffffff 000000"},
      {"JPEG XL RGBA", [] { return jxl(4); },
       "ffffff ffffff fefffe fffffe ff80bf ff80c0 80bfff bffe7f 80ff02 fe0180 ff0180 007ffe"},
      {"JPEG 2000 grey and alpha", [] { return jp2(2, 8); },
       "ffffff ffffff fefefe ffffff ffffff ffffff 808080 bfbfbf 808080 fefefe ffffff 000000"},
      {"JPEG 2000 RGBA of 12 bits", [] { return jp2(4, 12); },
       "ffffff ffffff ffffff ffffff ff80bf ff80c0 7fbfff bfff7f 80ff00 ff007f ff0080 007fff"},
      {"JPEG 2000 RGB of 3 bits", [] { return jp2(3, 3); },
       "006ddb 2492ff 6ddb00 92ff24 db006d ff2492 2492ff 6ddb00 92ff24 db006d ff2492 006ddb"},
  };
  // With this variable set the test prints each case's name and string in the form used above and
  // does not compare them.
  const bool print = std::getenv("VANTORIL_PRINT_PIXELS") != nullptr;
  for (const row_t& c : cases) {
    SCOPED_TRACE(c.name);
    char path[] = "/tmp/vantoril-pixels-XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    ASSERT_TRUE(bmpfix::save(path, c.file()));
    const decodetest::picture_t p = decodetest::decodeFile(path);
    // Removed before the checks, so a picture that fails to decode leaves no file behind.
    std::remove(path);
    // Checked before the colours: if the decoder stopped early, its own message says more than a
    // string of different pixels.
    ASSERT_TRUE(p.complete) << p.problem.text;
    if (print)
      std::printf("%s: \"%s\"\n", c.name, hex(p).c_str());
    else
      EXPECT_EQ(hex(p), c.rgb);
  }
}

}  // namespace
