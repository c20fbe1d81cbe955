// One picture measured whole: our figures and the field's measures asked for, from one
// reading of its rows, whether they come from a file, from a decoder or from memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "balance/accumulate.h"
#include "balance/crop.h"
#include "balance/fieldmeasures.h"
#include "decode/decode.h"

// Our figures and the measures asked for from one picture.
struct fieldReading_t {
  balance_t m;
  fieldMeasures_t field;
};

// Measures the picture a decoder reads once, into our figures and the measures asked for
// (none asked: our figures alone, on `threads` threads). A decoder's fault is the answer's.
fieldReading_t measurePicture(decode::decoder_t& decoder, measureSet_t asked, unsigned threads = 0,
                              const std::atomic<bool>* stop = nullptr);

// The same for a picture file, or for rows in memory (height rows of width red, green, blue
// bytes, row k at rgb + k * stride), each cut to `crop` where one is given. A crop that does
// not fit the picture is its fault, of kind badSize_e. A file is read within limits.
fieldReading_t measurePictureFile(const std::string& path, const decode::limits_t& limits,
                                  measureSet_t asked, const std::optional<cropAsked_t>& crop = {},
                                  unsigned threads = 0);
fieldReading_t measurePictureRgb(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                                 std::size_t stride, measureSet_t asked,
                                 const std::optional<cropAsked_t>& crop = {}, unsigned threads = 0);
