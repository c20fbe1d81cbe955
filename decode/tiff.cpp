// TIFF through libtiff over source_t, the first page only. Strips and tiles are read raw and
// handed through the picture's converter (libtiff's RGBA interface truncates 16-bit samples and
// premultiplies unassociated alpha); that interface is kept only for the 8-bit kinds without
// alpha it converts exactly (YCbCr, CIE L*a*b*...).
#include <sys/mman.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "decode/formats.h"
#include "decode/orient.h"
#include "decode/pixels.h"

namespace decode {

namespace {

// What libtiff's callbacks get as their handle. libtiff keeps its address from the open to
// TIFFClose, so it must not move in between. src is borrowed from the decoder.
struct tiffIo_t {
  source_t* src = nullptr;
  std::string firstError;
};

// Returns a short count both at the end of the data and on a failed read; libtiff cannot tell the
// two apart, so libtiffProblem and bandFailed ask the source itself.
tmsize_t readProc(thandle_t h, void* buf, tmsize_t n) {
  if (n <= 0) return 0;
  auto* io = static_cast<tiffIo_t*>(h);
  return static_cast<tmsize_t>(io->src->read(buf, static_cast<std::size_t>(n)));
}
tmsize_t writeProc(thandle_t, void*, tmsize_t) {
  return -1;
}
toff_t seekProc(thandle_t h, toff_t off, int whence) {
  auto* io = static_cast<tiffIo_t*>(h);
  std::uint64_t pos = off;
  if (whence == SEEK_CUR) pos = io->src->tell() + off;  // wraps for a negative offset
  if (whence == SEEK_END) pos = io->src->size() + off;
  io->src->seek(pos);
  return pos;
}
// The decoder owns the source, so closing the TIFF leaves it open.
int closeProc(thandle_t) {
  return 0;
}
toff_t sizeProc(thandle_t h) {
  return static_cast<tiffIo_t*>(h)->src->size();
}
// 0 means no mapping, so libtiff gets its bytes through readProc.
int mapProc(thandle_t, void**, toff_t*) {
  return 0;
}
void unmapProc(thandle_t, void*, toff_t) {}

// Keeps the first message only, cut to 511 characters, since later ones often just follow from it.
// It is not cleared between bands. Returning 1 tells libtiff that the message is dealt with and
// need not go to the global handler.
__attribute__((format(printf, 4, 0))) int errorProc(TIFF*, void* user, const char* module,
                                                    const char* fmt, va_list ap) {
  auto* io = static_cast<tiffIo_t*>(user);
  if (io->firstError.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    io->firstError = text[0] ? text : (module ? module : "error");
  }
  return 1;
}
int warningProc(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

std::string n2s(std::uint64_t v) {
  return std::to_string(v);
}

enum class kind_t { grey, rgb, cmyk, palette, rgba };

// Most bytes one stored byte decodes to. LZW: a code of at least 9 bits stands for at most 4096
// bytes; PackBits: 2 bytes for 128; deflate: 258 bytes from 2 bits. The others (fax and JPEG
// codes, zstd, LZMA...) are held to 65536: a blank fax row of 65535 pixels takes a bit, a zstd
// block of 128 KiB of one value 3 bytes, a JPEG block a few bits.
std::uint64_t mostDecodedPerByte(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_PACKBITS:
      return 64;
    case COMPRESSION_LZW:
      return 4096 * 8 / 9 + 1;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return 1032;
    default:
      return std::uint64_t{1} << 16;
  }
}

struct freeBuffer_t {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using buffer_t = std::unique_ptr<std::uint8_t[], freeBuffer_t>;

// A buffer, not cleared, whose whole huge pages are asked for as such: here a fault for each
// small page of a band of tiles cost more than reading the tiles into it.
buffer_t bandBuffer(std::uint64_t bytes) {
  // Cleared (calloc: fresh pages cost nothing to clear): a damaged strip that libtiff takes
  // for whole may leave bytes it never wrote, which must not hold what memory held before.
  void* p = std::calloc(static_cast<std::size_t>(std::max<std::uint64_t>(bytes, 1)), 1);
  if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = (at + huge - 1) / huge * huge;
  const std::uintptr_t to = (at + static_cast<std::uintptr_t>(bytes)) / huge * huge;
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
  return buffer_t(static_cast<std::uint8_t*>(p));
}

class tiffDecoder_t final : public fileDecoder_t {
 public:
  tiffDecoder_t(std::unique_ptr<source_t> src, const limits_t& limits)
      : fileDecoder_t(std::move(src), limits) {
    Io.src = Src.get();
  }
  ~tiffDecoder_t() override {
    // Runs before Io and the base's Src are destroyed, both of which libtiff may still use while
    // closing.
    if (Tif) TIFFClose(Tif);
  }
  bool start(problem_t& why);

