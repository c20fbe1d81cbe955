// WebP through libwebp, lossy and lossless; of an animation, the first frame on its canvas.
// libwebp has no row interface: the picture is decoded whole into a buffer of ours (counted in
// workBytes), incrementally, so that a cut-off file still gives the rows it holds. Its BGR or
// BGRA rows go through the picture's converter as they are handed.
#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "decode/formats.h"
#include "decode/pixels.h"

namespace decode {

namespace {

// Enough of the file for its header and features in all but odd files (a large colour profile
// before the picture); those are read whole.
constexpr std::size_t headBytes = 64 * 1024;

problem_t statusProblem(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return makeProblem(fault_t::noMemory_e, "there is not enough memory to read the WebP");
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return makeProblem(fault_t::unsupported_e,
                         "the file is a WebP with a feature that is not read");
    case VP8_STATUS_NOT_ENOUGH_DATA:
    case VP8_STATUS_SUSPENDED:
      return makeProblem(fault_t::truncated_e,
                         "the file is an incomplete WebP: it ends within its header");
    case VP8_STATUS_OK:
    case VP8_STATUS_INVALID_PARAM:
    case VP8_STATUS_BITSTREAM_ERROR:
    case VP8_STATUS_USER_ABORT:
      break;
  }
  return makeProblem(fault_t::damaged_e,
                     "the file is a damaged WebP (its picture data is invalid)");
}

class webpDecoder_t final : public fileDecoder_t {
 public:
  webpDecoder_t(std::unique_ptr<source_t> src, const limits_t& limits)
      : fileDecoder_t(std::move(src), limits) {}
  bool start(problem_t& why);

 private:
  bool readRows(rowSink_t& sink) override;
  // Reads the file up to `upTo` bytes into Data. False with Problem set when a read fails.
  bool readUpTo(std::uint64_t upTo, problem_t& why);

