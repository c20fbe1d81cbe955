// HEIC, HEIF and AVIF through libheif: the primary image with its rotation, mirroring and crop
// applied (libheif's defaults), as interleaved RGB or RGBA of 8 or 16-bit samples, through the
// picture's converter. libheif decodes a whole picture at once: its buffers are declared
// in workBytes, and the sizes are checked (by libheif's limit and ours) before it decodes.
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "decode/formats.h"
#include "decode/pixels.h"

namespace decode {

namespace {

// libheif refuses pictures wider or taller than this while it reads the file's boxes.
constexpr int maxSide = 65535;
// How much larger than the picture its coded size may be on each side.
constexpr int codedPadding = 128;

// The file's brands say what it is: "HEIC", "AVIF", or "HEIF" for other codings.
std::string brandName(source_t& src) {
  std::uint8_t b[64] = {};
  const std::size_t n = src.read(b, sizeof b);
  src.seek(0);
  const std::size_t box = std::min<std::size_t>(
      n, std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3]);
  bool avif = false, heic = false;
  for (std::size_t at = 8; at + 4 <= box; at += at == 8 ? 8 : 4) {
    const std::string brand(reinterpret_cast<const char*>(b + at), 4);
    avif = avif || brand == "avif" || brand == "avis";
    heic = heic || brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" ||
           brand == "hevc" || brand == "hevx" || brand == "hevm" || brand == "hevs";
  }
  const std::string major = n >= 12 ? std::string(reinterpret_cast<const char*>(b + 8), 4) : "";
  if (major == "avif" || major == "avis" || (avif && !heic)) return "AVIF";
  return heic ? "HEIC" : "HEIF";
}

// libheif's reader over a source. libheif asserts that a read within the file's size succeeds,
// so a read that fails, or comes short of a file that shrank, is filled with zeros and told
// afterwards.
struct heifInput_t {
  source_t* src = nullptr;
  bool shortRead = false;
};

std::int64_t position(void* user) {
  return static_cast<std::int64_t>(static_cast<heifInput_t*>(user)->src->tell());
}
int readBytes(void* data, std::size_t size, void* user) {
  auto* in = static_cast<heifInput_t*>(user);
  const std::size_t got = in->src->read(data, size);
  if (got < size) {
    std::memset(static_cast<std::uint8_t*>(data) + got, 0, size - got);
    in->shortRead = true;
  }
  return 0;
}
int seekTo(std::int64_t pos, void* user) {
  if (pos < 0) return 1;
  static_cast<heifInput_t*>(user)->src->seek(static_cast<std::uint64_t>(pos));
  return 0;
}
heif_reader_grow_status waitFor(std::int64_t size, void* user) {
  const source_t* src = static_cast<heifInput_t*>(user)->src;
  return size >= 0 && static_cast<std::uint64_t>(size) <= src->size()
             ? heif_reader_grow_status_size_reached
             : heif_reader_grow_status_size_beyond_eof;
}
const heif_reader reader = {1, position, readBytes, seekTo, waitFor};

// Big-endian fields of a box's bytes, read in turn; reading past the end marks it bad.
struct fields_t {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t at = 0;
  bool bad = false;
  std::uint64_t take(unsigned bytes) {
    if (bytes > n - at) {
      bad = true;
      at = n;
      return 0;
    }
    std::uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v = v << 8 | p[at++];
    return v;
  }
};

// The boxes within bytes [from, to) of `b`: type and payload, each in turn.
template <class fn_t>
void eachBox(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to, fn_t fn) {
  std::size_t at = from;
  while (at + 8 <= to) {
    fields_t f{b.data() + at, to - at};
    std::uint64_t size = f.take(4);
    const auto type = static_cast<std::uint32_t>(f.take(4));
    if (size == 1) size = f.take(8);
    if (size == 0) size = to - at;
    if (f.bad || size < f.at || size > to - at) return;
    fn(type, at + f.at, at + static_cast<std::size_t>(size));
    at += static_cast<std::size_t>(size);
  }
}

constexpr std::uint32_t fourCc(const char (&c)[5]) {
  return std::uint32_t{static_cast<std::uint8_t>(c[0])} << 24 |
         std::uint32_t{static_cast<std::uint8_t>(c[1])} << 16 |
         std::uint32_t{static_cast<std::uint8_t>(c[2])} << 8 | static_cast<std::uint8_t>(c[3]);
}

// The output size a grid primary picture's own data gives, which libheif allocates before it
// compares it with anything: {0, 0} where the primary picture is no grid or its data is not
// found (libheif then says what is wrong).
std::pair<std::uint64_t, std::uint64_t> gridSize(source_t& src) {
  // The top-level meta box, read whole (libheif reads it whole too).
  std::vector<std::uint8_t> meta;
  std::uint64_t at = 0;
  for (int k = 0; k < 64 && at + 8 <= src.size() && meta.empty(); ++k) {
    std::uint8_t h[16] = {};
    src.seek(at);
    const std::size_t got = src.read(h, sizeof h);
    fields_t f{h, got};
    std::uint64_t size = f.take(4);
    const auto type = static_cast<std::uint32_t>(f.take(4));
    if (size == 1) size = f.take(8);
    if (size == 0) size = src.size() - at;
    if (f.bad || size < f.at || size > src.size() - at) break;
    if (type == fourCc("meta")) {
      meta.resize(static_cast<std::size_t>(size));
      src.seek(at);
      if (src.read(meta.data(), meta.size()) != meta.size()) meta.clear();
      break;
    }
    at += size;
  }
  src.seek(0);
  if (meta.size() < 12) return {0, 0};
  std::uint64_t primary = 0, gridItem = 0;
  bool hasPrimary = false;
  std::size_t idatFrom = 0, idatTo = 0;
  struct place_t {
    unsigned method = 0;
    std::uint64_t offset = 0;
    bool found = false;
  } place;
  std::vector<std::uint8_t> ilocBox;
  std::size_t ilocFrom = 0, ilocTo = 0;
  eachBox(meta, 12, meta.size(), [&](std::uint32_t type, std::size_t from, std::size_t to) {
    fields_t f{meta.data() + from, to - from};
    if (type == fourCc("pitm")) {
      const auto version = f.take(1);
      f.take(3);
      primary = f.take(version == 0 ? 2 : 4);
      hasPrimary = !f.bad;
    } else if (type == fourCc("idat")) {
      idatFrom = from;
      idatTo = to;
    } else if (type == fourCc("iloc")) {
      ilocFrom = from;
      ilocTo = to;
    }
  });
  if (!hasPrimary) return {0, 0};
  eachBox(meta, 12, meta.size(), [&](std::uint32_t type, std::size_t from, std::size_t to) {
    if (type != fourCc("iinf")) return;
    fields_t f{meta.data() + from, to - from};
    const auto version = f.take(1);
    f.take(3);
    f.take(version == 0 ? 2 : 4);
    if (f.bad) return;
    eachBox(meta, from + f.at, to, [&](std::uint32_t t, std::size_t a, std::size_t b) {
      if (t != fourCc("infe")) return;
      fields_t e{meta.data() + a, b - a};
      const auto v = e.take(1);
      e.take(3);
      if (v < 2) return;
      const std::uint64_t id = e.take(v == 2 ? 2 : 4);
      e.take(2);
      if (!e.bad && id == primary && e.take(4) == fourCc("grid") && !e.bad) gridItem = id + 1;
    });
  });
  if (gridItem == 0 || ilocTo == 0) return {0, 0};
  fields_t f{meta.data() + ilocFrom, ilocTo - ilocFrom};
  const auto version = f.take(1);
  f.take(3);
  const auto sizes = f.take(1), more = f.take(1);
  const auto offsetSize = static_cast<unsigned>(sizes >> 4);
  const auto lengthSize = static_cast<unsigned>(sizes & 15u);
  const auto baseSize = static_cast<unsigned>(more >> 4);
  const unsigned indexSize = version == 1 || version == 2 ? static_cast<unsigned>(more & 15u) : 0;
  const std::uint64_t items = f.take(version < 2 ? 2 : 4);
  for (std::uint64_t k = 0; k < items && !f.bad && !place.found; ++k) {
    const std::uint64_t id = f.take(version < 2 ? 2 : 4);
    const unsigned method =
        version == 1 || version == 2 ? static_cast<unsigned>(f.take(2) & 15u) : 0;
    f.take(2);
    const std::uint64_t base = f.take(baseSize);
    const std::uint64_t extents = f.take(2);
    for (std::uint64_t e = 0; e < extents && !f.bad; ++e) {
      f.take(indexSize);
      const std::uint64_t offset = f.take(offsetSize);
      f.take(lengthSize);
      if (e == 0 && id + 1 == gridItem) place = {method, base + offset, !f.bad};
    }
  }
  if (!place.found) return {0, 0};
  std::uint8_t d[12] = {};
  std::size_t got = 0;
  if (place.method == 1) {
    if (place.offset < idatTo - idatFrom) {
      got = std::min<std::size_t>(sizeof d, idatTo - idatFrom - place.offset);
      std::memcpy(d, meta.data() + idatFrom + place.offset, got);
    }
  } else if (place.method == 0 && place.offset < src.size()) {
    src.seek(place.offset);
    got = src.read(d, sizeof d);
    src.seek(0);
  }
  fields_t g{d, got};
  g.take(1);
  const unsigned wide = (g.take(1) & 1u) != 0 ? 4 : 2;
  g.take(2);
  const std::uint64_t w = g.take(wide), h = g.take(wide);
  if (g.bad) return {0, 0};
  return {w, h};
}

// Whether a top-level box of the file reaches beyond its end.
bool boxCutOff(source_t& src) {
  std::uint64_t at = 0;
  for (int k = 0; k < 64 && at + 8 <= src.size(); ++k) {
    std::uint8_t b[16] = {};
    src.seek(at);
    if (src.read(b, 16) < 8) break;
    std::uint64_t size =
        std::uint64_t{b[0]} << 24 | std::uint64_t{b[1]} << 16 | std::uint64_t{b[2]} << 8 | b[3];
    if (size == 1) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | b[i];
    }
    if (size == 0) break;  // to the end of the file
    if (size < 8) break;
    if (size > src.size() - at) return true;
    at += size;
  }
  return false;
}

