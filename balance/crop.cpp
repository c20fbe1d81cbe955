#include "balance/crop.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Digits, then optionally '%'; at most 100 percent, at most 2^32 - 1 pixels.
bool parseSide(const std::string& s, cropAsked_t::side_t& side) {
  std::size_t n = s.size();
  side.percent = n > 0 && s[n - 1] == '%';
  if (side.percent) --n;
  if (n == 0 || n > 10) return false;
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(s[k] - '0');
  }
  if (v > (side.percent ? 100u : 0xFFFFFFFFu)) return false;
  side.value = static_cast<std::uint32_t>(v);
  return true;
}

std::uint64_t along(const cropAsked_t::side_t& s, std::uint32_t extent) {
  return s.percent ? std::uint64_t{s.value} * extent / 100 : s.value;
}

// Hands on the rectangle of each row within it, renumbered from its top.
class cropSink_t final : public decode::rowSink_t {
 public:
  cropSink_t(decode::rowSink_t& inner, const cropRect_t& rect) : Inner(inner), Rect(rect) {}

  bool begin(const decode::header_t& h) override {
    decode::header_t cut = h;
    cut.width = Rect.w;
    cut.height = Rect.h;
    Bits = decode::bitsPerPixel(h.format);
    if ((std::uint64_t{Rect.x} * Bits) % 8 != 0)
      Packed.assign(static_cast<std::size_t>(decode::packedRowBytes(Rect.w, h.format)), 0);
    return Inner.begin(cut);
  }
  bool row(std::uint32_t y, const std::uint8_t* pixels) override {
    if (y < Rect.y || y - Rect.y >= Rect.h) return true;
    const std::uint64_t bit = std::uint64_t{Rect.x} * Bits;
    if (Packed.empty()) return Inner.row(y - Rect.y, pixels + bit / 8);
    // Indexes of fewer than 8 bits that do not start on a byte: shifted into place.
    std::memset(Packed.data(), 0, Packed.size());
    const unsigned mask = (1u << Bits) - 1;
    for (std::uint64_t j = 0; j < Rect.w; ++j) {
      const std::uint64_t from = bit + j * Bits, to = j * Bits;
      const unsigned v = (pixels[from / 8] >> (8 - Bits - from % 8)) & mask;
      Packed[to / 8] = static_cast<std::uint8_t>(Packed[to / 8] | (v << (8 - Bits - to % 8)));
    }
    return Inner.row(y - Rect.y, Packed.data());
  }
  // Pieces where the sink takes them, cut to the rectangle's columns.
  bool takesPieces() const override { return Inner.takesPieces(); }
  bool piece(std::uint32_t y, std::uint32_t x, std::uint32_t n, const std::uint8_t* bgr,
             bool repeated) override {
    if (y < Rect.y || y - Rect.y >= Rect.h) return true;
    const std::uint64_t from = std::max<std::uint64_t>(x, Rect.x);
    const std::uint64_t to =
        std::min<std::uint64_t>(std::uint64_t{x} + n, std::uint64_t{Rect.x} + Rect.w);
    if (from >= to) return true;
    return Inner.piece(y - Rect.y, static_cast<std::uint32_t>(from - Rect.x),
                       static_cast<std::uint32_t>(to - from),
                       repeated ? bgr : bgr + std::size_t{3} * (from - x), repeated);
  }
  bool wantsMissingRows(std::uint32_t rowsInFile) override {
    return Inner.wantsMissingRows(rowsInFile);
  }
  bool reading(std::uint64_t done, std::uint64_t total) override {
    return Inner.reading(done, total);
  }

 private:
  decode::rowSink_t& Inner;
  cropRect_t Rect;
  unsigned Bits = 24;
  std::vector<std::uint8_t> Packed;
};

}  // namespace

std::optional<cropAsked_t> parseCrop(const std::string& text) {
  cropAsked_t asked;
  cropAsked_t::side_t* sides[] = {&asked.x, &asked.y, &asked.w, &asked.h};
  std::size_t start = 0;
  for (int k = 0; k < 4; ++k) {
    const std::size_t comma = text.find(',', start);
    if ((comma == std::string::npos) != (k == 3)) return std::nullopt;
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (!parseSide(text.substr(start, end - start), *sides[k])) return std::nullopt;
    start = end + 1;
  }
  if (asked.w.value == 0 || asked.h.value == 0) return std::nullopt;
  return asked;
}

std::optional<cropRect_t> placeCrop(const cropAsked_t& asked, std::uint32_t width,
                                    std::uint32_t height, std::string& why) {
  const std::uint64_t x = along(asked.x, width), y = along(asked.y, height);
  const std::uint64_t w = along(asked.w, width), h = along(asked.h, height);
  const std::string rect = "of " + std::to_string(w) + " x " + std::to_string(h) +
                           " pixels from column " + std::to_string(x) + " row " + std::to_string(y);
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  if (w == 0 || h == 0) {
    why = "the rectangle " + rect + " is empty on the picture of " + size + " pixels";
    return std::nullopt;
  }
  if (x + w > width || y + h > height) {
    why = "the rectangle " + rect + " does not lie within the picture of " + size + " pixels";
    return std::nullopt;
  }
  return cropRect_t{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                    static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

cropDecoder_t::cropDecoder_t(std::unique_ptr<decode::decoder_t> inner, const cropRect_t& rect)
    : decoder_t(inner->limits()), Inner(std::move(inner)), Rect(rect) {
  Header = Inner->header();
  Header.width = rect.w;
  Header.height = rect.h;
}

bool cropDecoder_t::readRows(decode::rowSink_t& sink) {
  cropSink_t cut(sink, Rect);
  const bool whole = Inner->rows(cut);
  Problem = Inner->problem();
  const std::uint32_t inFile = Inner->rowsInFile();
  RowsInFile = inFile <= Rect.y ? 0 : std::min(inFile - Rect.y, Rect.h);
  return whole;
}
