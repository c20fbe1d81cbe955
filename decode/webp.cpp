// WebP through libwebp, lossy and lossless. libwebp has no row interface: the picture is decoded
// whole into a buffer of ours (counted in workBytes), incrementally, so that a cut-off file
// still gives the rows it holds. Alpha is composited over white as the rows are handed.
#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "decode/formats.h"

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

class webpDecoder_t final : public decoder_t {
 public:
  explicit webpDecoder_t(std::unique_ptr<source_t> src) : Src(std::move(src)) {}
  bool start(problem_t& why);
  bool rows(rowSink_t& sink) override;

 private:
  bool fail(problem_t p) {
    Problem = std::move(p);
    return false;
  }
  // Reads the file up to `upTo` bytes into Data. False with Problem set when a read fails.
  bool readUpTo(std::uint64_t upTo, problem_t& why);

  std::unique_ptr<source_t> Src;
  std::vector<std::uint8_t> Data;  // the file's bytes, bounded by its size
  std::uint64_t DataEnd = 0;       // where the RIFF container says the file ends
  bool HasAlpha = false;
  bool Done = false;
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
  if (f.has_animation) {
    why = makeProblem(fault_t::unsupported_e,
                      "the file is an animated WebP, which is not read (a still WebP is)");
    return false;
  }
  if (f.width <= 0 || f.height <= 0) {
    why = makeProblem(fault_t::badSize_e, "the file is a WebP of " + std::to_string(f.width) +
                                              " x " + std::to_string(f.height) + " pixels");
    return false;
  }
  HasAlpha = f.has_alpha != 0;
  Header.width = static_cast<std::uint32_t>(f.width);
  Header.height = static_cast<std::uint32_t>(f.height);
  Header.format = pixfmt_t::bgr24_e;
  Header.formatName = "WebP";
  const std::uint64_t whole = std::uint64_t{Header.width} * Header.height * (HasAlpha ? 4 : 3);
  Header.workBytes = whole + DataEnd;
  if (Header.workBytes > maxWorkBytes) {
    why = makeProblem(fault_t::tooLarge_e, "the file is a WebP too large to decode");
    return false;
  }
  return true;
}

bool webpDecoder_t::rows(rowSink_t& sink) {
  if (Done) return fail(makeProblem(fault_t::cancelled_e, "the picture was decoded already"));
  Done = true;
  const std::size_t bpp = HasAlpha ? 4 : 3;
  const std::size_t stride = std::size_t{Header.width} * bpp;
  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t> row;
  problem_t why;
  try {
    if (!readUpTo(DataEnd, why)) return fail(why);
    pixels.resize(stride * Header.height);
    row.resize(std::size_t{Header.width} * 3);
  } catch (const std::bad_alloc&) {
    return fail(makeProblem(fault_t::noMemory_e, "there is not enough memory to read the WebP"));
  }

  WebPIDecoder* idec = WebPINewRGB(HasAlpha ? MODE_BGRA : MODE_BGR, pixels.data(), pixels.size(),
                                   static_cast<int>(stride));
  if (!idec)
    return fail(makeProblem(fault_t::noMemory_e, "there is not enough memory to read the WebP"));
  const VP8StatusCode s = WebPIUpdate(idec, Data.data(), Data.size());
  int lastY = 0;
  if (s == VP8_STATUS_OK || s == VP8_STATUS_SUSPENDED)
    WebPIDecGetRGB(idec, &lastY, nullptr, nullptr, nullptr);
  WebPIDelete(idec);
  if (s != VP8_STATUS_OK && s != VP8_STATUS_SUSPENDED) return fail(statusProblem(s));
  const std::uint32_t decoded =
      s == VP8_STATUS_OK ? Header.height
                         : std::min(Header.height, static_cast<std::uint32_t>(std::max(lastY, 0)));

  if (!sink.begin(Header))
    return fail(makeProblem(fault_t::cancelled_e, "reading the picture was cancelled"));
  for (std::uint32_t y = 0; y < Header.height; ++y) {
    const std::uint8_t* src = &pixels[y * stride];
    if (y >= decoded) {
      std::fill(row.begin(), row.end(), std::uint8_t{0});  // rows the file lacks are black
    } else if (HasAlpha) {
      for (std::size_t x = 0; x < Header.width; ++x) {
        const unsigned a = src[4 * x + 3];
        for (std::size_t c = 0; c < 3; ++c)
          row[3 * x + c] =
              static_cast<std::uint8_t>((a * src[4 * x + c] + (255 - a) * 255 + 127) / 255);
      }
    } else {
      std::memcpy(row.data(), src, row.size());
    }
    if (!sink.row(y, row.data()))
      return fail(makeProblem(fault_t::cancelled_e, "reading the picture was cancelled"));
  }
  RowsInFile = decoded;
  if (decoded == Header.height) return true;
  return fail(makeProblem(fault_t::truncated_e, "the file is incomplete: it lacks " +
                                                    std::to_string(Header.height - decoded) +
                                                    " of its " + std::to_string(Header.height) +
                                                    " rows"));
}

}  // namespace

std::unique_ptr<decoder_t> openWebp(std::unique_ptr<source_t> src, problem_t& why) {
  why = {};
  try {
    auto dec = std::make_unique<webpDecoder_t>(std::move(src));
    if (!dec->start(why)) return nullptr;
    return dec;
  } catch (const std::bad_alloc&) {
    why = makeProblem(fault_t::noMemory_e, "there is not enough memory to read the WebP");
    return nullptr;
  }
}

}  // namespace decode