class heifDecoder_t final : public fileDecoder_t {
 public:
  heifDecoder_t(std::unique_ptr<source_t> src, const limits_t& limits)
      : fileDecoder_t(std::move(src), limits) {
    Input.src = Src.get();
  }
  ~heifDecoder_t() override {
    if (Handle) heif_image_handle_release(Handle);
    if (Ctx) heif_context_free(Ctx);
  }
  bool start(problem_t& why);

 private:
  bool readRows(rowSink_t& sink) override;
  // What a libheif error means, in our words; inHeader while the file's boxes are read.
  problem_t heifProblem(const heif_error& e, bool inHeader) const;

  heifInput_t Input;
  std::string Name;
  heif_context* Ctx = nullptr;
  heif_image_handle* Handle = nullptr;
  bool Alpha = false;
  unsigned Bits = 8;
};

problem_t heifDecoder_t::heifProblem(const heif_error& e, bool inHeader) const {
  if (Src->failed()) return Src->problem();
  if (Input.shortRead && !inHeader) return incompleteProblem(0, Header.height);
  const std::string what = e.message && e.message[0] ? shellQuoted(e.message) : "an error";
  if (e.subcode == heif_suberror_Security_limit_exceeded)
    return makeProblem(fault_t::tooLarge_e,
                       "the file is " + withArticle(Name) + " too large to decode (" + what + ")");
  if (e.code == heif_error_Memory_allocation_error)
    return makeProblem(fault_t::noMemory_e, "there is not enough memory to read the " + Name);
  // libheif may take a box cut off for one that is missing.
  if (e.subcode == heif_suberror_End_of_data || Input.shortRead || (inHeader && boxCutOff(*Src)))
    return makeProblem(fault_t::truncated_e, std::string("the file is an incomplete ") + Name +
                                                 (inHeader ? ": it ends within its header"
                                                           : ": its picture data is cut off"));
  if (e.code == heif_error_Unsupported_feature || e.code == heif_error_Unsupported_filetype ||
      e.code == heif_error_Decoder_plugin_error)
    return makeProblem(fault_t::unsupported_e, "the file is " + withArticle(Name) +
                                                   " of a kind that is not read (" + what + ")");
  return makeProblem(fault_t::damaged_e, "the file is a damaged " + Name + " (" + what + ")");
}

