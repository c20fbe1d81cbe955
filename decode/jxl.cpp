// JPEG XL through libjxl: the first frame, with its orientation applied (libjxl's default).
// The image-out callback is called on libjxl's threads for pieces of rows in no set order, so
// it turns each piece into the rows as handed (grey indexes or BGR) through the picture's
// converter, in a whole-picture buffer of ours, counted in workBytes; the rows go out once the
// frame is done. Samples of more than 8 bits come as 16 bits.
#include <jxl/decode.h>
#include <jxl/resizable_parallel_runner.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "decode/formats.h"
#include "decode/pixels.h"
#include "pool/pool.h"

namespace decode {

namespace {

// Bytes read from the file at a time.
constexpr std::size_t chunkBytes = 256 * 1024;

problem_t noMemory() {
  return makeProblem(fault_t::noMemory_e, "there is not enough memory to read the JPEG XL");
}

// What decoding holds, measured with libjxl 0.7 over sizes and kinds (every allocation counted;
// bytes a pixel rising little with size): our frame, then libjxl's. It keeps the colour as three
// planes of floats whatever the picture holds, and a float plane for alpha. A lossless (modular)
// frame adds a 32-bit integer plane for each sample: 17 bytes a pixel for grey, 27 for colour,
// 35 with alpha. A lossy (XYB) frame holds about 15 bytes a pixel more than ours, but with
// alpha about 52. Each thread keeps buffers of a group of its own (up to 2 MiB with 16-bit
// samples); the file's bytes are held as libjxl asks for them.
std::uint64_t workBytes(const JxlBasicInfo& info, std::uint64_t outPixel, std::uint64_t samples,
                        std::uint64_t threads, std::uint64_t fileBytes) {
  const bool alpha = info.alpha_bits > 0;
  const std::uint64_t lossless = 4 * samples + 14 + (alpha ? 4 : 0);
  const std::uint64_t lossy = 16 + (alpha ? 40 : 0);
  // A frame in the original colours may be lossy too (its alpha then costs as much): the
  // larger of both.
  const std::uint64_t perPixel =
      outPixel + (info.uses_original_profile ? std::max(lossless, lossy) : lossy);
  const std::uint64_t perThread = (info.bits_per_sample > 8 ? std::uint64_t{4} : std::uint64_t{2})
                                  << 20;
  const std::uint64_t fixed = std::uint64_t{8} << 20;
  return std::uint64_t{info.xsize} * info.ysize * perPixel + threads * perThread + fixed +
         fileBytes;
}

class jxlDecoder_t final : public fileDecoder_t {
 public:
  jxlDecoder_t(std::unique_ptr<source_t> src, const limits_t& limits)
      : fileDecoder_t(std::move(src), limits) {}
  ~jxlDecoder_t() override {
    if (Dec) JxlDecoderDestroy(Dec);
    if (Runner) JxlResizableParallelRunnerDestroy(Runner);
  }
  bool start(problem_t& why);

 private:
  bool readRows(rowSink_t& sink) override;
  // Runs the decoder to its next event, giving it more of the file as it asks.
  JxlDecoderStatus next();
  problem_t errorProblem(bool inHeader) const;
  static void takePixels(void* self, std::size_t x, std::size_t y, std::size_t n,
                         const void* pixels);

