// Writes pictures of photo-like content (gradients, edges, noise; alpha varying across them) in
// the forms the pixel layer converts, for pixels_bench.sh:
//   make_pixel_pictures KIND WIDTH HEIGHT FILE
// KIND: tiff-strips, tiff-tiles (512 x 512), tiff-lzw, tiff-deflate (8-bit RGB), tiff-rgba16,
// pam-rgba16, png-rgba, webp-rgba.
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Sample k (red, green, blue, alpha) of pixel (x, y), of 8 bits.
std::uint32_t sample(std::uint32_t width, std::uint32_t x, std::uint32_t y, unsigned k) {
  // A hash of position and channel, in wrapping 32-bit arithmetic, so a given size yields the same
  // samples on each run and in whichever format. The shift folds high bits into the low ones
  // before the mask keeps noise of 0 to 15.
  std::uint32_t n = (x * 2654435761u) ^ (y * 2246822519u) ^ (k * 3266489917u);
  n ^= n >> 15;
  n &= 15;
  // A checkerboard of cells 97 wide and 61 high gives the hard edges: at (97, 0) the sum is 1 and
  // adds 60, at (97, 61) it is 2 and adds nothing.
  const std::uint32_t band = ((x / 97 + y / 61) & 1) * 60;
  switch (k) {
    case 0:
      return (x * 255 / width + n) & 0xFF;
    case 1:
      return (y * 7 / 5 + band + n) & 0xFF;
    case 2:
      return ((x + y) / 3 + 2 * n) & 0xFF;
    default:
      return ((x / 13 + y / 7) * 5 + n) & 0xFF;
  }
}

// Kinds other than the four tested by name here come out as uncompressed 8-bit RGB strips.
bool writeTiff(const std::string& kind, std::uint32_t w, std::uint32_t h, const char* path) {
  const bool wide = kind == "tiff-rgba16", tiles = kind == "tiff-tiles";
  const unsigned spp = wide ? 4 : 3, bits = wide ? 16 : 8;
  // Classic TIFF has 32-bit offsets, so raw samples above 2 GiB select BigTIFF: 30000 x 30000 in
  // 8-bit RGB is 2.7 billion bytes and opens with "w8". The 64-bit height keeps the product from
  // wrapping.
  TIFF* t = TIFFOpen(path, w * std::uint64_t{h} * spp * bits / 8 > (1u << 31) ? "w8" : "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION,
               kind == "tiff-lzw"       ? COMPRESSION_LZW
               : kind == "tiff-deflate" ? COMPRESSION_ADOBE_DEFLATE
                                        : COMPRESSION_NONE);
  if (wide) {
    // RGB accounts for three of the four samples; this tag declares the fourth as alpha that has
    // not been multiplied into the colours.
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  // Fills n pixels from column x0, with row pointing at x0 itself. Positions outside the picture
  // become zero, since edge tiles are stored whole: at width 600, the tile starting at 512 has
  // padding from column 600 on.
  const auto fill = [&](std::uint8_t* row, std::uint32_t y, std::uint32_t x0, std::uint32_t n) {
    for (std::uint32_t x = x0; x < x0 + n; ++x)
      for (unsigned k = 0; k < spp; ++k) {
        const std::uint32_t v = x < w && y < h ? sample(w, x, y, k) : 0;
        const std::size_t i = std::size_t{x - x0} * spp + k;
        if (wide) {
          // Multiplying by 257 repeats the byte, 0x12 becoming 0x1212; the column then varies the
          // low bits, giving 0x1215 at x = 3. The copy keeps host byte order, which libtiff
          // expects in its buffers.
          const auto v16 = static_cast<std::uint16_t>(v * 257 + (x & 255));
          std::memcpy(row + 2 * i, &v16, 2);
        } else {
          row[i] = static_cast<std::uint8_t>(v);
        }
      }
  };
  bool ok = true;
  if (tiles) {
    const std::uint32_t side = 512;
    TIFFSetField(t, TIFFTAG_TILEWIDTH, side);
    TIFFSetField(t, TIFFTAG_TILELENGTH, side);
    // The sizes come from the tags, so the tile dimensions must be set first.
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize(t)));
    const std::size_t tileRow = static_cast<std::size_t>(TIFFTileRowSize(t));
    for (std::uint32_t ty = 0; ty < h && ok; ty += side)
      for (std::uint32_t tx = 0; tx < w && ok; tx += side) {
        for (std::uint32_t r = 0; r < side; ++r) fill(tile.data() + r * tileRow, ty + r, tx, side);
        ok = TIFFWriteTile(t, tile.data(), tx, ty, 0, 0) >= 0;
      }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16u);
    std::vector<std::uint8_t> row(std::size_t{w} * spp * bits / 8);
    for (std::uint32_t y = 0; y < h && ok; ++y) {
      // Rows go in from top to bottom, as compressed strips need.
      fill(row.data(), y, 0, w);
      ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
    }
  }
  TIFFClose(t);
  return ok;
}

