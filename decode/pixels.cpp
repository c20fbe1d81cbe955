/*
 * Converts pixels in two directions: toBgr_t expands rows as handed to blue, green, red, and
 * converter_t turns a decoder's samples into rows as handed. The converter's constructor chooses
 * its functions and scaling tables once, so that the inner loops need not test the form for each
 * pixel. A call then works in chunks: Unpack brings samples of whatever storage to 8-bit channels
 * in a small buffer, and Compose turns those into grey levels or BGR. Samples that are already
 * tightly packed bytes of full value 255 skip the buffer.
 */
#include "decode/pixels.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace decode {

toBgr_t::toBgr_t(const header_t& h) : Format(h.format) {
  // The smaller of both sizes bounds the copy, so a longer palette is cut and a shorter one leaves
  // the remaining entries as they were.
  std::copy_n(h.palette.begin(), std::min<std::size_t>(h.palette.size(), Palette.size()),
              Palette.begin());
}

void toBgr_t::operator()(const std::uint8_t* src, std::uint8_t* bgr, std::uint32_t width) const {
  if (Format == pixfmt_t::bgr24_e) {
    std::memcpy(bgr, src, std::size_t{3} * width);
    return;
  }
  // From here on a pixel is an index of 8 bits or fewer, a whole number of them to the byte;
  // perByte would be 0 for anything wider.
  const unsigned bits = bitsPerPixel(Format);
  const unsigned mask = (1u << bits) - 1;
  const unsigned perByte = 8 / bits;
  // 64-bit offsets: 3 x j passes 32 bits in the widest rows.
  for (std::size_t j = 0; j < width; ++j) {
    // The leftmost pixel sits in the highest bits. With 4 bits, perByte is 2: j = 0 gives shift 8
    // - 4 = 4 and j = 1 gives shift 8 - 8 = 0. With 8 bits the shift stays 0.
    const unsigned shift = 8 - bits * static_cast<unsigned>(j % perByte + 1);
    const rgbq_t& c = Palette[(unsigned{src[j / perByte]} >> shift) & mask];
    bgr[3 * j] = c.blu;
    bgr[3 * j + 1] = c.grn;
    bgr[3 * j + 2] = c.red;
  }
}

}  // namespace decode

