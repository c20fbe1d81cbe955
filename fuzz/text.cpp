// Arbitrary text at arbitrary positions, colours and masks drawn into whatever the bytes open
// as. Strokes are taken from the end of the input, the picture from what is left at its front,
// so a bitmap seed still opens.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bmpwin/bmptext.h"
#include "bmpwin/bmpw.h"
#include "fuzz_file.h"

namespace {

// Takes values off the end of the input; what is left is the picture.
struct tail_t {
  const std::uint8_t* data;
  std::size_t size;

  template <class T>
  T take() {
    unsigned char b[sizeof(T)] = {};
    const std::size_t n = std::min(size, sizeof(T));
    if (n) std::memcpy(b, data + size - n, n);
    size -= n;
    T v;
    std::memcpy(&v, b, sizeof(T));
    return v;
  }
  std::size_t upTo(std::size_t most) { return take<std::uint8_t>() % (most + 1); }
};

struct stroke_t {
  int x, y, c, m;
  std::string text;
};

void draw(const bmp_t& pict, const std::vector<stroke_t>& strokes) {
  ostreamBMP_t out(pict);
  for (const stroke_t& s : strokes)
    out << x_print(s.x) << y_print(s.y) << c_print(s.c) << omanip_t<int>{printM, s.m} << s.text;
  if (!out.good()) fuzz::fail("drawing failed the stream");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tail_t in{data, size};
  std::vector<stroke_t> strokes(in.upTo(4));
  for (stroke_t& s : strokes) {
    s.x = in.take<int>();
    s.y = in.take<int>();
    s.c = in.take<int>();
    s.m = in.take<int>();
    s.text.resize(in.upTo(24));
    for (char& ch : s.text) ch = in.take<char>();
  }

  const std::string path = fuzz::scratch("text.bmp");
  fuzz::writeFile(path, data, in.size);
  {
    bmp_t pict(path, bmp_t::in_e, 8, {}, fuzz::limits);
    // Folding every byte of a large picture (up to 64 MB of rows a short file lacks) would
    // take most of the time; such a picture is only drawn into.
    if (std::uint64_t{pict.rows} * pict.clms > (std::uint64_t{4} << 20)) {
      draw(pict, strokes);
    } else {
      const std::uint64_t beyond = fuzz::digestBeyondWidth(pict);
      draw(pict, strokes);
      const std::uint64_t once = fuzz::digest(pict);
      draw(pict, strokes);
      if (fuzz::digest(pict) != once) fuzz::fail("drawing the same strokes again changed pixels");
      if (fuzz::digestBeyondWidth(pict) != beyond) fuzz::fail("drawing went past the width");
    }
  }
  fuzz::checkNoRows();
  fuzz::removeFile(path);
  return 0;
}