bool writePam(std::uint32_t w, std::uint32_t h, const char* path) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  std::fprintf(f, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n", w,
               h);
  std::vector<std::uint8_t> row(std::size_t{w} * 8);
  bool ok = true;
  for (std::uint32_t y = 0; y < h && ok; ++y) {
    for (std::uint32_t x = 0; x < w; ++x)
      for (unsigned k = 0; k < 4; ++k) {
        const std::uint32_t v = sample(w, x, y, k) * 257 + (x & 255);
        // PAM stores 16-bit samples high byte first, so 0x1215 is written as 0x12, 0x15 on any
        // host.
        row[8 * x + 2 * k] = static_cast<std::uint8_t>(v >> 8);
        row[8 * x + 2 * k + 1] = static_cast<std::uint8_t>(v);
      }
    ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
  }
  // Closing comes first in the test, so the file is closed after a failed write too, and an error
  // in the last flush counts as failure.
  return std::fclose(f) == 0 && ok;
}

// The WebP call takes the whole picture in one buffer, unlike the row-wise writers.
std::vector<std::uint8_t> rgba(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (unsigned k = 0; k < 4; ++k)
        p[(std::size_t{y} * w + x) * 4 + k] = static_cast<std::uint8_t>(sample(w, x, y, k));
  return p;
}

bool writePng(std::uint32_t w, std::uint32_t h, const char* path) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_init_io(p, f);
  // The lowest compressing zlib level, which favours writing speed over file size.
  png_set_compression_level(p, 1);
  png_set_IHDR(p, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  std::vector<std::uint8_t> row(std::size_t{w} * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x)
      for (unsigned k = 0; k < 4; ++k)
        row[4 * x + k] = static_cast<std::uint8_t>(sample(w, x, y, k));
    png_write_row(p, row.data());
  }
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return std::fclose(f) == 0;
}

bool writeWebp(std::uint32_t w, std::uint32_t h, const char* path) {
  const std::vector<std::uint8_t> px = rgba(w, h);
  std::uint8_t* out = nullptr;
  // Lossy at quality 90; a return of 0 means failure, for instance when a side exceeds WebP's
  // limit of 16383.
  const std::size_t n = WebPEncodeRGBA(px.data(), static_cast<int>(w), static_cast<int>(h),
                                       static_cast<int>(4 * w), 90, &out);
  std::FILE* f = std::fopen(path, "wb");
  const bool ok = n > 0 && f && std::fwrite(out, 1, n, f) == n;
  WebPFree(out);
  return f && std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s KIND WIDTH HEIGHT FILE\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const auto w = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const auto h = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  // Stays false for an unknown kind, which therefore exits with 1; 2 is kept for a wrong argument
  // count.
  bool ok = false;
  if (kind.rfind("tiff-", 0) == 0) ok = writeTiff(kind, w, h, argv[4]);
  if (kind == "pam-rgba16") ok = writePam(w, h, argv[4]);
  if (kind == "png-rgba") ok = writePng(w, h, argv[4]);
  if (kind == "webp-rgba") ok = writeWebp(w, h, argv[4]);
  return ok ? 0 : 1;
}
