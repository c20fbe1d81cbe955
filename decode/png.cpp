#include "decode/formats.h"

namespace decode {

std::unique_ptr<decoder_t> openPng(std::unique_ptr<source_t>, problem_t& why) {
  why = makeProblem(fault_t::otherFormat_e, "the file is a PNG picture, which is not read yet");
  return nullptr;
}

}  // namespace decode