 private:
  bool readRows(rowSink_t& sink) override;
  problem_t libtiffProblem(const char* what) const;
  bool beyondEnd(std::uint32_t y0, std::uint32_t n) const;
  // Whether strip or tile k can decode to `bytes`, by its stored bytes within the file.
  bool holds(std::uint32_t k, std::uint64_t bytes) const;
  // The form of the samples as libtiff gives them (16 bits in host order).
  sampleForm_t form() const;
  // Hands stored row y: an index row as it is, or a raw row converted.
  bool hand(std::uint32_t y, const std::uint8_t* const* planes);
  bool bandFailed(std::uint32_t y0, std::uint32_t bandRows,
                  const char* what = "a strip or tile cannot be decoded");
  bool rawRows();
  bool rgbaRows();

  tiffIo_t Io;
  TIFF* Tif = nullptr;
  kind_t Kind = kind_t::grey;
  std::uint32_t Width = 0, Height = 0;
  unsigned Bits = 8, Spp = 1, Planes = 1, Alpha = 0;  // Alpha: index of the alpha sample, or 0
  bool Associated = false, MinIsWhite = false, Tiled = false, IndexOut = false;
  unsigned Orientation = 1;
  std::uint32_t BandRows = 0, TileW = 0;
  std::uint64_t PlaneRowBytes = 0;  // one plane's packed row
  std::uint64_t PerByte = 0;        // mostDecodedPerByte of the compression
  converter_t Convert;              // raw rows to BGR
  std::vector<rgbq_t> Colours;      // palette files
  // Borrowed for the length of readRows().
  rowSink_t* Sink = nullptr;
  std::unique_ptr<orienter_t> Turn;
  // One converted row, used again for each row; stays empty when indexes are handed out.
  std::vector<std::uint8_t> Bgr;
};

// libtiff tells an allocation that failed only in words: those of its messages, and of the
// limit on one allocation set at the open.
bool beyondMemoryLimit(const std::string& text) {
  return text.find("byte limit defined in open options") != std::string::npos;
}
bool outOfMemory(const std::string& text) {
  // First letters are left off where libtiff may write them large or small, so "ut of memory"
  // finds both "Out of memory" and "out of memory".
  for (const char* words :
       {"No space for", "No space to", "ut of memory", "Not enough memory", "not enough memory",
        "annot allocate", "ailed to allocate", "nable to allocate", "memory usage limit",
        "Insertion in tif_map_"})  // libtiff's hash set fails only for want of memory
    if (text.find(words) != std::string::npos) return true;
  return false;
}

problem_t tiffDecoder_t::libtiffProblem(const char* what) const {
  if (Src->failed()) return Src->problem();
  if (beyondMemoryLimit(Io.firstError))
    return makeProblem(fault_t::tooLarge_e,
                       "the file is a TIFF that needs more memory at once than is allowed (" +
                           shellQuoted(Io.firstError) + ")");
  if (outOfMemory(Io.firstError))
    return makeProblem(fault_t::noMemory_e, "memory ran out while decoding the TIFF");
  return makeProblem(fault_t::damaged_e,
                     std::string("the file is a damaged TIFF: ") +
                         (Io.firstError.empty() ? what : shellQuoted(Io.firstError)));
}

bool tiffDecoder_t::start(problem_t& why) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) {
    why = makeProblem(fault_t::noMemory_e, "memory ran out while reading the TIFF header");
    return false;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(opts, errorProc, &Io);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, warningProc, &Io);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(std::uint64_t{1} << 30));
  Tif = TIFFClientOpenExt("TIFF", "rm", &Io, readProc, writeProc, seekProc, closeProc, sizeProc,
                          mapProc, unmapProc, opts);
  TIFFOpenOptionsFree(opts);
  if (!Tif) {
    why = libtiffProblem("its first directory cannot be read");
    return false;
  }
  std::uint32_t w = 0, h = 0;
  if (!TIFFGetField(Tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(Tif, TIFFTAG_IMAGELENGTH, &h) ||
      w == 0 || h == 0) {
    why = makeProblem(fault_t::badSize_e, "the file is a TIFF of no size");
    return false;
  }
  Width = w;
  Height = h;
  std::uint16_t bits = 1, spp = 1, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT,
                photometric = PHOTOMETRIC_MINISBLACK, compression = COMPRESSION_NONE, orient = 1,
                inkset = INKSET_CMYK, nExtra = 0;
  std::uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(Tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_ORIENTATION, &orient);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_INKSET, &inkset);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_EXTRASAMPLES, &nExtra, &extra);
  if (!TIFFGetField(Tif, TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;

  if (!TIFFIsCODECConfigured(compression)) {
    const TIFFCodec* c = TIFFFindCODEC(compression);
    why = makeProblem(fault_t::compression_e,
                      "the file is a TIFF with " +
                          (c ? std::string(c->name) : "unknown (" + n2s(compression) + ")") +
                          " compression, which is not read");
    return false;
  }
  if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) {
    why = makeProblem(fault_t::unsupported_e,
                      std::string("the file is a TIFF with ") +
                          (format == SAMPLEFORMAT_IEEEFP ? "floating-point" : "signed") +
                          " samples, which is not read (unsigned integer samples are)");
    return false;
  }
  unsigned colours = 0;
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      Kind = kind_t::grey;
      colours = 1;
      MinIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
      break;
    case PHOTOMETRIC_RGB:
      Kind = kind_t::rgb;
      colours = 3;
      break;
    case PHOTOMETRIC_PALETTE:
      Kind = kind_t::palette;
      colours = 1;
      break;
    case PHOTOMETRIC_SEPARATED:
      if (inkset == INKSET_CMYK && spp >= 4) {
        Kind = kind_t::cmyk;
        colours = 4;
        break;
      }
      [[fallthrough]];
    default:
      Kind = kind_t::rgba;
      colours = spp;
  }
  if (photometric == PHOTOMETRIC_PALETTE && (spp != 1 || bits > 8)) {
    why = makeProblem(fault_t::unsupported_e,
                      spp != 1 ? "the file is a TIFF whose palette pixels carry extra samples, "
                                 "which is not read"
                               : "the file is a TIFF with a " + n2s(bits) +
                                     "-bit palette, which is not read (1 to 8 bits are)");
    return false;
  }
  if (spp < colours) {
    why = makeProblem(fault_t::damaged_e, "the file is a damaged TIFF: " + n2s(spp) +
                                              " samples a pixel do not fit its colour kind");
    return false;
  }
  // The first extra sample is alpha when the file says so.
  if (spp > colours && nExtra > 0 && extra &&
      (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA)) {
    Alpha = colours;
    Associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
  }
  if (Kind == kind_t::rgba) {
    char msg[1024] = {};
    if (bits != 8 || Alpha || !TIFFRGBAImageOK(Tif, msg)) {
      why = makeProblem(fault_t::unsupported_e,
                        "the file is a TIFF of a kind that is not read (photometric " +
                            n2s(photometric) + ", " + n2s(spp) + " samples of " + n2s(bits) +
                            " bits" + (msg[0] ? ": " + shellQuoted(msg) : std::string()) + ")");
      return false;
    }
  } else if (bits < 1 || bits > 16) {
    why = makeProblem(fault_t::unsupported_e,
                      "the file is a TIFF with " + n2s(bits) +
                          "-bit samples, which is not read (1 to 16 bits are)");
    return false;
  }
  Bits = bits;
  Spp = spp;
  Planes = planar == PLANARCONFIG_SEPARATE ? spp : 1;
  Orientation = orient >= 1 && orient <= 8 ? orient : 1;
  Tiled = TIFFIsTiled(Tif) != 0;
  std::uint64_t bufBytes = 0;
  if (Tiled) {
    std::uint32_t tw = 0, tl = 0;
    TIFFGetField(Tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(Tif, TIFFTAG_TILELENGTH, &tl);
    if (tw == 0 || tl == 0) {
      why = makeProblem(fault_t::damaged_e, "the file is a damaged TIFF: tiles of no size");
      return false;
    }
    TileW = tw;
    BandRows = std::min(tl, Height);
    bufBytes = TIFFTileSize64(Tif);
  } else {
    std::uint32_t rps = Height;
    TIFFGetFieldDefaulted(Tif, TIFFTAG_ROWSPERSTRIP, &rps);
    BandRows = rps == 0 ? Height : std::min(rps, Height);
    bufBytes = TIFFStripSize64(Tif) * Planes;
  }
  const std::uint64_t perPlane = Planes == 1 ? Spp : 1;
  PlaneRowBytes = (std::uint64_t{Width} * perPlane * Bits + 7) / 8;
  PerByte = Kind == kind_t::rgba ? 0 : mostDecodedPerByte(compression);
  // The first band's buffers are made from the header's claims: refused where the whole file
  // could not decode to them (a file whose first strip lies beyond its end is incomplete).
  const std::uint64_t firstBand = std::max(PlaneRowBytes * BandRows * Planes, bufBytes);
  if (PerByte && firstBand / PerByte >= Src->size() && !beyondEnd(0, BandRows)) {
    why = makeProblem(fault_t::damaged_e,
                      "the file is a damaged TIFF: its " + n2s(Src->size()) +
                          " bytes cannot hold the strips or tiles its header claims (" +
                          n2s(firstBand) + " bytes a band of " + n2s(BandRows) + " rows)");
    return false;
  }
  std::uint64_t work = Kind == kind_t::rgba
                           ? std::uint64_t{Width} * BandRows * 4
                           : PlaneRowBytes * BandRows * Planes + (Tiled ? bufBytes : 0);
  if (Kind == kind_t::rgba && Tiled) work += bufBytes;
  // libtiff reads a strip's or tile's compressed bytes whole into a buffer of its own: the
  // largest of them, as far as the file holds it.
  std::uint64_t* counts = nullptr;
  const std::uint64_t pieces = Tiled ? TIFFNumberOfTiles(Tif) : TIFFNumberOfStrips(Tif);
  std::uint64_t raw = 0;
  if (TIFFGetField(Tif, Tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) &&
      counts != nullptr)
    for (std::uint64_t k = 0; k < pieces; ++k) raw = std::max(raw, counts[k]);
  work += std::min(raw, Src->size());
  if (Kind == kind_t::palette) {
    std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(Tif, TIFFTAG_COLORMAP, &r, &g, &b)) {
      why = makeProblem(fault_t::damaged_e,
                        "the file is a damaged TIFF: a palette file without its palette");
      return false;
    }
    // The colours are 16-bit samples in three planes.
    const std::size_t n = std::size_t{1} << Bits;
    sampleForm_t map(channels_t::rgb_e, storage_t::host16_e, 65535);
    map.planar = true;
    std::vector<std::uint8_t> bgr(3 * n);
    const std::uint8_t* planes[] = {reinterpret_cast<const std::uint8_t*>(r),
                                    reinterpret_cast<const std::uint8_t*>(g),
                                    reinterpret_cast<const std::uint8_t*>(b)};
    converter_t(map, pixfmt_t::bgr24_e)(planes, bgr.data(), n);
    Colours.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      Colours[i] = {bgr[3 * i], bgr[3 * i + 1], bgr[3 * i + 2], 0};
  }
  if (Kind != kind_t::rgba) Convert = converter_t(form(), pixfmt_t::bgr24_e);
  // A paletted file is handed as indexes where its rows need no turning.
  IndexOut = Kind == kind_t::palette && Orientation == 1 &&
             (Bits == 1 || Bits == 2 || Bits == 4 || Bits == 8);

  Header.width = Width;
  Header.height = Height;
  Header.formatName = "TIFF";
  Header.workBytes = work;
  if (IndexOut) {
    Header.format = Bits == 1   ? pixfmt_t::index1_e
                    : Bits == 2 ? pixfmt_t::index2_e
                    : Bits == 4 ? pixfmt_t::index4_e
                                : pixfmt_t::index8_e;
    Header.palette = Colours;
  } else {
    Header.format = pixfmt_t::bgr24_e;
  }
  orientHeader(Header, Orientation);
  if (Header.workBytes > Limits.decoderWorkBytes) {
    why = makeProblem(fault_t::tooLarge_e,
                      "the file is a TIFF of " + n2s(Width) + " x " + n2s(Height) +
                          " pixels whose strips or tiles need more memory than is allowed");
    return false;
  }
  return true;
}

