// What each decoder declares it holds against what it allocates: every allocation of the test
// binary is counted (malloc and its kin are replaced here), and a picture's peak of live bytes
// while it is opened and measured must stay within the need the tool budgets for it, with its
// rows taken whole and in pieces.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <malloc.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "../support/bmpfixture.h"
#include "../support/heiffixture.h"
#include "../support/jxlfixture.h"
#include "balance/accumulate.h"
#include "bench/support/write_jp2.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "engine/budget.h"

namespace {
// Sums of malloc_usable_size over live blocks, and the highest such sum since the test last set
// peakBytes. Both have constant initialisers, so they hold zero before any dynamic initialiser can
// allocate. They are atomic because a decoder's library may allocate from several threads.
std::atomic<long long> liveBytes{0}, peakBytes{0};
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The test reads this flag and skips itself, since without the replacements below both counters
// would stay at zero and its comparisons would mean nothing.
constexpr bool counted = false;  // the sanitizer keeps the allocator to itself
#else
constexpr bool counted = true;

extern "C" {
// glibc's own names for its allocator. The replacements below forward to these, because calling
// malloc from inside malloc would recurse without end.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

// Counts the usable size, not the size asked for, so that removed can take off the same amount
// from the pointer alone, with no table of sizes.
void added(void* p) {
  if (p == nullptr) return;
  const long long now = liveBytes += static_cast<long long>(malloc_usable_size(p));
  long long old = peakBytes.load(std::memory_order_relaxed);
  // Raises the peak without a lock. A failed exchange reloads old with the value another thread
  // stored, so the loop ends either when this total is recorded or when a higher one already
  // stands.
  while (now > old && !peakBytes.compare_exchange_weak(old, now)) {
  }
}

// Must run before the block is handed back, as its size is read from the block itself.
void removed(void* p) {
  if (p != nullptr) liveBytes -= static_cast<long long>(malloc_usable_size(p));
}

}  // namespace

extern "C" {
void* malloc(std::size_t n) noexcept {
  void* p = __libc_malloc(n);
  added(p);
  return p;
}
void* calloc(std::size_t k, std::size_t n) noexcept {
  void* p = __libc_calloc(k, n);
  added(p);
  return p;
}
void* realloc(void* q, std::size_t n) noexcept {
  // The old size is taken first: after the call q may already be freed and can't be asked.
  const long long was = q ? static_cast<long long>(malloc_usable_size(q)) : 0;
  void* p = __libc_realloc(q, n);
  // A null result with n above zero means failure, which leaves the old block alive and so still
  // counted. With n of 0 glibc frees the block and returns null, so its bytes come off even though
  // nothing new is added.
  if (p != nullptr || n == 0) liveBytes -= was;
  added(p);
  return p;
}
void* reallocarray(void* q, std::size_t k, std::size_t n) noexcept {
  // The product k * n fits exactly when k is at most SIZE_MAX / n. On overflow the old block is
  // left alone and stays counted.
  if (n != 0 && k > SIZE_MAX / n) {
    errno = ENOMEM;
    return nullptr;
  }
  // Goes through the realloc above, which does the counting; counting here too would enter the
  // block twice.
  return realloc(q, k * n);
}
void free(void* p) noexcept {
  removed(p);
  __libc_free(p);
}
void* memalign(std::size_t a, std::size_t n) noexcept {
  void* p = __libc_memalign(a, n);
  added(p);
  return p;
}
void* aligned_alloc(std::size_t a, std::size_t n) noexcept {
  // Counted once, inside the memalign above.
  return memalign(a, n);
}
int posix_memalign(void** out, std::size_t a, std::size_t n) noexcept {
  void* p = memalign(a, n);
  // The error comes back as the return value, and *out keeps what it held.
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace {

using bytes_t = std::vector<std::uint8_t>;

// Six million pixels, 18,000,000 bytes as RGB. Neither side is a multiple of 32, 256 or 512, so
// the tiled fixtures have partly filled tiles at the right and bottom edges.
constexpr std::uint32_t W = 3000, H = 2000;

// A smooth picture with some grain, as a photograph compresses: R, G, B rows, top first.
bytes_t photo() {
  bytes_t px(std::size_t{3} * W * H);
  std::uint32_t s = 99;
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      // A linear congruential generator that wraps modulo 2^32. Its seed is fixed, so every run
      // compresses the same picture and peaks can be compared between runs.
      s = s * 1103515245u + 12345u;
      // The top four bits, 0 to 15; the low bits of such a generator repeat after very short
      // periods.
      const unsigned grain = s >> 28;
      std::uint8_t* p = &px[3 * (std::size_t{y} * W + x)];
      p[0] = static_cast<std::uint8_t>(x * 255 / W + grain);
      // At most 199 + 15 = 214, so green stays within a byte; blue below reaches 4998 / 24 = 208.
      p[1] = static_cast<std::uint8_t>(y * 200 / H + grain);
      p[2] = static_cast<std::uint8_t>((x + y) / 24);
    }
  return px;
}

bytes_t jpeg(const bytes_t& px, bool progressive, bool turned) {
  jpeg_compress_struct ci{};
  jpeg_error_mgr err{};
  // The error manager must be in place before jpeg_create_compress, which already reports its
  // failures through it.
  ci.err = jpeg_std_error(&err);
  jpeg_create_compress(&ci);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Given a null buffer, the library allocates its own and grows it as needed. The final address
  // and length are in out and size after jpeg_finish_compress, and the buffer is then the caller's
  // to free.
  jpeg_mem_dest(&ci, &out, &size);
  ci.image_width = W;
  ci.image_height = H;
  ci.input_components = 3;
  ci.in_color_space = JCS_RGB;
  // Derives its settings from in_color_space, so that is set first. Quality and progression come
  // after, or the defaults would overwrite them.
  jpeg_set_defaults(&ci);
  jpeg_set_quality(&ci, 85, TRUE);
  if (progressive) jpeg_simple_progression(&ci);
  jpeg_start_compress(&ci, TRUE);
  if (turned) {
    // Exif with one entry: orientation 6, a quarter turn.
    const std::uint8_t exif[] = {'E',  'x',  'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                                 0x12, 0x01, 3,   0,   1, 0, 0,   0,   6,  0, 0, 0, 0, 0, 0, 0};
    // The library takes extra markers only between jpeg_start_compress and the first scanline.
    jpeg_write_marker(&ci, JPEG_APP0 + 1, exif, sizeof exif);
  }
  while (ci.next_scanline < H) {
    // JSAMPROW points to non-const samples although compression only reads them, hence the cast.
    // The library advances next_scanline itself, which ends the loop.
    JSAMPROW p = const_cast<std::uint8_t*>(&px[std::size_t{3} * W * ci.next_scanline]);
    jpeg_write_scanlines(&ci, &p, 1);
  }
  jpeg_finish_compress(&ci);
  jpeg_destroy_compress(&ci);
  bytes_t b(out, out + size);
  std::free(out);
  return b;
}

bytes_t png(const bytes_t& px, bool interlaced) {
  bytes_t out;
  encode::pngOptions_t options;
  options.level = 1;
  options.interlaced = interlaced;
  const auto png = encode::pngWriter(encode::memory(out), options);
  bool made =
      png->begin(encode::picture(W, H, encode::pixfmt_t::rgb24_e), encode::order_t::topFirst_e);
  // Stops at the first row refused, and made then keeps commit from being called on a broken
  // picture.
  for (std::uint32_t y = 0; made && y < H; ++y) made = png->row(y, &px[std::size_t{3} * W * y]);
  if (!made || !png->commit()) {
    ADD_FAILURE() << "the PNG fixture could not be written";
    // An empty result is how the fixtures here report failure; the test asserts on it before it
    // decodes anything.
    return {};
  }
  return out;
}

// Output callback of giflib. UserData is the vector passed to EGifOpen, and returning n says that
// all the bytes were taken; a smaller count would be read as a write error.
int appendGif(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<bytes_t*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// The picture's red as 256 greys.
bytes_t gif(const bytes_t& px, bool interlaced) {
  bytes_t out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, appendGif, &err);
  if (g == nullptr) return out;
  std::vector<GifColorType> colours(256);
  for (int i = 0; i < 256; ++i)
    colours[static_cast<std::size_t>(i)] = {GifByteType(i), GifByteType(i), GifByteType(i)};
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  EGifPutScreenDesc(g, W, H, 8, 0, map);
  EGifPutImageDesc(g, 0, 0, W, H, interlaced, nullptr);
  bytes_t line(W);
  // Writes row y of the photo as palette indexes: the red byte is the index, and entry i of the
  // palette is the grey i.
  const auto put = [&](std::uint32_t y) {
    for (std::uint32_t x = 0; x < W; ++x) line[x] = px[3 * (std::size_t{y} * W + x)];
    EGifPutLine(g, line.data(), W);
  };
  if (interlaced) {
    // giflib writes lines in the order given and doesn't reorder them, so the four interlace
    // passes are made here: rows 0, 8, 16..., then 4, 12..., then 2, 6, 10..., then the odd rows.
    for (const auto& [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}})
      for (std::uint32_t y = start; y < H; y += step) put(y);
  } else {
    for (std::uint32_t y = 0; y < H; ++y) put(y);
  }
  EGifCloseFile(g, &err);
  // EGifPutScreenDesc made its own copy of the map, so this one is still ours to free.
  GifFreeMapObject(map);
  return out;
}

// rowsPerStrip 0: tiles of 256 x 256.
bytes_t tiff(const bytes_t& px, std::uint16_t compression, std::uint32_t rowsPerStrip) {
  char path[] = "/tmp/vantoril-peak-XXXXXX";
  // The descriptor only reserves a unique name; libtiff opens the path again by itself.
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  TIFF* t = TIFFOpen(path, "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, W);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, H);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  // The value is also the strip height: 16 gives 125 strips, while H puts the whole picture into
  // one strip, compressed as a single stream.
  if (rowsPerStrip > 0) {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    for (std::uint32_t y = 0; y < H; ++y)
      TIFFWriteScanline(t, const_cast<std::uint8_t*>(&px[std::size_t{3} * W * y]), y, 0);
  } else {
    const std::uint32_t side = 256;
    TIFFSetField(t, TIFFTAG_TILEWIDTH, side);
    TIFFSetField(t, TIFFTAG_TILELENGTH, side);
    bytes_t tile(std::size_t{3} * side * side);
    for (std::uint32_t y0 = 0; y0 < H; y0 += side)
      for (std::uint32_t x0 = 0; x0 < W; x0 += side) {
        // Tiles are written at full size, so the part beyond the picture needs defined bytes. The
        // last column starts at x 2816 and has 184 columns of picture, the last row of tiles at y
        // 1792 and has 208 rows; without the fill they would carry the previous tile's pixels.
        std::fill(tile.begin(), tile.end(), 0);
        for (std::uint32_t y = y0; y < std::min(H, y0 + side); ++y)
          for (std::uint32_t x = x0; x < std::min(W, x0 + side); ++x)
            std::memcpy(&tile[3 * ((y - y0) * side + (x - x0))], &px[3 * (std::size_t{y} * W + x)],
                        3);
        TIFFWriteTile(t, tile.data(), x0, y0, 0, 0);
      }
  }
  // Closing flushes the data and writes the directory, so the file can be read back only after
  // this.
  TIFFClose(t);
  std::ifstream f(path, std::ios::binary);
  bytes_t b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ::unlink(path);
  return b;
}

bytes_t webp(const bytes_t& px, bool lossless) {
  WebPConfig config;
  WebPPicture pic;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&pic)) return {};
  config.lossless = lossless ? 1 : 0;
  config.method = 0;
  // For lossless coding quality means effort, not fidelity, so 0 together with method 0 keeps the
  // encoder quick without changing a pixel.
  config.quality = lossless ? 0 : 75;
  // Chooses the form the import fills: ARGB for lossless coding, YUV for lossy.
  pic.use_argb = lossless ? 1 : 0;
  pic.width = W;
  pic.height = H;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  bytes_t b;
  if (WebPPictureImportRGB(&pic, px.data(), 3 * W) && WebPEncode(&config, &pic))
    b.assign(writer.mem, writer.mem + writer.size);
  WebPPictureFree(&pic);
  // Releases the writer's buffer, which is why b took a copy first. Both clean-up calls also run
  // when the import or the encoding failed, with b left empty.
  WebPMemoryWriterClear(&writer);
  return b;
}

bytes_t bitmap(const bytes_t& px) {
  bmpfix::bmpShape_t s;
  s.width = W;
  s.height = H;
  s.bits = 24;
  // Rows of a BMP are padded to four bytes. At this width 9000 is already a multiple of 4; the
  // rounding matters if W changes.
  const std::size_t len = (std::size_t{3} * W + 3) / 4 * 4;
  s.pixels.assign(len * H, 0);
  // Stores the bottom row first, so picture row 0 lands at row H - 1, and 2 - k swaps R, G, B into
  // the file's B, G, R.
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x)
      for (int k = 0; k < 3; ++k)
        s.pixels[(H - 1 - y) * len + 3 * x + static_cast<std::size_t>(k)] =
            px[3 * (std::size_t{y} * W + x) + static_cast<std::size_t>(2 - k)];
  return bmpfix::build(s);
}

// RLE8 of the red as 256 greys: runs where it repeats, absolute runs elsewhere.
bytes_t rle(const bytes_t& px) {
  bmpfix::bmpShape_t s;
  s.width = W;
  s.height = H;
  s.bits = 8;
  s.compression = 1;
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    s.palette.push_back({v, v, v});
  }
  // Counts from H - 1 down to 0, the bottom-up order of the file; the test before the decrement
  // keeps the unsigned y from wrapping inside the loop.
  for (std::uint32_t y = H; y-- > 0;) {
    const std::uint8_t* row = &px[std::size_t{3} * W * y];
    for (std::uint32_t x = 0; x < W;) {
      std::uint32_t n = 1;
      while (x + n < W && n < 255 && row[3 * (x + n)] == row[3 * x]) ++n;
      // An absolute run starts with a zero byte and its length, but lengths 0, 1 and 2 after a
      // zero are the codes for end of line, end of bitmap and a jump. So when fewer than three
      // pixels are left they go out as ordinary runs, even of length 1.
      if (n >= 3 || W - x < 3) {
        s.pixels.insert(s.pixels.end(), {static_cast<std::uint8_t>(n), row[3 * x]});
      } else {
        // At least 3 here, by the test above. The pixels are copied as they are, repeats among
        // them included.
        n = std::min<std::uint32_t>(W - x, 200);
        s.pixels.insert(s.pixels.end(), {0, static_cast<std::uint8_t>(n)});
        for (std::uint32_t k = 0; k < n; ++k) s.pixels.push_back(row[3 * (x + k)]);
        // Absolute runs are padded to an even number of bytes; without it the decoder would read
        // the next code one byte off.
        if (n & 1) s.pixels.push_back(0);
      }
      x += n;
    }
    // End of line; the pair after the loop, 0 and 1, ends the bitmap.
    s.pixels.insert(s.pixels.end(), {0, 0});
  }
  s.pixels.insert(s.pixels.end(), {0, 1});
  return bmpfix::build(s);
}