namespace decode {

std::vector<rgbq_t> greyPalette() {
  std::vector<rgbq_t> p(256);
  for (unsigned i = 0; i < 256; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    p[i] = {v, v, v, 0};
  }
  return p;
}

unsigned channelCount(channels_t c) {
  switch (c) {
    case channels_t::grey_e:
    case channels_t::index_e:
      return 1;
    case channels_t::greyAlpha_e:
      return 2;
    case channels_t::rgb_e:
    case channels_t::bgr_e:
      return 3;
    case channels_t::rgba_e:
    case channels_t::bgra_e:
    case channels_t::cmyk_e:
      return 4;
    case channels_t::cmykAlpha_e:
      return 5;
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new form is left out.
  return 0;
}

namespace {

template <bool Associated>
inline std::uint8_t over(unsigned c, unsigned a) {
  // Associated colour has already been multiplied by its alpha, so it needs the formula that does
  // not multiply again.
  if constexpr (Associated) return premultipliedOverWhite(c, a);
  return overWhite(c, a);
}

// Inks to a colour: ((255 - ink) x (255 - black) + 127) div 255.
inline unsigned fromInk(unsigned ink, unsigned black) {
  // Adding 127 before dividing rounds to the nearest value: ink 100 with black 50 gives (155 x 205
  // + 127) / 255 = 125. Full ink or full black gives 0, neither gives 255.
  return ((255u - ink) * (255u - black) + 127) / 255;
}

// n pixels of 8-bit channels in form C to rows as handed: grey levels where ToIndex, else
// blue, green, red. Each pixel is read whole before it is written, so that d may be s.
template <channels_t C, bool Associated, bool Negative, bool ToIndex>
void compose(const std::uint8_t* s, std::uint8_t* d, std::size_t n, const rgbq_t* palette) {
  // Only the grey forms use this; Negative turns the level round before alpha is applied, and
  // alpha itself is left alone.
  const auto grey = [](unsigned v) { return Negative ? 255u - v : v; };
  if constexpr (C == channels_t::grey_e) {
    if constexpr (ToIndex) {
      if constexpr (Negative)
        for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(grey(s[i]));
      else
        std::memcpy(d, s, n);
    } else {
      for (std::size_t i = 0; i < n; ++i, d += 3)
        d[0] = d[1] = d[2] = static_cast<std::uint8_t>(grey(s[i]));
    }
  } else if constexpr (C == channels_t::greyAlpha_e) {
    for (std::size_t i = 0; i < n; ++i, s += 2, d += 3)
      d[0] = d[1] = d[2] = over<Associated>(grey(s[0]), s[1]);
  } else if constexpr (C == channels_t::rgb_e) {
    // Four pixels at a time in three words: a quarter of the stores, which matter where the
    // rows written are not in the cache.
    for (; std::endian::native == std::endian::little && n >= 4; n -= 4, s += 12, d += 12) {
      std::uint32_t w[3], o[3];
      // All 12 bytes are loaded before the store below, which keeps this right when d is s. at(k,
      // i) is byte i of word k, counted from the lowest, hence the little-endian condition: at(0,
      // 2) is the first pixel's blue and goes to the lowest byte of o[0].
      std::memcpy(w, s, 12);
      const auto at = [&](unsigned k, unsigned i) { return (w[k] >> (8 * i)) & 0xFFu; };
      o[0] = at(0, 2) | at(0, 1) << 8 | at(0, 0) << 16 | at(1, 1) << 24;
      o[1] = at(1, 0) | at(0, 3) << 8 | at(2, 0) << 16 | at(1, 3) << 24;
      o[2] = at(1, 2) | at(2, 3) << 8 | at(2, 2) << 16 | at(2, 1) << 24;
      std::memcpy(d, o, 12);
    }
    // Takes the last 0 to 3 pixels, or the entire run on a big-endian machine, where the loop
    // above never starts.
    for (std::size_t i = 0; i < n; ++i, s += 3, d += 3) {
      const std::uint8_t r = s[0], g = s[1], b = s[2];
      d[0] = b;
      d[1] = g;
      d[2] = r;
    }
  } else if constexpr (C == channels_t::bgr_e) {
    // The order is already the one handed. memmove rather than memcpy, because the two ranges may
    // be the same.
    std::memmove(d, s, 3 * n);
  } else if constexpr (C == channels_t::rgba_e) {
    for (std::size_t i = 0; i < n; ++i, s += 4, d += 3) {
      const unsigned r = s[0], g = s[1], b = s[2], a = s[3];
      d[0] = over<Associated>(b, a);
      d[1] = over<Associated>(g, a);
      d[2] = over<Associated>(r, a);
    }
  } else if constexpr (C == channels_t::bgra_e) {
    for (std::size_t i = 0; i < n; ++i, s += 4, d += 3) {
      const unsigned b = s[0], g = s[1], r = s[2], a = s[3];
      d[0] = over<Associated>(b, a);
      d[1] = over<Associated>(g, a);
      d[2] = over<Associated>(r, a);
    }
  } else if constexpr (C == channels_t::cmyk_e) {
    for (std::size_t i = 0; i < n; ++i, s += 4, d += 3) {
      const unsigned c = s[0], m = s[1], y = s[2], k = s[3];
      d[0] = static_cast<std::uint8_t>(fromInk(y, k));
      d[1] = static_cast<std::uint8_t>(fromInk(m, k));
      d[2] = static_cast<std::uint8_t>(fromInk(c, k));
    }
  } else if constexpr (C == channels_t::cmykAlpha_e) {
    for (std::size_t i = 0; i < n; ++i, s += 5, d += 3) {
      const unsigned c = s[0], m = s[1], y = s[2], k = s[3], a = s[4];
      d[0] = over<Associated>(fromInk(y, k), a);
      d[1] = over<Associated>(fromInk(m, k), a);
      d[2] = over<Associated>(fromInk(c, k), a);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i, d += 3) {
      // No bounds test here: the constructor resizes the palette to 256 entries, so a byte cannot
      // index past it.
      const rgbq_t& c = palette[s[i]];
      d[0] = c.blu;
      d[1] = c.grn;
      d[2] = c.red;
    }
  }
}

#if defined(__x86_64__)
// RGB to BGR sixteen pixels at a time: 48 bytes loaded, each 16 bytes of the result gathered
// from the words it draws on (-128 takes nothing), then stored; safe where d is s.
__attribute__((target("ssse3"))) void rgbToBgrSsse3(const std::uint8_t* s, std::uint8_t* d,
                                                    std::size_t n, const rgbq_t* palette) {
  // In the masks below the letter names the source register (a for v0, b for v1, c for v2) and the
  // digit the result. A shuffle index with its top bit set yields 0, so the pieces can be joined
  // with OR. Pixel 5 straddles two registers: its blue is byte 17, which is v1's byte 1, and b0
  // puts it last in o0.
  constexpr char z = -128;
  const __m128i a0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, z);
  const __m128i b0 = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, 1);
  const __m128i a1 = _mm_setr_epi8(z, 15, z, z, z, z, z, z, z, z, z, z, z, z, z, z);
  const __m128i b1 = _mm_setr_epi8(0, z, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, z, 15);
  const __m128i c1 = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, z, z, 0, z);
  const __m128i b2 = _mm_setr_epi8(14, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z);
  const __m128i c2 = _mm_setr_epi8(z, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
  for (; n >= 16; n -= 16, s += 48, d += 48) {
    // All three loads must come before the first store: with d equal to s, storing o0 early would
    // destroy bytes of v0 and v1 that o1 still needs.
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    const __m128i o0 = _mm_or_si128(_mm_shuffle_epi8(v0, a0), _mm_shuffle_epi8(v1, b0));
    const __m128i o1 = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(v0, a1), _mm_shuffle_epi8(v1, b1)), _mm_shuffle_epi8(v2, c1));
    const __m128i o2 = _mm_or_si128(_mm_shuffle_epi8(v1, b2), _mm_shuffle_epi8(v2, c2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), o0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), o1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), o2);
  }
  // The fewer than 16 pixels left go through the plain loop, so nothing is read or written past
  // the run.
  compose<channels_t::rgb_e, false, false, false>(s, d, n, palette);
}
#endif