// Whether the data of the strips or tiles holding rows y0 .. y0+n-1 lies beyond the file's end.
bool tiffDecoder_t::beyondEnd(std::uint32_t y0, std::uint32_t n) const {
  // Cut to the last row of the picture, so that no strip past the end is asked for.
  const std::uint32_t last = std::min(Height - 1, y0 + n - 1);
  const auto beyond = [&](std::uint32_t strile) {
    const std::uint64_t off = TIFFGetStrileOffset(Tif, strile);
    const std::uint64_t count = TIFFGetStrileByteCount(Tif, strile);
    // Subtracting from the size avoids the overflow that off + count could have. In a file of 1000
    // bytes, a piece at 900 with 200 bytes lies beyond: 200 > 100. One such piece is enough for
    // the whole band.
    return off > Src->size() || count > Src->size() - off;
  };
  for (std::uint16_t p = 0; p < Planes; ++p) {
    if (Tiled) {
      // y0 alone is enough here, as a band is exactly one row of tiles.
      for (std::uint32_t x = 0; x < Width; x += TileW)
        if (beyond(TIFFComputeTile(Tif, x, y0, 0, p))) return true;
      continue;
    }
    for (std::uint32_t s = TIFFComputeStrip(Tif, y0, p); s <= TIFFComputeStrip(Tif, last, p); ++s)
      if (beyond(s)) return true;
  }
  return false;
}