  std::vector<std::uint8_t> Data;  // the file's bytes, bounded by its size
  std::uint64_t DataEnd = 0;       // where the RIFF container says the file ends
  bool HasAlpha = false;
  bool Animated = false;
  bool CutShort = false;  // the file is shorter than its container says
};

bool webpDecoder_t::readUpTo(std::uint64_t upTo, problem_t& why) {
  const std::size_t have = Data.size();
  if (upTo <= have) return true;
  Data.resize(static_cast<std::size_t>(upTo));
  Src->seek(have);
  const std::size_t got = Src->read(Data.data() + have, Data.size() - have);
  Data.resize(have + got);
  if (Src->failed()) {
    why = Src->problem();
    return false;
  }
  return true;
}

bool webpDecoder_t::start(problem_t& why) {
  // RIFF size, WEBP: the container says how long the file is; nothing beyond it is read.
  std::uint8_t riff[12] = {};
  if (Src->read(riff, sizeof riff) != sizeof riff) {
    why = Src->failed() ? Src->problem()
                        : makeProblem(fault_t::truncated_e,
                                      "the file is an incomplete WebP: it ends within its header");
    return false;
  }
  const std::uint64_t riffSize = std::uint64_t{riff[4]} | std::uint64_t{riff[5]} << 8 |
                                 std::uint64_t{riff[6]} << 16 | std::uint64_t{riff[7]} << 24;
  DataEnd = std::min(Src->size(), riffSize + 8);
  CutShort = Src->size() < riffSize + 8;
  Data.assign(riff, riff + sizeof riff);
  if (!readUpTo(std::min<std::uint64_t>(DataEnd, headBytes), why)) return false;

  WebPBitstreamFeatures f;
  VP8StatusCode s = WebPGetFeatures(Data.data(), Data.size(), &f);
  if (s == VP8_STATUS_NOT_ENOUGH_DATA && Data.size() < DataEnd) {
    if (!readUpTo(DataEnd, why)) return false;
    s = WebPGetFeatures(Data.data(), Data.size(), &f);
  }
  if (s != VP8_STATUS_OK) {
    why = statusProblem(s);
    return false;
  }
  if (f.width <= 0 || f.height <= 0) {
    why = makeProblem(fault_t::badSize_e, "the file is a WebP of " + std::to_string(f.width) +
                                              " x " + std::to_string(f.height) + " pixels");
    return false;
  }
  // An animation's first frame lies on its canvas, the rest of which is transparent.
  Animated = f.has_animation != 0;
  HasAlpha = f.has_alpha != 0 || Animated;
  Header.width = static_cast<std::uint32_t>(f.width);
  Header.height = static_cast<std::uint32_t>(f.height);
  Header.format = pixfmt_t::bgr24_e;
  Header.formatName = "WebP";
  const std::uint64_t whole = std::uint64_t{Header.width} * Header.height * (HasAlpha ? 4 : 3);
  // libwebp's own: a lossless picture (or an animation's frame, of either kind) is decoded
  // into 32-bit pixels of its own first, a lossy one's alpha into a plane.
  const std::uint64_t pixels = std::uint64_t{Header.width} * Header.height;
  const std::uint64_t own = f.format == 1 ? (f.has_alpha ? pixels : 0) : 4 * pixels;
  Header.workBytes = whole + DataEnd + own;
  if (Header.workBytes > Limits.decoderWorkBytes) {
    why = makeProblem(fault_t::tooLarge_e, "the file is a WebP too large to decode");
    return false;
  }
  return true;
}

std::uint32_t le24(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

// An animation's first frame: where it lies on the canvas and its picture's bytes (its ALPH
// and VP8/VP8L chunks) within the file, as far as the file holds them.
struct frame_t {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
  std::size_t at = 0, size = 0;
};

bool firstFrame(const std::vector<std::uint8_t>& d, frame_t& f) {
  // The chunks after RIFF, size, WEBP: four letters, a 32-bit size, the data padded to even.
  std::size_t at = 12;
  while (at + 8 <= d.size()) {
    const std::uint64_t size = std::uint64_t{le24(&d[at + 4])} | std::uint64_t{d[at + 7]} << 24;
    if (std::memcmp(&d[at], "ANMF", 4) == 0) {
      if (size < 16 || at + 8 + 16 > d.size()) return false;
      const std::uint8_t* h = &d[at + 8];
      f.left = 2 * le24(h);
      f.top = 2 * le24(h + 3);
      f.width = le24(h + 6) + 1;
      f.height = le24(h + 9) + 1;
      f.at = at + 8 + 16;
      f.size = static_cast<std::size_t>(std::min<std::uint64_t>(size - 16, d.size() - f.at));
      return true;
    }
    at += 8 + static_cast<std::size_t>(std::min<std::uint64_t>(size + (size & 1), d.size()));
  }
  return false;
}

// Decodes a still picture's bitstream (a whole file, or an animation frame's) into pixels
// (BGRA or BGR rows of `stride` bytes). The rows decoded before the data ran out, or a problem.
int decodeInto(const std::uint8_t* data, std::size_t size, bool alpha, std::uint8_t* pixels,
               std::size_t bytes, std::size_t stride, std::uint32_t height, problem_t& why) {
  WebPIDecoder* idec =
      WebPINewRGB(alpha ? MODE_BGRA : MODE_BGR, pixels, bytes, static_cast<int>(stride));
  if (!idec) {
    why = makeProblem(fault_t::noMemory_e, "there is not enough memory to read the WebP");
    return 0;
  }
  const VP8StatusCode s = WebPIUpdate(idec, data, size);
  int lastY = 0;
  if (s == VP8_STATUS_OK || s == VP8_STATUS_SUSPENDED)
    WebPIDecGetRGB(idec, &lastY, nullptr, nullptr, nullptr);
  WebPIDelete(idec);
  if (s == VP8_STATUS_OK) return static_cast<int>(height);
  if (s != VP8_STATUS_SUSPENDED) why = statusProblem(s);
  return std::clamp(lastY, 0, static_cast<int>(height));
}

bool webpDecoder_t::readRows(rowSink_t& sink) {
  problem_t why;
  try {
    if (!readUpTo(DataEnd, why)) return fail(why);
  } catch (const std::bad_alloc&) {
    return fail(makeProblem(fault_t::noMemory_e, "there is not enough memory to read the WebP"));
  }

  // The picture to decode and where it lies: the whole canvas, or an animation's first frame.
  const std::uint8_t* bits = Data.data();
  std::size_t bitsSize = Data.size();
  std::uint32_t left = 0, top = 0, w = Header.width, h = Header.height;
  if (Animated) {
    frame_t f;
    if (!firstFrame(Data, f)) {
      if (!CutShort)
        return fail(makeProblem(fault_t::damaged_e,
                                "the file is a damaged WebP (an animation without a first frame)"));
      bitsSize = 0;  // cut off before the first frame: all of it lacking
    } else {
      bits = Data.data() + f.at;
      bitsSize = f.size;
      left = std::min(f.left, Header.width);
      top = std::min(f.top, Header.height);
      w = std::min(f.width, Header.width - left);
      h = std::min(f.height, Header.height - top);
    }
  }

  const std::size_t bpp = HasAlpha ? 4 : 3;
  const std::size_t stride = std::size_t{w} * bpp;
  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t> row;
  try {
    pixels.resize(std::max<std::size_t>(stride * h, 1));
    row.resize(std::size_t{Header.width} * 3);
  } catch (const std::bad_alloc&) {
    return fail(makeProblem(fault_t::noMemory_e, "there is not enough memory to read the WebP"));
  }
  const converter_t convert(sampleForm_t(HasAlpha ? channels_t::bgra_e : channels_t::bgr_e),
                            pixfmt_t::bgr24_e);
  std::uint32_t decoded = 0;  // frame rows from the file
  if (bitsSize && w && h)
    decoded = static_cast<std::uint32_t>(
        decodeInto(bits, bitsSize, HasAlpha, pixels.data(), pixels.size(), stride, h, why));
  if (why) return fail(why);
  if (w == 0 || h == 0) decoded = h;

  if (!sink.begin(Header)) return false;
  // A cut-off file's rows are handed only as far as it holds them unless the sink takes the rest.
  std::uint32_t last = Header.height;
  if (decoded < h && !lacks(top + decoded, std::uint64_t{Header.width} * 3)) last = top + decoded;
  for (std::uint32_t y = 0; y < last; ++y) {
    // Outside the frame: transparent, so white.
    std::fill(row.begin(), row.end(), std::uint8_t{255});
    if (y >= top && y - top < h) {
      const std::uint32_t r = y - top;
      const std::uint8_t* src = &pixels[r * stride];
      std::uint8_t* out = &row[std::size_t{left} * 3];
      if (r >= decoded) {
        std::fill(out, out + std::size_t{w} * 3, std::uint8_t{0});  // rows the file lacks
      } else {
        convert(src, out, w);
      }
    }
    if (!sink.row(y, row.data())) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<decoder_t> openWebp(std::unique_ptr<source_t> src, const limits_t& limits,
                                    problem_t& why) {
  return startDecoder<webpDecoder_t>(std::move(src), limits, why, "WebP");
}

}  // namespace decode