template <channels_t C>
converter_t::compose_t composeFor(bool associated, bool negative, bool toIndex) {
#if defined(__x86_64__)
  // SSSE3 is not part of baseline x86-64, so the processor is asked at run time. The three flags
  // can be passed over here because the RGB branch of compose uses none of them.
  if constexpr (C == channels_t::rgb_e)
    if (__builtin_cpu_supports("ssse3")) return rgbToBgrSsse3;
#endif
  // An index row has no alpha to lay over white, so associated plays no part in this case.
  if (toIndex) return negative ? compose<C, false, true, true> : compose<C, false, false, true>;
  if (associated) return negative ? compose<C, true, true, false> : compose<C, true, false, false>;
  return negative ? compose<C, false, true, false> : compose<C, false, false, false>;
}

// Turns the run-time form into a template argument. Flags that a form does not use are passed as
// false: negative reaches only the two grey forms, and toIndex only plain grey.
converter_t::compose_t composeFor(channels_t c, bool associated, bool negative, bool toIndex) {
  switch (c) {
    case channels_t::grey_e:
      return composeFor<channels_t::grey_e>(associated, negative, toIndex);
    case channels_t::greyAlpha_e:
      return composeFor<channels_t::greyAlpha_e>(associated, negative, false);
    case channels_t::rgb_e:
      return composeFor<channels_t::rgb_e>(associated, false, false);
    case channels_t::rgba_e:
      return composeFor<channels_t::rgba_e>(associated, false, false);
    case channels_t::bgr_e:
      return composeFor<channels_t::bgr_e>(associated, false, false);
    case channels_t::bgra_e:
      return composeFor<channels_t::bgra_e>(associated, false, false);
    case channels_t::cmyk_e:
      return composeFor<channels_t::cmyk_e>(associated, false, false);
    case channels_t::cmykAlpha_e:
      return composeFor<channels_t::cmykAlpha_e>(associated, false, false);
    case channels_t::index_e:
      return composeFor<channels_t::index_e>(false, false, false);
  }
  return nullptr;
}

template <storage_t S>
inline std::uint32_t sampleAt(const std::uint8_t* p, std::size_t i, unsigned bits) {
  if constexpr (S == storage_t::byte_e) {
    return p[i];
  } else if constexpr (S == storage_t::host16_e) {
    std::uint16_t v;
    // Copied byte by byte in effect, as p need not be aligned for a 16-bit read.
    std::memcpy(&v, p + 2 * i, 2);
    return v;
  } else if constexpr (S == storage_t::big16_e) {
    return std::uint32_t{p[2 * i]} << 8 | p[2 * i + 1];
  } else if constexpr (S == storage_t::little16_e) {
    return std::uint32_t{p[2 * i]} | std::uint32_t{p[2 * i + 1]} << 8;
  } else if constexpr (S == storage_t::host32_e) {
    std::uint32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    return v;
  } else {
    // At most 16 bits span at most three bytes; only those the sample reaches are read.
    const std::uint64_t bit = std::uint64_t{i} * bits;
    const std::uint8_t* q = p + bit / 8;
    // Bits count from the top of each byte. With 12 bits, sample 1 starts at bit 12: off = 4,
    // bytes = (4 + 12 + 7) / 8 = 2, and the shift is 16 - 4 - 12 = 0. The worst case, off = 7 with
    // 16 bits, gives 30 / 8 = 3 bytes, which fit in w.
    const unsigned off = static_cast<unsigned>(bit & 7), bytes = (off + bits + 7) / 8;
    std::uint32_t w = 0;
    for (unsigned k = 0; k < bytes; ++k) w = w << 8 | q[k];
    return (w >> (8 * bytes - off - bits)) & ((1u << bits) - 1);
  }
}