// Asked before each raw strip or tile is decoded, so that a few stored bytes cannot pass for a
// large piece. With PackBits, 10 stored bytes hold at most 640, so a strip of 700 is refused. Only
// stored bytes inside the file count.
bool tiffDecoder_t::holds(std::uint32_t k, std::uint64_t bytes) const {
  if (PerByte == 0) return true;
  const std::uint64_t off = TIFFGetStrileOffset(Tif, k);
  const std::uint64_t count = TIFFGetStrileByteCount(Tif, k);
  const std::uint64_t stored = off >= Src->size() ? 0 : std::min(count, Src->size() - off);
  return bytes <= stored * PerByte;
}

sampleForm_t tiffDecoder_t::form() const {
  channels_t c = channels_t::index_e;
  if (Kind == kind_t::grey) c = Alpha ? channels_t::greyAlpha_e : channels_t::grey_e;
  if (Kind == kind_t::rgb) c = Alpha ? channels_t::rgba_e : channels_t::rgb_e;
  if (Kind == kind_t::cmyk) c = Alpha ? channels_t::cmykAlpha_e : channels_t::cmyk_e;
  sampleForm_t f(c,
                 Bits == 8    ? storage_t::byte_e
                 : Bits == 16 ? storage_t::host16_e
                              : storage_t::packed_e,
                 (1u << Bits) - 1);
  f.packedBits = Bits;
  f.step = Planes == 1 ? Spp : 0;
  f.planar = Planes > 1;
  f.associated = Associated;
  f.whiteIsZero = MinIsWhite;
  if (Kind == kind_t::palette) f.palette = Colours;
  return f;
}

