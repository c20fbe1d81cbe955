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
#include "decode/compose.h"
#include "decode/decode.h"

// Our figures and the measures asked for from one picture.
struct fieldReading_t {
  balance_t m;
  fieldMeasures_t field;
};

// Our figures and the measures asked for, as one sink for rows read beside other sinks (none
// asked: our figures alone, on `threads` threads); result() answers as measurePicture does once
// the reading ended, whole or not (the decoder's problem then says why).
class measuringSink_t {
 public:
  measuringSink_t(measureSet_t asked, unsigned threads = 0,
                  const std::atomic<bool>* stop = nullptr);
  measuringSink_t(const measuringSink_t&) = delete;
  measuringSink_t& operator=(const measuringSink_t&) = delete;
  decode::rowSink_t& sink() noexcept;
  fieldReading_t result(bool whole, const decode::problem_t& why) const;
  // Bytes held beside the decoder's for a picture of this header.
  static std::uint64_t need(const decode::header_t& h, measureSet_t asked) {
    return fieldSink_t::need(h, asked);
  }

 private:
  measureSet_t Asked;
  balanceSink_t Ours;
  std::optional<fieldSink_t> Theirs;
  std::optional<decode::teeSink_t> Both;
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
