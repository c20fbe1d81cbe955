// The bitmap writer: the one place a bitmap's header is made.
#include <algorithm>
#include <cstring>

#include "encode.h"

namespace encode {

namespace {

// Turns rows handed bottom first into a bitmap: start checks the layout and writes the header and
// palette, put adds a row padded with zeros, finish fills up the end of the file. start has to run
// first, as it works out the sizes the other two go by. The header, the file length and the writer
// share one rule for the padded row, so their sizes agree.
void put32(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Rounds the row's bits up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) /
// 32 = 4 words, so 16 bytes for 15 of pixels.
std::uint64_t stride(std::uint32_t width, unsigned bits) {
  return (std::uint64_t{width} * bits + 31) / 32 * 4;
}

class bmpWriter_t final : public writer_t {
 public:
  using writer_t::writer_t;
  bool bottomFirst() const override { return true; }

 protected:
  bool start(const layout_t& l) override {
    const pixfmt_t f = l.format;
    if (f != pixfmt_t::index1_e && f != pixfmt_t::index4_e && f != pixfmt_t::index8_e &&
        f != pixfmt_t::bgr24_e) {
      refuse(fault_t::writeFailed_e, "a bitmap holds rows of 1, 4, 8 or 24 bits per pixel");
      return false;
    }
    Bits = bitsPerPixel(f);
    const std::uint64_t entries = l.palette.size();
    // 1, 4 and 8 bits index 2, 16 and 256 entries; 24-bit rows may still carry up to 256.
    if (entries > (f == pixfmt_t::bgr24_e ? 256u : 1u << Bits)) {
      refuse(fault_t::writeFailed_e, "the palette has more entries than the depth can index");
      return false;
    }
    Stride = stride(l.width, Bits);
    Total = bmpFileBytes(l.width, l.height, Bits, entries);
    // The length once all rows are put, worked out ahead: put does not count, so finish relies on
    // every row having come.
    Written = 54 + 4 * entries + Stride * l.height;
    const auto h = bmpHeader(l.width, l.height, Bits, entries);
    if (!write(h.data(), h.size())) return false;
    for (const palEntry_t& e : l.palette) {
      const std::uint8_t b[4] = {e.blu, e.grn, e.red, e.zero};
      if (!write(b, 4)) return false;
    }
    return true;
  }
  bool put(const std::uint8_t* row) override {
    const auto n = static_cast<std::size_t>(std::min(layout().rowBytes, Stride));
    static constexpr std::uint8_t zeros[4] = {};
    if (n != 0 && !write(row, n)) return false;
    for (std::size_t rest = static_cast<std::size_t>(Stride) - n; rest > 0;) {
      const std::size_t k = std::min<std::size_t>(rest, sizeof zeros);
      if (!write(zeros, k)) return false;
      rest -= k;
    }
    return true;
  }
  bool finish() override {
    static constexpr std::uint8_t zeros[4] = {};
    // The parts sum to 54 plus multiples of 4, so 2 bytes are left: one 24-bit pixel gives 54 + 4
    // = 58, filled to 60.
    return write(zeros, static_cast<std::size_t>(Total - Written));
  }

 private:
  unsigned Bits = 24;
  std::uint64_t Stride = 0, Total = 0, Written = 0;
};

}  // namespace

std::array<std::uint8_t, 54> bmpHeader(std::uint32_t width, std::uint32_t height, unsigned bits,
                                       std::uint64_t entries) {
  std::array<std::uint8_t, 54> h = bmpTemplate;
  const std::uint64_t offset = 54 + 4 * entries;
  const std::uint64_t image = height * stride(width, bits);
  // Beyond 4 GiB the size fields cannot hold the sizes: they are 0, and readers go by width
  // and height.
  const std::uint64_t total = (offset + image + 3) & ~std::uint64_t{3};
  put32(&h[2], total <= 0xFFFFFFFFu ? total : 0);
  put32(&h[10], offset);
  put32(&h[18], width);
  put32(&h[22], height);
  h[28] = static_cast<std::uint8_t>(bits);
  put32(&h[34], total <= 0xFFFFFFFFu ? image : 0);
  return h;
}

std::uint64_t bmpFileBytes(std::uint32_t width, std::uint32_t height, unsigned bits,
                           std::uint64_t entries) {
  // Has to stay the same sum as total in bmpHeader, or the header would state another length than
  // finish fills to.
  return (54 + 4 * entries + height * stride(width, bits) + 3) & ~std::uint64_t{3};
}

std::unique_ptr<writer_t> bmpWriter(std::unique_ptr<target_t> target) {
  return std::make_unique<bmpWriter_t>(std::move(target));
}

}  // namespace encode
