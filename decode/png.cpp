// PNG through libpng's progressive reader: the file is fed in pieces and each row comes out as
// soon as its data is in, so a cut-off file hands every row it holds. libpng reports errors by
// longjmp, so the functions that call it (feed, setTransforms) and the callbacks hold nothing
// with a destructor; every buffer is made before and lives in the decoder.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "decode/formats.h"
#include "decode/pixels.h"

namespace decode {

namespace {

// Deflate cannot shrink data by more than about 1032 to 1; a file shorter than its pixel data
// over that is cut off, however well it compresses.
constexpr std::uint64_t maxDeflateRatio = 1032;
// Wider pictures are refused: libpng and we each hold a row, and a row of 16-bit RGBA at this
// width is already 128 MiB.
constexpr std::uint32_t maxPngWidth = std::uint32_t{1} << 24;

// Bytes of the file handed to libpng at a time.
constexpr std::size_t inputChunk = 64 * 1024;

enum class stop_t : std::uint8_t { none_e, endOfFile_e, readFailed_e, libpng_e, sink_e };

// Everything the libpng callbacks and the longjmp-crossed functions touch.
struct pngState_t {
  png_structp png = nullptr;
  png_infop info = nullptr;
  source_t* src = nullptr;
  stop_t stop = stop_t::none_e;
  char message[160] = {};
  bool outOfMemory = false;  // an allocation of libpng's failed: its error is no damage

  // From the header.
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colourType = 0, interlace = 0;
  bool hasTrns = false;
  bool indexed = false;   // rows handed as libpng gives them, palette indexes or grey levels
  bool hasAlpha = false;  // libpng gives BGRA, converted here
  const converter_t* convert = nullptr;  // BGRA to BGR
  int passes = 1;
  std::size_t pngRowBytes = 0;  // a row as libpng writes it
  unsigned pixelBits = 0;

  // Buffers, made before the rows are fed.
  std::uint8_t* pngRow = nullptr;  // one row, or the whole picture when interlaced
  std::uint8_t* outRow = nullptr;  // a composited BGR row
  std::uint8_t blackByte = 0;      // a byte of black pixels in the handed format

  // The file's bytes on their way to libpng.
  std::uint8_t* input = nullptr;
  std::size_t inputBytes = 0;
  bool gotInfo = false;
  bool ended = false;

