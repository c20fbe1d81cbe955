/*
 * Turns a crop request written as x,y,w,h, each in pixels or percent, into a pixel rectangle on a
 * picture. The text is parsed without knowing the picture; percentages are resolved later against
 * its real width and height. A rectangle that is handed back is not empty and lies within the
 * picture.
 */
#include "balance/crop.h"

namespace {

// Digits, then optionally '%'; at most 100 percent, at most 2^32 - 1 pixels.
bool parseSide(const std::string& s, cropAsked_t::side_t& side) {
  std::size_t n = s.size();
  side.percent = n > 0 && s[n - 1] == '%';
  if (side.percent) --n;
  // Ten digits reach at most 9,999,999,999, so v cannot overflow and the range test below decides.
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
  // Widened before multiplying, then rounded down: 33% of 10 pixels gives 330 / 100 = 3.
  return s.percent ? std::uint64_t{s.value} * extent / 100 : s.value;
}

}  // namespace

std::optional<cropAsked_t> parseCrop(const std::string& text) {
  cropAsked_t asked;
  cropAsked_t::side_t* sides[] = {&asked.x, &asked.y, &asked.w, &asked.h};
  std::size_t start = 0;
  for (int k = 0; k < 4; ++k) {
    const std::size_t comma = text.find(',', start);
    // A comma must follow each of the first three sides and not the fourth: "1,2,3" fails at k =
    // 2, "1,2,3,4,5" at k = 3.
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
  // Parsing refuses a written zero, but a percentage can still round to nothing: 1% of 50 pixels
  // is 0.
  if (w == 0 || h == 0) {
    why = "the rectangle " + rect + " is empty on the picture of " + size + " pixels";
    return std::nullopt;
  }
  // The 64-bit sums cannot wrap. Touching the edge is allowed: x = 60 with w = 40 fits a width of
  // 100.
  if (x + w > width || y + h > height) {
    why = "the rectangle " + rect + " does not lie within the picture of " + size + " pixels";
    return std::nullopt;
  }
  return cropRect_t{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                    static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}