bool tiffDecoder_t::hand(std::uint32_t y, const std::uint8_t* const* planes) {
  if (IndexOut) return Sink->row(y, planes[0]);
  Convert(planes, Bgr.data(), Width);
  return Turn->row(y, Bgr.data());
}

// After a strip or tile of the band at y0 failed: the rest of the picture black and
// truncated_e when its data lies beyond the file's end, otherwise the failure.
bool tiffDecoder_t::bandFailed(std::uint32_t y0, std::uint32_t bandRows, const char* what) {
  // The order decides what is reported: a read that failed is not a short file, and damage inside
  // the file is not a truncated one.
  if (Src->failed()) return fail(Src->problem());
  if (!beyondEnd(y0, bandRows)) return fail(libtiffProblem(what));
  const std::uint64_t rowBytes =
      IndexOut ? packedRowBytes(Width, Header.format) : std::uint64_t{Width} * 3;
  // Where lacks() returns false the missing rows are not made, and what was already handed out
  // stands as the result.
  if (!lacks(shownRows(Orientation, y0, Width, Height), rowBytes)) return true;
  std::vector<std::uint8_t> black(static_cast<std::size_t>(rowBytes));
  if (IndexOut) {
    // The palette's darkest entry stands for black in every pixel.
    unsigned dark = 0;
    for (unsigned i = 1; i < Colours.size(); ++i) {
      const auto sum = [&](unsigned k) { return Colours[k].red + Colours[k].grn + Colours[k].blu; };
      if (sum(i) < sum(dark)) dark = i;
    }
    unsigned byte = 0;
    // Repeats the index through a whole byte, as packed rows need: index 1 at 2 bits gives
    // 01010101, which is 85. Bits divides 8 here, because only such palettes are handed as
    // indexes.
    for (unsigned k = 0; k < 8; k += Bits) byte = byte << Bits | dark;
    std::fill(black.begin(), black.end(), static_cast<std::uint8_t>(byte));
  }
  // Starts at the band's first row even if some of its planes or tiles were decoded. Bands are
  // handed out only when complete, so no row goes out twice.
  for (std::uint32_t y = y0; y < Height; ++y) {
    const bool more = IndexOut ? Sink->row(y, black.data()) : Turn->row(y, black.data());
    if (!more) return false;
  }
  // Turned output has to be finished after its last row; index rows went straight to the sink.
  return IndexOut || Turn->finish();
}