// Raw Netpbm of the photo: PPM, or PGM of its red.
bytes_t pnm(const bytes_t& px, bool grey) {
  const std::string head =
      std::string(grey ? "P5 " : "P6 ") + std::to_string(W) + " " + std::to_string(H) + " 255\n";
  bytes_t b(head.begin(), head.end());
  if (!grey) {
    b.insert(b.end(), px.begin(), px.end());
    return b;
  }
  for (std::size_t i = 0; i < px.size(); i += 3) b.push_back(px[i]);
  return b;
}

// A raw PBM whose rows are longer than the blocks it is read in: stripes of 8 columns.
bytes_t widePbm() {
  const std::uint32_t w = 9000000, h = 3;
  const std::string head = "P4 " + std::to_string(w) + " " + std::to_string(h) + "\n";
  bytes_t b(head.begin(), head.end());
  // A row is 9,000,000 / 8 = 1,125,000 bytes. Each byte F0 is four black pixels, then four white,
  // as a set bit is black in PBM.
  b.resize(b.size() + (std::size_t{w} + 7) / 8 * h, 0xF0);
  return b;
}

// The photo as `channels` samples a pixel: grey (its red), grey and alpha, RGB or RGBA, alpha
// falling from opaque on the left to clear on the right.
bytes_t samples(const bytes_t& px, unsigned channels) {
  bytes_t out;
  out.reserve(std::size_t{channels} * W * H);
  for (std::size_t i = 0; i < std::size_t{W} * H; ++i) {
    const std::uint8_t* p = &px[3 * i];
    if (channels <= 2)
      out.push_back(p[0]);
    else
      out.insert(out.end(), p, p + 3);
    // Even channel counts are the ones with alpha. It is 255 at x 0 and 255 - 254 = 1 at x 2999.
    if (channels % 2 == 0) out.push_back(static_cast<std::uint8_t>(255 - (i % W) * 255 / W));
  }
  return out;
}

