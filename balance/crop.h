// A rectangle of a picture measured as if the picture were cut to it: a decoder over another
// that hands on only the rectangle's rows and columns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "decode/decode.h"

// X,Y,W,H as given: each in pixels, or a percentage (X and W of the width, Y and H of the
// height, rounded down).
struct cropAsked_t {
  struct side_t {
    std::uint32_t value = 0;
    bool percent = false;
  };
  side_t x, y, w, h;
};

struct cropRect_t {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
};

// "X,Y,W,H", each digits with an optional '%' (at most 100); W and H not 0. Empty when
// malformed.
std::optional<cropAsked_t> parseCrop(const std::string& text);

// The rectangle on a picture of width x height; empty, with why in words, when it is empty or
// does not lie within the picture.
std::optional<cropRect_t> placeCrop(const cropAsked_t& asked, std::uint32_t width,
                                    std::uint32_t height, std::string& why);

// Reads the rectangle of the picture `inner` reads, as a picture of its own.
class cropDecoder_t final : public decode::decoder_t {
 public:
  cropDecoder_t(std::unique_ptr<decode::decoder_t> inner, const cropRect_t& rect);

 private:
  bool readRows(decode::rowSink_t& sink) override;
  std::unique_ptr<decode::decoder_t> Inner;
  cropRect_t Rect;
};
