#include "decode/array.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <vector>

#include "decode/formats.h"
#include "pool/pool.h"

namespace decode {

namespace {

// Rows of a block handed at once: about this many bytes, so that a converted block is still in
// the core's cache when it is summed.
constexpr std::uint64_t blockBytes = std::uint64_t{256} << 10;
// Below this many bytes per lane a thread costs more than it saves.
constexpr std::uint64_t bytesPerLane = std::uint64_t{1} << 20;

const std::array<std::uint8_t, 65536>& scaleTable() {
  static const std::array<std::uint8_t, 65536> table = [] {
    std::array<std::uint8_t, 65536> t{};
    for (std::uint32_t v = 0; v < t.size(); ++v) t[v] = scale16(v);
    return t;
  }();
  return table;
}

// One sample as 8 bits.
template <unsigned Bytes, bool Swapped>
std::uint8_t sample(const std::uint8_t* p, const std::array<std::uint8_t, 65536>& scale) {
  if constexpr (Bytes == 1) {
    return *p;
  } else {
    std::uint16_t v;
    std::memcpy(&v, p, 2);  // 16-bit arrays need not be aligned
    if constexpr (Swapped) v = static_cast<std::uint16_t>(v << 8 | v >> 8);
    return scale[v];
  }
}

// Row y of the array as the rows are handed: grey bytes, or blue, green, red.
template <unsigned Bytes, bool Swapped, unsigned Channels>
void convertRow(const arrayLayout_t& a, std::uint32_t y, std::uint8_t* out) {
  const auto& scale = scaleTable();
  const std::uint8_t* p = a.data + std::ptrdiff_t{y} * a.rowStride;
  const std::ptrdiff_t s = a.sampleStride;
  for (std::uint32_t j = 0; j < a.clms; ++j, p += a.pixelStride) {
    if constexpr (Channels == 1) {
      out[j] = sample<Bytes, Swapped>(p, scale);
    } else {
      std::uint8_t r = sample<Bytes, Swapped>(p, scale);
      std::uint8_t g = sample<Bytes, Swapped>(p + s, scale);
      std::uint8_t b = sample<Bytes, Swapped>(p + 2 * s, scale);
      if constexpr (Channels == 4) {
        const unsigned alpha = sample<Bytes, Swapped>(p + 3 * s, scale);
        r = overWhite(r, alpha);
        g = overWhite(g, alpha);
        b = overWhite(b, alpha);
      }
      out[3 * std::size_t{j}] = b;
      out[3 * std::size_t{j} + 1] = g;
      out[3 * std::size_t{j} + 2] = r;
    }
  }
}

using convert_t = void (*)(const arrayLayout_t&, std::uint32_t, std::uint8_t*);

template <unsigned Bytes, bool Swapped>
convert_t converterFor(unsigned channels) {
  switch (channels) {
    case 1:
      return convertRow<Bytes, Swapped, 1>;
    case 3:
      return convertRow<Bytes, Swapped, 3>;
    case 4:
      return convertRow<Bytes, Swapped, 4>;
    default:
      return nullptr;
  }
}

convert_t converterFor(const arrayLayout_t& a) {
  if (a.sampleBytes == 1) return converterFor<1, false>(a.channels);
  if (a.sampleBytes != 2) return nullptr;
  return a.swapped ? converterFor<2, true>(a.channels) : converterFor<2, false>(a.channels);
}

class arrayDecoder_t final : public decoder_t {
 public:
  // An array already in memory: nothing is read, so the standard limits hold.
  arrayDecoder_t(const arrayLayout_t& a, bool sumsOnly) : decoder_t(limits_t{}), A(a) {
    Header.width = a.clms;
    Header.height = a.rows;
    Header.formatName = "array";
    if (a.channels == 1) {
      Header.format = pixfmt_t::index8_e;
      Header.palette.resize(256);
      for (unsigned v = 0; v < 256; ++v) {
        const auto g = static_cast<std::uint8_t>(v);
        Header.palette[v] = {g, g, g, 0};
      }
    }
    const bool bytes = a.sampleBytes == 1 && a.sampleStride == 1;
    InPlace = (a.channels == 1 && a.sampleBytes == 1 && a.pixelStride == 1) ||
              (sumsOnly && a.channels == 3 && bytes && a.pixelStride == 3);
    Convert = converterFor(a);
  }

