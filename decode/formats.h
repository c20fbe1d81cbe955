// Each format's decoder, behind the same entry point: the source is positioned at 0 and its
// first bytes have matched the format's signature. Null with why when the header is refused.
#pragma once

#include <cstdint>
#include <memory>

#include "decode/decode.h"
#include "decode/source.h"

namespace decode {

std::unique_ptr<decoder_t> openBmp(std::unique_ptr<source_t> src, problem_t& why);
std::unique_ptr<decoder_t> openPng(std::unique_ptr<source_t> src, problem_t& why);
std::unique_ptr<decoder_t> openJpeg(std::unique_ptr<source_t> src, problem_t& why);
std::unique_ptr<decoder_t> openTiff(std::unique_ptr<source_t> src, problem_t& why);
std::unique_ptr<decoder_t> openWebp(std::unique_ptr<source_t> src, problem_t& why);
std::unique_ptr<decoder_t> openGif(std::unique_ptr<source_t> src, problem_t& why);

// From how many pixels a single-scan JPEG is decoded on several threads (for the benchmark
// that measures where that pays, and the tests; 0 always, UINT64_MAX never). Returns the
// value it replaces.
std::uint64_t jpegBandsFrom(std::uint64_t pixels);

// A problem of kind f with words text.
problem_t makeProblem(fault_t f, std::string text);

}  // namespace decode