bool tiffDecoder_t::rawRows() {
  static constexpr const char* tooSmall = "a strip or tile holds too few bytes for its rows";
  const std::uint64_t tileBytes = Tiled ? TIFFTileSize64(Tif) : 0;
  const std::uint64_t tileRow = Tiled ? TIFFTileRowSize64(Tif) : 0;
  const std::uint32_t across = Tiled ? (Width + TileW - 1) / TileW : 0;
  // Interleaved pixels of three bytes or more are converted as libtiff gives them and go to
  // the sink in blocks where no turn is needed: a strip's rows where they lie; a band of tiles
  // read whole (where that holds no more than the band and a tile) and its rows converted a
  // few at a time, walking each tile's rows in turn, into a block of BGR rows.
  const bool inPlace = !IndexOut && Planes == 1 && std::uint64_t{Spp} * Bits >= 24;
  const bool byTiles =
      inPlace && Tiled && tileBytes * across <= PlaneRowBytes * BandRows + tileBytes;
  constexpr std::uint32_t blockRows = 8;
  const std::size_t bgrRow = std::size_t{3} * Width;
  const buffer_t band = bandBuffer(byTiles ? 0 : PlaneRowBytes * BandRows * Planes);
  const buffer_t tile = bandBuffer(byTiles ? tileBytes * across : tileBytes);
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[byTiles ? bgrRow * blockRows : 0]);
  std::vector<const std::uint8_t*> rowPtr(Planes);
  const tmsize_t planeBand = static_cast<tmsize_t>(PlaneRowBytes * BandRows);
  // n BGR rows from y, stride bytes apart.
  const auto handBgr = [&](std::uint32_t y, std::uint32_t n, const std::uint8_t* rows,
                           std::size_t stride) {
    if (Orientation == 1) return Sink->block(y, n, rows, stride, false);
    for (std::uint32_t r = 0; r < n; ++r)
      if (!Turn->row(y + r, rows + r * stride)) return false;
    return true;
  };
  for (std::uint32_t y0 = 0; y0 < Height; y0 += BandRows) {
    const std::uint32_t n = std::min(BandRows, Height - y0);
    for (std::uint16_t p = 0; p < Planes; ++p) {
      std::uint8_t* dst = band.get() + static_cast<std::size_t>(planeBand) * p;
      if (!Tiled) {
        const tmsize_t want = static_cast<tmsize_t>(PlaneRowBytes * n);
        const std::uint32_t strip = TIFFComputeStrip(Tif, y0, p);
        if (!holds(strip, PlaneRowBytes * n)) return bandFailed(y0, n, tooSmall);
        if (TIFFReadEncodedStrip(Tif, strip, dst, want) < want) return bandFailed(y0, n);
        continue;
      }
      for (std::uint32_t x = 0; x < Width; x += TileW) {
        const std::uint32_t k = TIFFComputeTile(Tif, x, y0, 0, p);
        if (!holds(k, tileBytes)) return bandFailed(y0, n, tooSmall);
        std::uint8_t* into = tile.get() + (byTiles ? tileBytes * (x / TileW) : 0);
        const tmsize_t got = TIFFReadEncodedTile(Tif, k, into, static_cast<tmsize_t>(tileBytes));
        if (got < static_cast<tmsize_t>(tileBytes)) return bandFailed(y0, n);
        if (byTiles) continue;
        const std::uint64_t at = std::uint64_t{x} * (Planes == 1 ? Spp : 1) * Bits / 8;
        const std::uint64_t len = std::min(tileRow, PlaneRowBytes - at);
        for (std::uint32_t r = 0; r < n; ++r)
          std::memcpy(dst + r * PlaneRowBytes + at, tile.get() + r * tileRow, len);
      }
    }
    if (byTiles) {
      for (std::uint32_t r0 = 0; r0 < n; r0 += blockRows) {
        const std::uint32_t m = std::min(blockRows, n - r0);
        for (std::uint32_t r = 0; r < m; ++r)
          for (std::uint32_t t = 0; t < across; ++t)
            Convert(tile.get() + tileBytes * t + tileRow * (r0 + r),
                    block.get() + bgrRow * r + std::size_t{3} * TileW * t,
                    std::min(TileW, Width - TileW * t));
        if (!handBgr(y0 + r0, m, block.get(), bgrRow)) return false;
      }
      continue;
    }
    if (inPlace) {
      for (std::uint32_t r = 0; r < n; ++r)
        Convert(band.get() + r * PlaneRowBytes, band.get() + r * PlaneRowBytes, Width);
      if (!handBgr(y0, n, band.get(), static_cast<std::size_t>(PlaneRowBytes))) return false;
      continue;
    }
    for (std::uint32_t r = 0; r < n; ++r) {
      for (std::uint16_t p = 0; p < Planes; ++p)
        rowPtr[p] = band.get() + static_cast<std::size_t>(planeBand) * p + r * PlaneRowBytes;
      if (!hand(y0 + r, rowPtr.data())) return false;
    }
  }
  return IndexOut || Turn->finish();
}

