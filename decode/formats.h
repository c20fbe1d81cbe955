// Each format's decoder, behind the same entry point, as its row of the table of formats
// (formats(), decode.cpp) opens it: the source is positioned at 0 and its first bytes have
// matched the row's signature. Null with why when the header is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "decode/decode.h"
#include "decode/source.h"
#include "fault/quote.h"

namespace decode {

std::unique_ptr<decoder_t> openBmp(std::unique_ptr<source_t> src, const limits_t& limits,
                                   problem_t& why);
std::unique_ptr<decoder_t> openPng(std::unique_ptr<source_t> src, const limits_t& limits,
                                   problem_t& why);
std::unique_ptr<decoder_t> openJpeg(std::unique_ptr<source_t> src, const limits_t& limits,
                                    problem_t& why);
std::unique_ptr<decoder_t> openTiff(std::unique_ptr<source_t> src, const limits_t& limits,
                                    problem_t& why);
std::unique_ptr<decoder_t> openWebp(std::unique_ptr<source_t> src, const limits_t& limits,
                                    problem_t& why);
std::unique_ptr<decoder_t> openGif(std::unique_ptr<source_t> src, const limits_t& limits,
                                   problem_t& why);
std::unique_ptr<decoder_t> openPnm(std::unique_ptr<source_t> src, const limits_t& limits,
                                   problem_t& why);
std::unique_ptr<decoder_t> openJxl(std::unique_ptr<source_t> src, const limits_t& limits,
                                   problem_t& why);
std::unique_ptr<decoder_t> openHeif(std::unique_ptr<source_t> src, const limits_t& limits,
                                    problem_t& why);
std::unique_ptr<decoder_t> openJp2(std::unique_ptr<source_t> src, const limits_t& limits,
                                   problem_t& why);

// The libraries whose asserts and checks may end the process instead of returning an error.
// Their pictures are decoded in a helper process (remote.cpp), so that such an end is that
// picture's error; only the helper (and tests of the decoders themselves) links them, and
// says so by setInProcess().
enum class library_t : std::uint8_t { heif_e, jxl_e, jp2_e };
using opener_t = std::unique_ptr<decoder_t> (*)(std::unique_ptr<source_t>, const limits_t&,
                                                problem_t&);
struct inProcess_t {
  opener_t heif, jxl, jp2;
};
// From then on openSource() opens those formats in this process with these openers.
void setInProcess(const inProcess_t* openers);
// A decoder of src in the helper process (remote.cpp).
std::unique_ptr<decoder_t> openRemote(library_t library, std::unique_ptr<source_t> src,
                                      const limits_t& limits, problem_t& why);
// Finds the format of src by its first bytes and opens it: what open() and openMemory() do.
std::unique_ptr<decoder_t> openSource(std::unique_ptr<source_t> src, const limits_t& limits,
                                      problem_t& why);

// The kind of camera raw file ("CR2", "NEF", "DNG"...) that the first n bytes h of src start, or
// null; a TIFF's directories are looked at to tell. Leaves src at 0.
const char* cameraRaw(source_t& src, const std::uint8_t* h, std::size_t n);

// From how many pixels a single-scan JPEG is decoded on several threads (for the benchmark
// that measures where that pays, and the tests; 0 always, UINT64_MAX never). Returns the
// value it replaces.
std::uint64_t jpegBandsFrom(std::uint64_t pixels);

// Most bytes of 32-bit samples a JPEG 2000 of one tile is decoded into at once, by areas of
// whole rows (for the tests, to make several areas of a small picture). Returns the value it
// replaces.
std::uint64_t jp2AreaBytes(std::uint64_t bytes);

// A problem of kind f with words text. Words taken from the file or from a format library
// (which may echo the file's bytes) go in through shellQuoted (fault/quote.h).
problem_t makeProblem(fault_t f, std::string text);
// The same words from every decoder: a file that holds `have` of its `all` rows (truncated_e);
// a sink that said stop, and rows() called a second time (cancelled_e).
problem_t incompleteProblem(std::uint32_t have, std::uint32_t all);
problem_t stoppedProblem();
problem_t readTwiceProblem();

// A decoder of a file's bytes: what every format's decoder holds.
class fileDecoder_t : public decoder_t {
 public:
  fileDecoder_t(const fileDecoder_t&) = delete;
  fileDecoder_t& operator=(const fileDecoder_t&) = delete;

 protected:
  fileDecoder_t(std::unique_ptr<source_t> src, const limits_t& limits)
      : decoder_t(limits), Src(std::move(src)) {}
  // A failing read: the source's problem.
  bool readFailed() { return fail(Src->problem()); }

  std::unique_ptr<source_t> Src;
};

// Makes a decoder of type T over src and has it read its header (T::start); memory that runs
// out on the way is noMemory_e, in words that name the format.
template <class T>
std::unique_ptr<decoder_t> startDecoder(std::unique_ptr<source_t> src, const limits_t& limits,
                                        problem_t& why, const char* format) {
  why = {};
  try {
    auto dec = std::make_unique<T>(std::move(src), limits);
    if (!dec->start(why)) return nullptr;
    return dec;
  } catch (const std::bad_alloc&) {
    why = makeProblem(fault_t::noMemory_e,
                      std::string("there is not enough memory to read the ") + format);
    return nullptr;
  }
}

}  // namespace decode
