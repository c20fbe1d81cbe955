// A rectangle of a picture measured as if the picture were cut to it, as asked and as placed
// on a picture; decode::cropDecoder_t then reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "decode/compose.h"

// X,Y,W,H as given: each in pixels, or a percentage (X and W of the width, Y and H of the
// height, rounded down).
struct cropAsked_t {
  struct side_t {
    std::uint32_t value = 0;
    bool percent = false;
  };
  side_t x, y, w, h;
};

using cropRect_t = decode::cropRect_t;

// "X,Y,W,H", each digits with an optional '%' (at most 100); W and H not 0. Empty when
// malformed.
std::optional<cropAsked_t> parseCrop(const std::string& text);

// The rectangle on a picture of width x height; empty, with why in words, when it is empty or
// does not lie within the picture.
std::optional<cropRect_t> placeCrop(const cropAsked_t& asked, std::uint32_t width,
                                    std::uint32_t height, std::string& why);