// How a sample becomes a byte: raw_e keeps its value, table_e looks it up in a table made for its
// maximum, full16_e in the shared 16-bit table, and wide_e computes it each time, as a table for
// maxima above 65535 would be too large.
enum class scale_t : std::uint8_t { raw_e, table_e, full16_e, wide_e };

// scaled(v, 65535) for every 16-bit value, made once: a lookup costs less than the sum.
const std::array<std::uint8_t, 65536>& scale16() {
  // A local static is initialised once even when several threads arrive together, and lasts until
  // the program ends, so converters can keep plain pointers into it.
  static const std::array<std::uint8_t, 65536> table = [] {
    std::array<std::uint8_t, 65536> t{};
    for (std::uint32_t v = 0; v < t.size(); ++v) t[v] = scaled(v, 65535);
    return t;
  }();
  return table;
}

template <storage_t S, scale_t K>
inline std::uint8_t scaleSample(std::uint32_t v, const std::uint8_t* table, std::uint32_t max) {
  // Samples above the maximum are clamped first, which keeps the lookup inside its table: with max
  // 1000 the table has 1001 entries, and a 10-bit sample of 1023 reads entry 1000.
  if constexpr (K == scale_t::raw_e)
    return static_cast<std::uint8_t>(std::min(v, 255u));
  else if constexpr (K == scale_t::table_e)
    return table[std::min(v, max)];
  else if constexpr (K == scale_t::full16_e)
    return table[std::min(v, 65535u)];
  else
    return scaled(std::min(v, max), max);
}

// first and stride count samples, not bytes, while dstStride counts bytes. __restrict promises the
// compiler that dst does not overlap what is read, so this must not be run in place. bits matters
// only for packed storage.
template <storage_t S, scale_t K>
void unpack(const std::uint8_t* src, std::size_t first, std::size_t stride,
            std::uint8_t* __restrict dst, std::size_t dstStride, std::size_t n,
            const std::uint8_t* table, std::uint32_t max, unsigned bits) {
  // Consecutive samples into consecutive bytes, the loop the compiler can vectorise.
  if (stride == 1 && dstStride == 1) {
    for (std::size_t k = 0; k < n; ++k)
      dst[k] = scaleSample<S, K>(sampleAt<S>(src, first + k, bits), table, max);
    return;
  }
  for (std::size_t k = 0, i = first; k < n; ++k, i += stride, dst += dstStride)
    *dst = scaleSample<S, K>(sampleAt<S>(src, i, bits), table, max);
}

template <storage_t S>
converter_t::unpack_t unpackFor(scale_t k) {
  switch (k) {
    case scale_t::raw_e:
      return unpack<S, scale_t::raw_e>;
    case scale_t::table_e:
      return unpack<S, scale_t::table_e>;
    case scale_t::full16_e:
      return unpack<S, scale_t::full16_e>;
    case scale_t::wide_e:
      break;
  }
  // Stands after the switch so that every path returns a function, wide_e being the general case.
  return unpack<S, scale_t::wide_e>;
}

converter_t::unpack_t unpackFor(storage_t s, scale_t k) {
  switch (s) {
    case storage_t::byte_e:
      return unpackFor<storage_t::byte_e>(k);
    case storage_t::host16_e:
      return unpackFor<storage_t::host16_e>(k);
    case storage_t::big16_e:
      return unpackFor<storage_t::big16_e>(k);
    case storage_t::little16_e:
      return unpackFor<storage_t::little16_e>(k);
    case storage_t::host32_e:
      return unpackFor<storage_t::host32_e>(k);
    case storage_t::packed_e:
      break;
  }
  return unpackFor<storage_t::packed_e>(k);
}

// Pixels converted at a time through a buffer of 8-bit channels, small enough to stay in the
// first-level cache. The samples are unpacked only into it, never where they are read.
constexpr std::size_t chunkPixels = 1024;

}  // namespace