// The defaults let a case name only what differs: {3} is lossy RGB in the library's colours, {3,
// true} lossless RGB, {3, false, false} lossy in the original colours.
struct jxlKind_t {
  unsigned channels = 3;
  bool lossless = false;
  bool xyb = true;  // lossy only: coded in libjxl's own colours, as cjxl writes it
};

bytes_t jxl(const bytes_t& px, jxlKind_t k) {
  return jxlfix::encode(samples(px, k.channels), {W, H, k.channels, k.lossless, k.xyb});
}

// HEIC (x265) or AVIF (aom), lossy, of the photo with or without alpha, at 8 bits or 10.
bytes_t heif(const bytes_t& px, heif_compression_format coding, bool alpha, int bits = 8) {
  const unsigned k = alpha ? 4 : 3;
  const bytes_t in = samples(px, k);
  heif_image* img = nullptr;
  const bool wide = bits > 8;
  const heif_chroma chroma =
      wide ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
           : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image_create(W, H, heif_colorspace_RGB, chroma, &img);
  heif_image_add_plane(img, heif_channel_interleaved, W, H, bits);
  int stride = 0;
  // The library chooses the stride, which may exceed the bytes of a row, so rows are addressed
  // through it and not packed end to end.
  std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::size_t i = 0; i < std::size_t{k} * W; ++i) {
      const unsigned v = in[std::size_t{k} * W * y + i];
      if (wide) {
        // Repeats the top two bits at the bottom so that the full range is kept: 255 becomes 1020
        // + 3 = 1023, 128 becomes 514 and 0 stays 0. The low byte is stored first, as the chroma's
        // LE asks.
        const unsigned v10 = v << 2 | v >> 6;
        plane[y * static_cast<std::size_t>(stride) + 2 * i] = static_cast<std::uint8_t>(v10);
        plane[y * static_cast<std::size_t>(stride) + 2 * i + 1] =
            static_cast<std::uint8_t>(v10 >> 8);
      } else {
        plane[y * static_cast<std::size_t>(stride) + i] = static_cast<std::uint8_t>(v);
      }
    }
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  bytes_t out;
  // If the library has no encoder for this format, out stays empty and the test fails for that
  // case by name.
  if (heif_context_get_encoder_for_format(ctx, coding, &enc).code == heif_error_Ok) {
    heif_encoder_set_lossy_quality(enc, 85);
    // Both settings, this one for AV1 and the preset for HEVC, trade compression for speed.
    if (coding == heif_compression_AV1) heif_encoder_set_parameter_integer(enc, "speed", 9);
    if (coding == heif_compression_HEVC)
      heif_encoder_set_parameter_string(enc, "preset", "ultrafast");
    if (heif_context_encode_image(ctx, img, enc, nullptr, nullptr).code == heif_error_Ok) {
      out = heiffix::written(ctx);
    }
    heif_encoder_release(enc);
  }
  heif_image_release(img);
  heif_context_free(ctx);
  return out;
}