  // Where decoding stood when it stopped: rows before y of pass are done.
  int pass = 0;
  png_uint_32 y = 0;
  png_uint_32 handed = 0;
  rowSink_t* sink = nullptr;
};

void onError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<pngState_t*>(png_get_error_ptr(png));
  if (st->stop == stop_t::none_e) {
    st->stop = stop_t::libpng_e;
    std::snprintf(st->message, sizeof st->message, "%s", msg ? msg : "");
  }
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// libpng's allocations, so that one that fails is known apart from damage.
png_voidp pngAlloc(png_structp png, png_alloc_size_t n) {
  void* p = std::malloc(n);
  if (!p) static_cast<pngState_t*>(png_get_mem_ptr(png))->outOfMemory = true;
  return p;
}
void pngFree(png_structp, png_voidp p) {
  std::free(p);
}

void onInfo(png_structp png, png_infop info) {
  auto* st = static_cast<pngState_t*>(png_get_progressive_ptr(png));
  png_get_IHDR(png, info, &st->width, &st->height, &st->bitDepth, &st->colourType, &st->interlace,
               nullptr, nullptr);
  st->hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  st->gotInfo = true;
  // The transforms are set once the header is checked; the pixel data waits for them.
  png_process_data_pause(png, 1);
}

void onRow(png_structp png, png_bytep row, png_uint_32 y, int pass);
void onEnd(png_structp png, png_infop) {
  static_cast<pngState_t*>(png_get_progressive_ptr(png))->ended = true;
}

// Feeds the file to libpng until `until` holds. False when libpng, the file or the sink
// stopped it.
bool feed(pngState_t* st, bool pngState_t::*until) {
  if (setjmp(png_jmpbuf(st->png))) return false;
  // First what libpng kept when the header paused it.
  png_process_data(st->png, st->info, st->input, 0);
  while (!(st->*until)) {
    const std::size_t n = st->src->read(st->input, st->inputBytes);
    if (st->src->failed()) {
      st->stop = stop_t::readFailed_e;
      return false;
    }
    if (n == 0) {
      st->stop = stop_t::endOfFile_e;
      return false;
    }
    png_process_data(st->png, st->info, st->input, n);
  }
  return true;
}

bool setTransforms(pngState_t* st) {
  if (setjmp(png_jmpbuf(st->png))) return false;
  png_structp png = st->png;
  if (!st->indexed) {
    png_set_expand(png);
    if (st->bitDepth == 16) png_set_scale_16(png);
    if (!(st->colourType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
    png_set_bgr(png);
  } else if (st->bitDepth == 16) {
    png_set_scale_16(png);
  }
  st->passes = png_set_interlace_handling(png);
  png_read_update_info(png, st->info);
  st->pngRowBytes = png_get_rowbytes(png, st->info);
  st->pixelBits = png_get_bit_depth(png, st->info) * png_get_channels(png, st->info);
  return true;
}

// Hands row y from the libpng row at src. False when the sink stops.
bool handRow(pngState_t* st, png_uint_32 y, const std::uint8_t* src) {
  const std::uint8_t* out = src;
  if (st->hasAlpha) {
    (*st->convert)(src, st->outRow, st->width);
    out = st->outRow;
  }
  if (!st->sink->row(y, out)) {
    st->stop = stop_t::sink_e;
    return false;
  }
  ++st->handed;
  return true;
}

// Adam7: first row, row step, first column, column step of each pass.
constexpr png_uint_32 adam7[7][4] = {{0, 8, 0, 8}, {0, 8, 4, 8}, {4, 8, 0, 4}, {0, 4, 2, 4},
                                     {2, 4, 0, 2}, {0, 2, 1, 2}, {1, 2, 0, 1}};

// Copies the pixels of one pass into row y of the whole picture. libpng also hands each pass
// spread over the rows and columns it does not own yet; those copies are left out so that
// pixels still missing stay black.
void combinePass(pngState_t* st, const png_byte* row, png_uint_32 y, int pass) {
  const png_uint_32* k = adam7[pass];
  if (y < k[0] || (y - k[0]) % k[1] != 0) return;
  std::uint8_t* dst = st->pngRow + std::size_t{y} * st->pngRowBytes;
  const unsigned bits = st->pixelBits;
  if (bits >= 8) {
    const unsigned n = bits / 8;
    for (png_uint_32 x = k[2]; x < st->width; x += k[3])
      std::memcpy(dst + std::size_t{x} * n, row + std::size_t{x} * n, n);
    return;
  }
  const unsigned mask = (1u << bits) - 1;
  for (png_uint_32 x = k[2]; x < st->width; x += k[3]) {
    const std::size_t bit = std::size_t{x} * bits;
    const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
    const unsigned v = (row[bit / 8] >> shift) & mask;
    dst[bit / 8] = static_cast<std::uint8_t>((dst[bit / 8] & ~(mask << shift)) | v << shift);
  }
}

void onRow(png_structp png, png_bytep row, png_uint_32 y, int pass) {
  auto* st = static_cast<pngState_t*>(png_get_progressive_ptr(png));
  if (y >= st->height || pass < 0 || pass > 6) return;
  if (st->passes == 1) {
    if (row && !handRow(st, y, row)) png_error(png, "cancelled");
  } else {
    if (row) combinePass(st, row, y, pass);
    // Pass p holds adam7Share[p] of every 64 pixels; those before it, adam7Before[p].
    static constexpr std::uint64_t adam7Share[7] = {1, 1, 2, 4, 8, 16, 32};
    static constexpr std::uint64_t adam7Before[7] = {0, 1, 2, 4, 8, 16, 32};
    const std::uint64_t h = st->height;
    const auto p = static_cast<std::size_t>(pass);
    if (!st->sink->reading(adam7Before[p] * h + adam7Share[p] * (y + 1), 64 * h)) {
      st->stop = stop_t::sink_e;
      png_error(png, "cancelled");
    }
  }
  st->pass = pass;
  st->y = y + 1;
}

// Whether row y of an interlaced picture got all its pixels before decoding stopped at
// (st->pass, st->y).
bool rowComplete(const pngState_t* st, png_uint_32 y) {
  for (int p = 0; p < 7; ++p) {
    const png_uint_32* k = adam7[p];
    if (st->width <= k[2] || y < k[0] || (y - k[0]) % k[1] != 0) continue;
    if (p > st->pass || (p == st->pass && y >= st->y)) return false;
  }
  return true;
}

std::string pictureWords(const pngState_t& st) {
  return std::to_string(st.width) + " x " + std::to_string(st.height) + " pixels";
}

class pngDecoder_t final : public fileDecoder_t {
 public:
  pngDecoder_t(std::unique_ptr<source_t> src, const limits_t& limits)
      : fileDecoder_t(std::move(src), limits) {
    St.src = Src.get();
    St.convert = &Convert;
  }
  ~pngDecoder_t() override {
    if (St.png) png_destroy_read_struct(&St.png, St.info ? &St.info : nullptr, nullptr);
  }

  bool start(problem_t& why);

 private:
  bool readRows(rowSink_t& sink) override;
  problem_t stopProblem(bool inHeader) const;

  pngState_t St;
  std::vector<std::uint8_t> Input;
  std::vector<std::uint8_t> PngBuf;
  std::vector<std::uint8_t> OutBuf;
  converter_t Convert{sampleForm_t(channels_t::bgra_e), pixfmt_t::bgr24_e};
};

problem_t pngDecoder_t::stopProblem(bool inHeader) const {
  switch (St.stop) {
    case stop_t::readFailed_e:
      return Src->problem();
    case stop_t::endOfFile_e:
      return makeProblem(fault_t::truncated_e,
                         "the file is an incomplete PNG: it ends within its " +
                             std::string(inHeader ? "header" : "pixels"));
    case stop_t::sink_e:
      return stoppedProblem();
    case stop_t::none_e:
    case stop_t::libpng_e:
      break;
  }
  if (St.outOfMemory)
    return makeProblem(fault_t::noMemory_e, "there is not enough memory to read the PNG");
  const std::string msg = shellQuoted(St.message);
  if (inHeader &&
      (msg.find("width") != std::string::npos || msg.find("height") != std::string::npos))
    return makeProblem(fault_t::badSize_e,
                       "the file is a PNG with an impossible size (" + msg + ")");
  if (msg.find("ut of memory") != std::string::npos)
    return makeProblem(fault_t::noMemory_e, "there is not enough memory to read the PNG");
  return makeProblem(fault_t::damaged_e, "the file is a damaged PNG (" + msg + ")");
}

bool pngDecoder_t::start(problem_t& why) {
  St.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &St, onError, onWarning, &St, pngAlloc,
                                    pngFree);
  if (St.png) St.info = png_create_info_struct(St.png);
  if (!St.png || !St.info) {
    why = makeProblem(fault_t::noMemory_e, "there is not enough memory to read the PNG");
    return false;
  }
  png_set_progressive_read_fn(St.png, &St, onInfo, onRow, onEnd);
  // PNG's own limits; memory is bounded below, not by libpng's default of a million pixels.
  png_set_user_limits(St.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  Input.resize(inputChunk);
  St.input = Input.data();
  St.inputBytes = Input.size();
  if (!feed(&St, &pngState_t::gotInfo)) {
    why = stopProblem(true);
    return false;
  }
  if (St.width > maxPngWidth) {
    why = makeProblem(fault_t::tooLarge_e, "the file is a PNG of " + pictureWords(St) +
                                               ", wider than the " + std::to_string(maxPngWidth) +
                                               " pixels that are read");
    return false;
  }

  Header.width = St.width;
  Header.height = St.height;
  Header.formatName = "PNG";
  const unsigned bits = St.bitDepth == 16 ? 8 : static_cast<unsigned>(St.bitDepth);
  if (St.colourType == PNG_COLOR_TYPE_PALETTE && !St.hasTrns) {
    // Handed as indexes when a missing row can be black: the palette has black or room for it.
    png_colorp plte = nullptr;
    int n = 0;
    png_get_PLTE(St.png, St.info, &plte, &n);
    const int room = 1 << bits;
    n = std::clamp(n, 0, room);
    int black = n < room ? n : -1;
    for (int i = 0; i < n && black < 0; ++i)
      if (plte[i].red == 0 && plte[i].green == 0 && plte[i].blue == 0) black = i;
    if (black >= 0) {
      St.indexed = true;
      Header.palette.assign(static_cast<std::size_t>(room), rgbq_t{});
      for (int i = 0; i < n; ++i)
        Header.palette[static_cast<std::size_t>(i)] = {plte[i].blue, plte[i].green, plte[i].red, 0};
      for (unsigned k = 0; k < 8; k += bits)
        St.blackByte = static_cast<std::uint8_t>(St.blackByte | black << k);
    }
  } else if (St.colourType == PNG_COLOR_TYPE_GRAY && !St.hasTrns) {
    // Grey levels are indexes into a grey palette, scaled by the rule.
    St.indexed = true;
    const unsigned levels = 1u << bits;
    Header.palette.resize(levels);
    for (unsigned v = 0; v < levels; ++v) {
      const std::uint8_t g = scaled(v, levels - 1);
      Header.palette[v] = {g, g, g, 0};
    }
  }
  if (St.indexed) {
    static constexpr pixfmt_t byBits[] = {pixfmt_t::index1_e, pixfmt_t::index2_e,
                                          pixfmt_t::index4_e, pixfmt_t::index8_e};
    Header.format = byBits[bits == 1 ? 0 : bits == 2 ? 1 : bits == 4 ? 2 : 3];
  } else {
    Header.format = pixfmt_t::bgr24_e;
    St.hasAlpha = (St.colourType & PNG_COLOR_MASK_ALPHA) || St.hasTrns;
  }
  if (!setTransforms(&St)) {
    why = stopProblem(true);
    return false;
  }
  const std::uint64_t outBytes = packedRowBytes(St.width, Header.format);
  if (St.pngRowBytes != (St.hasAlpha ? std::uint64_t{4} * St.width : outBytes)) {
    why = makeProblem(fault_t::unsupported_e, "the file is a PNG of a kind that is not read");
    return false;
  }
  if (St.passes > 1) {
    const std::uint64_t whole = std::uint64_t{St.pngRowBytes} * St.height;
    Header.workBytes = whole;
    if (whole > Limits.decoderWorkBytes) {
      why = makeProblem(fault_t::tooLarge_e,
                        "the file is an interlaced PNG of " + pictureWords(St) + ", which needs " +
                            std::to_string(whole >> 20) + " MiB to decode, more than the " +
                            std::to_string(Limits.decoderWorkBytes >> 30) + " GiB allowed");
      return false;
    }
    // The whole picture is held, so it must be one the file can hold.
    static constexpr unsigned channels[] = {1, 0, 3, 1, 2, 0, 4};
    const std::uint64_t storedRow = (std::uint64_t{St.width} * channels[St.colourType & 7] *
                                         static_cast<unsigned>(St.bitDepth) +
                                     7) /
                                    8;
    const std::uint64_t stored = storedRow * St.height / maxDeflateRatio;
    if (stored > Src->size()) {
      why = makeProblem(fault_t::truncated_e, "the file is an incomplete PNG: an interlaced " +
                                                  pictureWords(St) + " cannot fit in its " +
                                                  std::to_string(Src->size()) + " bytes");
      return false;
    }
  }
  return true;
}

bool pngDecoder_t::readRows(rowSink_t& sink) {
  try {
    PngBuf.resize(St.passes > 1 ? static_cast<std::size_t>(Header.workBytes) : St.pngRowBytes);
    if (St.hasAlpha) OutBuf.resize(std::size_t{3} * St.width);
  } catch (const std::bad_alloc&) {
    return fail(makeProblem(fault_t::noMemory_e, "there is not enough memory to read the PNG"));
  }
  St.pngRow = PngBuf.data();
  St.outRow = OutBuf.data();
  St.sink = &sink;
  if (!sink.begin(Header)) return false;

  if (St.passes > 1) {
    // Missing pixels are opaque black, whatever the format.
    if (St.hasAlpha)
      for (std::size_t i = 0; i < PngBuf.size(); i += 4) PngBuf[i + 3] = 255;
    else
      std::fill(PngBuf.begin(), PngBuf.end(), St.blackByte);
  }
  bool ok = feed(&St, &pngState_t::ended);
  if (!ok && St.stop != stop_t::endOfFile_e) return fail(stopProblem(false));
  // Cut off after the last row: every pixel is there.
  if (!ok && St.passes == 1 && St.handed == St.height) ok = true;

  if (St.passes == 1) {
    if (ok) return true;
    // The rest of the rows are black.
    if (!lacks(St.handed, St.pngRowBytes)) return true;
    std::fill(PngBuf.begin(), PngBuf.end(), St.blackByte);
    if (St.hasAlpha)
      for (std::size_t i = 3; i < PngBuf.size(); i += 4) PngBuf[i] = 255;
    for (png_uint_32 y = St.handed; y < St.height; ++y)
      if (!handRow(&St, y, St.pngRow)) return fail(stopProblem(false));
  } else {
    png_uint_32 complete = St.height;
    if (!ok) {
      complete = 0;
      while (complete < St.height && rowComplete(&St, complete)) ++complete;
      ok = complete == St.height;
    }
    // Rows the file lacks are made already; they are handed when the sink takes them.
    const png_uint_32 last = ok || lacks(complete, 0) ? St.height : complete;
    for (png_uint_32 y = 0; y < last; ++y)
      if (!handRow(&St, y, St.pngRow + std::size_t{y} * St.pngRowBytes))
        return fail(stopProblem(false));
    if (ok) return true;
  }
  return ended(RowsInFile);
}

}  // namespace

std::unique_ptr<decoder_t> openPng(std::unique_ptr<source_t> src, const limits_t& limits,
                                   problem_t& why) {
  return startDecoder<pngDecoder_t>(std::move(src), limits, why, "PNG");
}

}  // namespace decode