converter_t::converter_t(sampleForm_t from, pixfmt_t to) : Form(std::move(from)) {
  const channels_t c = Form.channels;
  const bool toIndex = to == pixfmt_t::index8_e;
  // Refuses what the functions below cannot do: index rows come from plain grey only, packed
  // samples have 1 to 16 bits, and indexed input needs a palette.
  if ((to != pixfmt_t::bgr24_e && !toIndex) || (toIndex && c != channels_t::grey_e) ||
      (Form.storage == storage_t::packed_e && (Form.packedBits < 1 || Form.packedBits > 16)) ||
      (c == channels_t::index_e && Form.palette.empty()))
    throw std::invalid_argument("no converter between these pixel forms");
  Channels = channelCount(c);
  // Distance in samples from one pixel to the next. RGB with step 4 skips a filler sample; a step
  // below the channel count, such as 0, means tightly packed. In a plane, neighbours are adjacent.
  Step = Form.planar ? 1 : std::max(Form.step, Channels);
  OutPixel = toIndex ? 1 : 3;
  if (c == channels_t::index_e) Form.palette.resize(256);  // every byte an entry
  Compose = composeFor(c, Form.associated, Form.whiteIsZero, toIndex);
  // A first condition only: the loop below withdraws it if a channel still needs scaling.
  Direct = Form.storage == storage_t::byte_e && !Form.planar && Step == Channels;
  for (unsigned k = 0; k < Channels; ++k) {
    std::uint32_t& max = Form.maximum[k];
    // max is a reference, so the raised value stays in Form for later calls; a maximum of 0 would
    // otherwise mean scaling by zero.
    max = std::max(max, 1u);
    scale_t kind = scale_t::wide_e;
    if (c == channels_t::index_e) {
      // An index is a position in the palette, not a brightness, so it must not be scaled.
      kind = scale_t::raw_e;
    } else if (max == 65535) {
      kind = scale_t::full16_e;
      TableAt[k] = scale16().data();
    } else if (max < 65535) {
      kind = scale_t::table_e;
      // Channels of one full value share a table.
      for (unsigned j = 0; j < k; ++j)
        if (Form.maximum[j] == max && !Table[j].empty()) TableAt[k] = Table[j].data();
      // Still null when no earlier channel had this maximum. RGB with maxima 31, 63, 31 makes two
      // tables, and the third channel points at the first's. TableAt points into Table's storage,
      // so a table must not be resized once filled.
      if (!TableAt[k]) {
        Table[k].resize(std::size_t{max} + 1);
        for (std::uint32_t v = 0; v <= max; ++v) Table[k][v] = scaled(v, max);
        TableAt[k] = Table[k].data();
      }
    }
    Direct = Direct && (kind == scale_t::raw_e || max == 255);
    Unpack[k] = unpackFor(Form.storage, kind);
  }
  // Interleaved samples of one full value, with no others between pixels: one pass for all.
  Uniform = !Form.planar && Step == Channels;
  // The maxima are compared only now, after the loop has raised any 0 to 1.
  for (unsigned k = 1; k < Channels; ++k) Uniform = Uniform && Form.maximum[k] == Form.maximum[0];
}

void converter_t::operator()(const std::uint8_t* const* planes, std::uint8_t* dst,
                             std::size_t n) const {
  const rgbq_t* palette = Form.palette.data();
  if (Direct) {
    Compose(planes[0], dst, n, palette);
    return;
  }
  // Five bytes a pixel is the widest form, CMYK with alpha.
  std::uint8_t buf[chunkPixels * 5];
  for (std::size_t x = 0; x < n; x += chunkPixels) {
    // The last chunk may be short: n = 2500 runs as 1024, 1024 and 452. With n = 0 the loop does
    // not run.
    const std::size_t m = std::min(chunkPixels, n - x);
    if (Uniform) {
      // Channel 0's function and table serve all channels, as their maxima are equal. For RGB the
      // second chunk starts at sample 1024 x 3 = 3072.
      Unpack[0](planes[0], x * Channels, 1, buf, 1, m * Channels, TableAt[0], Form.maximum[0],
                Form.packedBits);
      Compose(buf, dst + x * OutPixel, m, palette);
      continue;
    }
    for (unsigned k = 0; k < Channels; ++k) {
      const std::uint8_t* src = Form.planar ? planes[k] : planes[0];
      // Interleaved input is all in planes[0]: with Step 4, channel 2 of pixel 1024 is sample
      // 4098. Either way the channels land interleaved in buf, Channels bytes apart, as Compose
      // expects.
      const std::size_t first = Form.planar ? x : x * Step + k;
      Unpack[k](src, first, Step, buf + k, Channels, m, TableAt[k], Form.maximum[k],
                Form.packedBits);
    }
    Compose(buf, dst + x * OutPixel, m, palette);
  }
}

}  // namespace decode