// Lossless JPEG 2000 of the picture, in one tile (0) or tiles of `tile` x `tile`.
bytes_t jp2(const bytes_t& px, std::uint32_t tile) {
  bytes_t out;
  jp2write::sink_t sink{&out};
  jp2write::layout_t l{W, H, 3, 8, false, true, tile, tile};
  l.resolutions = 6;
  const bool made = jp2write::write(
      l,
      [&](unsigned c, std::uint32_t x, std::uint32_t y) {
        // Called by the writer for component c at (x, y); the photo is interleaved, so the
        // component is an offset within the pixel.
        return int{px[3 * (std::size_t{y} * W + x) + c]};
      },
      sink);
  if (!made) return {};
  return out;
}

// Takes the measurement's rows whole and in order: no pieces.
class wholeRows_t final : public decode::rowSink_t {
 public:
  explicit wholeRows_t(balanceSink_t& s) : S(s) {}
  bool begin(const decode::header_t& h) override { return S.begin(h); }
  bool row(std::uint32_t y, const std::uint8_t* p) override { return S.row(y, p); }
  bool block(std::uint32_t y0, std::uint32_t n, const std::uint8_t* data, std::size_t stride,
             bool upward) override {
    return S.block(y0, n, data, stride, upward);
  }
  // The answer is fixed here and not asked of S, while rows and blocks pass through unchanged.
  // This is what makes the run with whole rows differ from the one in pieces.
  bool wantsMissingRows(std::uint32_t) override { return false; }