bool tiffDecoder_t::rgbaRows() {
  char msg[1024] = {};
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, Tif, 1, msg)) {
    if (outOfMemory(msg) || outOfMemory(Io.firstError))
      return fail(makeProblem(fault_t::noMemory_e, "memory ran out while decoding the TIFF"));
    return fail(makeProblem(fault_t::unsupported_e,
                            "the file is a TIFF of a kind that is not read: " + shellQuoted(msg)));
  }
  // Stored order: the orientation is applied by the turn, not by libtiff.
  img.orientation = ORIENTATION_TOPLEFT;
  img.req_orientation = ORIENTATION_TOPLEFT;
  std::vector<std::uint32_t> raster(std::size_t{Width} * BandRows);
  bool ok = true;
  for (std::uint32_t y0 = 0; y0 < Height && ok; y0 += BandRows) {
    const std::uint32_t n = std::min(BandRows, Height - y0);
    img.row_offset = static_cast<int>(y0);
    img.col_offset = 0;
    if (!TIFFRGBAImageGet(&img, raster.data(), Width, n)) {
      TIFFRGBAImageEnd(&img);
      return bandFailed(y0, n);
    }
    for (std::uint32_t r = 0; r < n && ok; ++r) {
      const std::uint32_t* p = raster.data() + std::size_t{r} * Width;
      std::uint8_t* d = Bgr.data();
      for (std::uint32_t x = 0; x < Width; ++x, d += 3) {
        d[0] = static_cast<std::uint8_t>(TIFFGetB(p[x]));
        d[1] = static_cast<std::uint8_t>(TIFFGetG(p[x]));
        d[2] = static_cast<std::uint8_t>(TIFFGetR(p[x]));
      }
      ok = Turn->row(y0 + r, Bgr.data());
    }
  }
  TIFFRGBAImageEnd(&img);
  return ok && Turn->finish();
}