  JxlDecoder* Dec = nullptr;
  void* Runner = nullptr;
  pool::share_t Cores;           // held while libjxl's threads may run
  std::vector<std::uint8_t> In;  // the part of the file given to libjxl
  bool InSet = false;
  bool Ended = false;                // the whole file has been given
  bool Cut = false;                  // libjxl wanted more than the file holds
  unsigned Samples = 3;              // asked of libjxl per pixel: grey, grey alpha, RGB or RGBA
  bool Wide = false;                 // 16-bit samples
  std::vector<std::uint8_t> Pixels;  // the frame as handed, row after row
  std::size_t OutPixel = 3;          // bytes of a handed pixel
  converter_t Convert;               // libjxl's samples to the rows as handed
  rowSink_t* Sink = nullptr;         // told how far the reading has come
  bool Stopped = false;              // the sink said stop
};

JxlDecoderStatus jxlDecoder_t::next() {
  for (;;) {
    const JxlDecoderStatus s = JxlDecoderProcessInput(Dec);
    if (s != JXL_DEC_NEED_MORE_INPUT) return s;
    if (Ended) {
      Cut = true;
      return s;
    }
    // What libjxl has not used yet stays, and a chunk of the file follows it.
    const std::size_t left = InSet ? JxlDecoderReleaseInput(Dec) : 0;
    In.erase(In.begin(), In.end() - static_cast<std::ptrdiff_t>(std::min(left, In.size())));
    const std::size_t have = In.size();
    In.resize(have + std::max(chunkBytes, have));
    const std::size_t got = Src->read(In.data() + have, In.size() - have);
    In.resize(have + got);
    if (Src->failed()) return JXL_DEC_ERROR;
    Ended = got == 0 || Src->tell() >= Src->size();
    if (JxlDecoderSetInput(Dec, In.data(), In.size()) != JXL_DEC_SUCCESS) return JXL_DEC_ERROR;
    InSet = true;
    // The whole frame comes before its first row: how much of the file libjxl has had.
    if (Sink && !Sink->reading(Src->tell(), Src->size())) {
      Stopped = true;
      return JXL_DEC_ERROR;
    }
  }
}

problem_t jxlDecoder_t::errorProblem(bool inHeader) const {
  if (Src->failed()) return Src->problem();
  if (Cut && inHeader)
    return makeProblem(fault_t::truncated_e,
                       "the file is an incomplete JPEG XL: it ends within its header");
  return makeProblem(fault_t::damaged_e, "the file is a damaged JPEG XL (its data is invalid)");
}

bool jxlDecoder_t::start(problem_t& why) {
  Dec = JxlDecoderCreate(nullptr);
  Runner = JxlResizableParallelRunnerCreate(nullptr);
  if (!Dec || !Runner) {
    why = noMemory();
    return false;
  }
  if (JxlDecoderSubscribeEvents(Dec, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetParallelRunner(Dec, JxlResizableParallelRunner, Runner) != JXL_DEC_SUCCESS ||
      JxlDecoderSetUnpremultiplyAlpha(Dec, JXL_TRUE) != JXL_DEC_SUCCESS) {
    why = noMemory();
    return false;
  }
  const JxlDecoderStatus s = next();
  if (s != JXL_DEC_BASIC_INFO) {
    why = errorProblem(true);
    return false;
  }
  JxlBasicInfo info;
  if (JxlDecoderGetBasicInfo(Dec, &info) != JXL_DEC_SUCCESS) {
    why = errorProblem(true);
    return false;
  }
  // Shown sides: libjxl turns the picture as it decodes.
  std::uint32_t w = info.xsize, h = info.ysize;
  if (info.orientation >= JXL_ORIENT_TRANSPOSE) std::swap(w, h);
  if (w == 0 || h == 0) {
    why = makeProblem(fault_t::badSize_e, "the file is a JPEG XL of " + std::to_string(w) + " x " +
                                              std::to_string(h) + " pixels");
    return false;
  }
  const bool grey = info.num_color_channels == 1;
  const bool alpha = info.alpha_bits > 0;
  Samples = (grey ? 1u : 3u) + (alpha ? 1u : 0u);
  Wide = info.bits_per_sample > 8;
  Header.width = w;
  Header.height = h;
  Header.formatName = "JPEG XL";
  if (grey && !alpha) {
    Header.format = pixfmt_t::index8_e;
    Header.palette = greyPalette();
    OutPixel = 1;
  } else {
    Header.format = pixfmt_t::bgr24_e;
    OutPixel = 3;
  }
  static constexpr channels_t bySamples[] = {channels_t::grey_e, channels_t::greyAlpha_e,
                                             channels_t::rgb_e, channels_t::rgba_e};
  Convert =
      converter_t(sampleForm_t(bySamples[Samples - 1],
                               Wide ? storage_t::host16_e : storage_t::byte_e, Wide ? 65535 : 255),
                  Header.format);
  // libjxl may run on as many threads as it suggests, or as the process has cores.
  const std::uint64_t suggested =
      std::max<std::uint64_t>(JxlResizableParallelRunnerSuggestThreads(info.xsize, info.ysize), 1);
  const std::uint64_t threads = std::min<std::uint64_t>(suggested, std::uint64_t{1} + pool::cpus());
  Header.workBytes = workBytes(info, OutPixel, Samples, threads, Src->size());
  if (Header.workBytes > Limits.decoderWorkBytes) {
    why = makeProblem(fault_t::tooLarge_e, "the file is a JPEG XL of " + std::to_string(w) + " x " +
                                               std::to_string(h) + " pixels, too large to decode");
    return false;
  }
  // libjxl's threads work while ours waits: its core and those idle in the pool.
  Cores = pool::claim(static_cast<unsigned>(threads - 1));
  JxlResizableParallelRunnerSetThreads(Runner, std::size_t{1} + Cores.count());
  return true;
}

void jxlDecoder_t::takePixels(void* self, std::size_t x, std::size_t y, std::size_t n,
                              const void* pixels) {
  auto& d = *static_cast<jxlDecoder_t*>(self);
  if (y >= d.Header.height || x >= d.Header.width) return;
  n = std::min<std::size_t>(n, d.Header.width - x);
  d.Convert(static_cast<const std::uint8_t*>(pixels),
            &d.Pixels[(y * d.Header.width + x) * d.OutPixel], n);
}

bool jxlDecoder_t::readRows(rowSink_t& sink) {
  const std::size_t rowBytes = std::size_t{Header.width} * OutPixel;
  bool complete = false;
  if (!sink.begin(Header)) return false;
  Sink = &sink;
  try {
    for (;;) {
      const JxlDecoderStatus s = next();
      if (s == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
        // Made once the frame's header has been read, not for a file cut off before it.
        Pixels.assign(rowBytes * Header.height, 0);
        const JxlPixelFormat f = {Samples, Wide ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                                  JXL_NATIVE_ENDIAN, 0};
        if (JxlDecoderSetImageOutCallback(Dec, &f, takePixels, this) != JXL_DEC_SUCCESS)
          return fail(errorProblem(false));
        continue;
      }
      if (s == JXL_DEC_FULL_IMAGE) {
        complete = true;
        break;
      }
      if (s == JXL_DEC_SUCCESS)
        return fail(
            makeProblem(fault_t::damaged_e, "the file is a JPEG XL without a picture in it"));
      if (Cut) break;
      if (Stopped) return false;
      return fail(errorProblem(false));
    }
    if (complete) {
      return sink.block(0, Header.height, Pixels.data(), rowBytes, false);
    }
    // Which rows a cut-off file completed is not told: it lacks them all.
    Pixels = {};
    if (!lacks(0, rowBytes)) return true;
    const std::vector<std::uint8_t> black(rowBytes, 0);
    return sink.block(0, Header.height, black.data(), 0, false);
  } catch (const std::bad_alloc&) {
    return fail(noMemory());
  }
}

}  // namespace

std::unique_ptr<decoder_t> openJxl(std::unique_ptr<source_t> src, const limits_t& limits,
                                   problem_t& why) {
  return startDecoder<jxlDecoder_t>(std::move(src), limits, why, "JPEG XL");
}

}  // namespace decode