 private:
  bool readRows(rowSink_t& sink) override;
  // Hands rows [y0, y0 + n) to lane, from the array itself or converted into buf.
  bool hand(rowSink_t& sink, unsigned lane, std::uint32_t y0, std::uint32_t n,
            std::vector<std::uint8_t>& buf) const;

  arrayLayout_t A;
  bool InPlace = false;
  convert_t Convert = nullptr;
};

bool arrayDecoder_t::hand(rowSink_t& sink, unsigned lane, std::uint32_t y0, std::uint32_t n,
                          std::vector<std::uint8_t>& buf) const {
  if (InPlace) {
    if (A.rowStride >= 0)
      return sink.blockOn(lane, y0, n, A.data + std::ptrdiff_t{y0} * A.rowStride,
                          static_cast<std::size_t>(A.rowStride), false);
    // Rows lie last first: the block starts at its last row's address and goes upward.
    const std::uint32_t last = y0 + n - 1;
    return sink.blockOn(lane, last, n, A.data + std::ptrdiff_t{last} * A.rowStride,
                        static_cast<std::size_t>(-A.rowStride), true);
  }
  const std::size_t rowBytes = packedRowBytes(A.clms, Header.format);
  for (std::uint32_t k = 0; k < n; ++k) Convert(A, y0 + k, buf.data() + k * rowBytes);
  return sink.blockOn(lane, y0, n, buf.data(), rowBytes, false);
}

bool arrayDecoder_t::readRows(rowSink_t& sink) {
  if (Convert == nullptr) {
    Problem =
        makeProblem(fault_t::unsupported_e, "the array's pixels are of a kind that is not read");
    return false;
  }
  if (!sink.begin(Header)) {
    Problem = stoppedProblem();
    return false;
  }
  if (A.rows == 0 || A.clms == 0) {
    // No pixels: the rows are handed, empty, so that the sink sees each of them.
    for (std::uint32_t y = 0; y < A.rows; ++y)
      if (!sink.row(y, A.data)) {
        Problem = stoppedProblem();
        return false;
      }
    return true;
  }
  const std::uint64_t rowBytes = packedRowBytes(A.clms, Header.format);
  const auto per =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>(blockBytes / rowBytes, 1, A.rows));
  const std::uint64_t total = rowBytes * A.rows;
  const auto lanes = static_cast<unsigned>(std::clamp<std::uint64_t>(
      total / bytesPerLane, 1, std::max(1u, std::min(sink.lanes(), 64u))));

  std::atomic<std::uint32_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> noMemory{false};
  const auto lane = [&](unsigned l) noexcept {
    try {
      std::vector<std::uint8_t> buf(InPlace ? 0 : static_cast<std::size_t>(per * rowBytes));
      while (!failed.load(std::memory_order_relaxed)) {
        const std::uint32_t y0 = next.fetch_add(per, std::memory_order_relaxed);
        if (y0 >= A.rows) return;
        if (!hand(sink, l, y0, std::min(per, A.rows - y0), buf)) failed = true;
      }
    } catch (const std::exception&) {
      noMemory = true;
      failed = true;
    }
  };
  // Lanes beside this one on idle cores; fewer: the others take their blocks.
  pool::crew_t threads;
  threads.beside(lanes - 1, lane);
  lane(0);
  threads.join();
  if (noMemory) {
    Problem = makeProblem(fault_t::noMemory_e, "there is not enough memory to read the array");
    return false;
  }
  if (failed) {
    Problem = stoppedProblem();
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<decoder_t> arrayDecoder(const arrayLayout_t& a, bool sumsOnly) {
  return std::make_unique<arrayDecoder_t>(a, sumsOnly);
}

}  // namespace decode