bool heifDecoder_t::start(problem_t& why) {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
  Name = brandName(*Src);
  if (Src->failed()) {
    why = Src->problem();
    return false;
  }
  Ctx = heif_context_alloc();
  if (!Ctx) {
    why = makeProblem(fault_t::noMemory_e, "there is not enough memory to read the " + Name);
    return false;
  }
  heif_context_set_maximum_image_size_limit(Ctx, maxSide);
  heif_error e = heif_context_read_from_reader(Ctx, &reader, &Input, nullptr);
  if (e.code == heif_error_Ok) e = heif_context_get_primary_image_handle(Ctx, &Handle);
  if (e.code != heif_error_Ok || Src->failed() || Input.shortRead) {
    why = heifProblem(e, true);
    return false;
  }
  const int w = heif_image_handle_get_width(Handle), h = heif_image_handle_get_height(Handle);
  if (w <= 0 || h <= 0) {
    why = makeProblem(fault_t::badSize_e, "the file is " + withArticle(Name) + " of " +
                                              std::to_string(w) + " x " + std::to_string(h) +
                                              " pixels");
    return false;
  }
  // A grid is allocated at its own size: it must not be larger than the file says the picture
  // is (either way round: the sizes of a turned picture may be given as stored or as shown).
  const auto [gridW, gridH] = gridSize(*Src);
  const auto iw = static_cast<std::uint64_t>(std::max(heif_image_handle_get_ispe_width(Handle), 0));
  const auto ih =
      static_cast<std::uint64_t>(std::max(heif_image_handle_get_ispe_height(Handle), 0));
  if (std::max(gridW, gridH) > std::max(iw, ih) || std::min(gridW, gridH) > std::min(iw, ih)) {
    why = makeProblem(fault_t::damaged_e,
                      "the file is a damaged " + Name + " (its picture is larger than it states)");
    return false;
  }
  Alpha = heif_image_handle_has_alpha_channel(Handle) != 0;
  const int bits = heif_image_handle_get_luma_bits_per_pixel(Handle);
  Bits = bits > 8 && bits <= 16 ? static_cast<unsigned>(bits) : 8;
  Header.width = static_cast<std::uint32_t>(w);
  Header.height = static_cast<std::uint32_t>(h);
  Header.format = pixfmt_t::bgr24_e;
  Header.formatName = Name;
  // What libheif 1.15 holds, measured over sizes and kinds (every allocation counted): the
  // codec's planes and the RGB(A) picture it hands over, 6 bytes a pixel for 8-bit HEIC (8 with
  // alpha), about 9 where it crops the coded picture (odd sides) and 10 for AVIF (dav1d keeps
  // more); twice and more for samples of more than 8 bits (18 and 24 bytes for 10-bit HEIC).
  // Turning copies the picture once more. Beside them, the coded data read from the file and
  // the codec's own state.
  const std::uint64_t pixels = std::uint64_t{Header.width} * Header.height;
  const std::uint64_t sample = Bits > 8 ? 2 : 1;
  Header.workBytes = pixels * sample * (Alpha ? 13u : 11u) + Src->size() + (std::uint64_t{8} << 20);
  if (Header.workBytes > Limits.decoderWorkBytes) {
    why = makeProblem(fault_t::tooLarge_e, "the file is " + withArticle(Name) + " of " +
                                               std::to_string(w) + " x " + std::to_string(h) +
                                               " pixels, too large to decode");
    return false;
  }
  return true;
}