bool tiffDecoder_t::readRows(rowSink_t& sink) {
  // The sink gets the finished Header before any row, and may decline here.
  if (!sink.begin(Header)) return false;
  Sink = &sink;
  try {
    Turn = std::make_unique<orienter_t>(sink, Orientation, Width, Height);
    // A file whose first strip or tile lies beyond its end holds no row: nothing is made for
    // the rows unless the sink takes the rows it lacks.
    const bool none = Height > 0 && beyondEnd(0, BandRows);
    const std::uint64_t rowBytes =
        IndexOut ? packedRowBytes(Width, Header.format) : std::uint64_t{Width} * 3;
    if (none && !lacks(0, rowBytes)) return true;
    // Index rows use neither buffer. The turning must be prepared before bandFailed() too, as that
    // sends its black rows the same way.
    if (!IndexOut) {
      Bgr.resize(std::size_t{Width} * 3);
      // Thrown so that this failure ends in the same report as the allocations in the row
      // functions below.
      if (!Turn->prepare()) throw std::bad_alloc();
    }
    if (none) return bandFailed(0, BandRows);
    return Kind == kind_t::rgba ? rgbaRows() : rawRows();
  } catch (const std::bad_alloc&) {
    return fail(makeProblem(fault_t::noMemory_e, "memory ran out while decoding the TIFF"));
  }
}

// libtiff's global handlers print to the error output by default and belong to the whole process,
// so they are removed once, under call_once as several threads may open files. errorProc, set for
// each open file, still gets its messages.
void silenceGlobalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

}  // namespace

std::unique_ptr<decoder_t> openTiff(std::unique_ptr<source_t> src, const limits_t& limits,
                                    problem_t& why) {
  // Comes before the decoder's first libtiff call, so that nothing is printed even while opening.
  silenceGlobalHandlers();
  return startDecoder<tiffDecoder_t>(std::move(src), limits, why, "TIFF");
}

}  // namespace decode