 private:
  // Not owned; the wrapped sink must outlive this object.
  balanceSink_t& S;
};

// One fixture: make builds the file's bytes from the shared photo, and name labels its failures.
struct peakCase_t {
  const char* name;
  std::function<bytes_t(const bytes_t&)> make;
};

TEST(DecoderPeaks, EachDecoderHoldsNoMoreThanItDeclares) {
  if (!counted) GTEST_SKIP() << "allocations are not counted under the address sanitizer";
  // Made once and alive throughout, so it is part of the baseline of every case and not of a peak.
  const bytes_t px = photo();
  const std::vector<peakCase_t> cases = {
      {"bmp", bitmap},
      {"bmp rle8", rle},
      {"jpeg", [](const bytes_t& p) { return jpeg(p, false, false); }},
      {"jpeg progressive", [](const bytes_t& p) { return jpeg(p, true, false); }},
      {"jpeg turned", [](const bytes_t& p) { return jpeg(p, false, true); }},
      {"png", [](const bytes_t& p) { return png(p, false); }},
      {"png interlaced", [](const bytes_t& p) { return png(p, true); }},
      {"gif", [](const bytes_t& p) { return gif(p, false); }},
      {"gif interlaced", [](const bytes_t& p) { return gif(p, true); }},
      {"tiff lzw strips", [](const bytes_t& p) { return tiff(p, COMPRESSION_LZW, 16); }},
      {"tiff deflate tiles",
       [](const bytes_t& p) { return tiff(p, COMPRESSION_ADOBE_DEFLATE, 0); }},
      {"tiff deflate one strip",
       [](const bytes_t& p) { return tiff(p, COMPRESSION_ADOBE_DEFLATE, H); }},
      {"webp", [](const bytes_t& p) { return webp(p, false); }},
      {"webp lossless", [](const bytes_t& p) { return webp(p, true); }},
      {"ppm", [](const bytes_t& p) { return pnm(p, false); }},
      {"pgm", [](const bytes_t& p) { return pnm(p, true); }},
      {"pbm of rows longer than a block", [](const bytes_t&) { return widePbm(); }},
      {"jxl lossless",
       [](const bytes_t& p) {
         return jxl(p, {3, true});
       }},
      {"jxl lossless with alpha",
       [](const bytes_t& p) {
         return jxl(p, {4, true});
       }},
      {"jxl lossless grey",
       [](const bytes_t& p) {
         return jxl(p, {1, true});
       }},
      {"jxl lossless grey with alpha",
       [](const bytes_t& p) {
         return jxl(p, {2, true});
       }},
      {"jxl lossy", [](const bytes_t& p) { return jxl(p, {3}); }},
      {"jxl lossy with alpha", [](const bytes_t& p) { return jxl(p, {4}); }},
      {"jxl lossy grey", [](const bytes_t& p) { return jxl(p, {1}); }},
      {"jxl lossy in the original colours",
       [](const bytes_t& p) {
         return jxl(p, {3, false, false});
       }},
      {"jxl lossy in the original colours with alpha",
       [](const bytes_t& p) {
         return jxl(p, {4, false, false});
       }},
      {"heic", [](const bytes_t& p) { return heif(p, heif_compression_HEVC, false); }},
      {"heic with alpha", [](const bytes_t& p) { return heif(p, heif_compression_HEVC, true); }},
      {"heic of 10 bits",
       [](const bytes_t& p) { return heif(p, heif_compression_HEVC, false, 10); }},
      {"avif", [](const bytes_t& p) { return heif(p, heif_compression_AV1, false); }},
      {"avif with alpha", [](const bytes_t& p) { return heif(p, heif_compression_AV1, true); }},
      {"jpeg 2000 in one tile", [](const bytes_t& p) { return jp2(p, 0); }},
      {"jpeg 2000 in tiles of 512", [](const bytes_t& p) { return jp2(p, 512); }},
      {"jpeg 2000 in tiles of 32", [](const bytes_t& p) { return jp2(p, 32); }},
  };
  for (const peakCase_t& c : cases) {
    // Built before the baseline is read, so what the encoder used, and the file itself, are not
    // charged to the decoder.
    const bytes_t file = c.make(px);
    ASSERT_FALSE(file.empty()) << c.name;
    for (bool pieces : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pieces ? ", rows in pieces" : ", whole rows"));
      const long long before = liveBytes.load();
      // Restarts the high-water mark at the present total. It must come after the trace string
      // above and before openMemory, so that opening the file counts as well.
      peakBytes = before;
      decode::problem_t why;
      std::unique_ptr<decode::decoder_t> dec =
          decode::openMemory(file.data(), file.size(), why, decode::limits_t{});
      ASSERT_TRUE(dec) << why.text;
      // Made after the baseline, so what the sink allocates is part of the peak too.
      balanceSink_t sink(1);
      wholeRows_t whole(sink);
      const bool complete = pieces ? dec->rows(sink) : dec->rows(whole);
      ASSERT_TRUE(complete) << dec->problem().text;
      EXPECT_EQ(sink.result().status, balanceStatus_t::measured_e);
      // What the tool budgets, and what the decoder declares of its own, with 1 MiB for a
      // library's state.
      const decode::header_t& h = dec->header();
      // Takes the same pieces flag as the run, since the budget depends on how the rows are taken.
      const std::uint64_t budgeted = balancetool::streamingNeed(h, false, pieces);
      // A row counts as at least three bytes a pixel: 3000 pixels of one byte each are still
      // charged as 9000.
      const std::uint64_t row = std::max<std::uint64_t>(decode::packedRowBytes(h.width, h.format),
                                                        std::uint64_t{3} * h.width);
      // The figure for pieces is optional; a decoder that gives none is held to its figure for
      // whole rows, work memory plus a band of bandRows rows.
      const std::uint64_t own =
          (pieces && h.pieceBytes ? *h.pieceBytes : h.workBytes + h.bandRows * row) + (1 << 20);
      // h refers into the decoder, so the figures above had to be worked out first. Closing it
      // here also brings allocations made on the way out into the peak.
      dec.reset();
      // Not negative: peakBytes began at before and has only been raised since.
      const auto peak = static_cast<std::uint64_t>(peakBytes.load() - before);
      EXPECT_LE(peak, budgeted) << "peak " << peak << ", budgeted " << budgeted;
      EXPECT_LE(peak, own) << "peak " << peak << ", declared " << own;
    }
  }
}

}  // namespace