bool heifDecoder_t::readRows(rowSink_t& sink) {
  const heif_chroma chroma =
      Bits > 8 ? (Alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
               : (Alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* img = nullptr;
  // A grid's size and a coded picture's are read only now, and may be far larger than the size
  // the file states (a 668-byte file claimed a 65503 x 65503 grid for a 32 x 32 picture):
  // libheif's limit is lowered to the stated sides first, with room for a codec's padding of
  // its coded size to whole blocks (64 x 64 for a picture of 50 x 40).
  const int side =
      std::max(heif_image_handle_get_ispe_width(Handle), heif_image_handle_get_ispe_height(Handle));
  heif_context_set_maximum_image_size_limit(
      Ctx, std::clamp(side, 0, maxSide - codedPadding) + codedPadding);
  const heif_error e = heif_decode_image(Handle, &img, heif_colorspace_RGB, chroma, nullptr);
  struct release_t {
    heif_image* img;
    ~release_t() {
      if (img) heif_image_release(img);
    }
  } release{img};
  const std::size_t rowBytes = std::size_t{Header.width} * 3;
  if (e.subcode == heif_suberror_Security_limit_exceeded && !Src->failed())
    return fail(makeProblem(fault_t::damaged_e, "the file is a damaged " + Name +
                                                    " (its picture is larger than it states)"));
  if (e.code != heif_error_Ok || !img || Src->failed() || Input.shortRead) {
    const problem_t p = heifProblem(e, false);
    if (p.fault != fault_t::truncated_e) return fail(p);
    // A whole picture or none: a cut-off file lacks all its rows.
    if (!sink.begin(Header)) return false;
    if (!lacks(0, rowBytes)) return true;
    try {
      const std::vector<std::uint8_t> black(rowBytes, 0);
      if (!sink.block(0, Header.height, black.data(), 0, false)) return false;
    } catch (const std::bad_alloc&) {
      return fail(
          makeProblem(fault_t::noMemory_e, "there is not enough memory to read the " + Name));
    }
    return true;
  }
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
  const int gotW = heif_image_get_width(img, heif_channel_interleaved);
  const int gotH = heif_image_get_height(img, heif_channel_interleaved);
  // A coded picture larger than the stated size would be measured cut to it, and would hold
  // more than was declared for it.
  if (gotW > static_cast<int>(Header.width) || gotH > static_cast<int>(Header.height))
    return fail(makeProblem(fault_t::damaged_e, "the file is a damaged " + Name +
                                                    " (its picture is larger than it states)"));
  if (!plane || stride <= 0 || gotW < static_cast<int>(Header.width) ||
      gotH < static_cast<int>(Header.height))
    return fail(makeProblem(fault_t::damaged_e,
                            "the file is a damaged " + Name + " (its picture has another size)"));
  std::vector<std::uint8_t> row;
  converter_t convert;
  try {
    row.resize(rowBytes);
    convert = converter_t(
        sampleForm_t(Alpha ? channels_t::rgba_e : channels_t::rgb_e,
                     Bits > 8 ? storage_t::little16_e : storage_t::byte_e, (1u << Bits) - 1),
        pixfmt_t::bgr24_e);
  } catch (const std::bad_alloc&) {
    return fail(makeProblem(fault_t::noMemory_e, "there is not enough memory to read the " + Name));
  }
  if (!sink.begin(Header)) return false;
  for (std::uint32_t y = 0; y < Header.height; ++y) {
    convert(plane + std::size_t{y} * static_cast<std::size_t>(stride), row.data(), Header.width);
    if (!sink.row(y, row.data())) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<decoder_t> openHeif(std::unique_ptr<source_t> src, const limits_t& limits,
                                    problem_t& why) {
  return startDecoder<heifDecoder_t>(std::move(src), limits, why, "HEIF picture");
}

}  // namespace decode
