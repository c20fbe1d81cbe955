// HEIC, HEIF and AVIF through libheif: the primary image with its rotation, mirroring and crop
// applied (libheif's defaults), as interleaved RGB or RGBA; more than 8 bits scaled by
// rounding, alpha over white. libheif decodes a whole picture at once: its buffers are declared
// in workBytes, and the sizes are checked (by libheif's limit and ours) before it decodes.
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "decode/formats.h"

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

// "an HEIC", "an AVIF", "a HEIF": the article follows the sound.
std::string withArticle(const std::string& name) {
  return (name == "HEIF" ? "a " : "an ") + name;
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
  const std::string what = e.message && e.message[0] ? e.message : "an error";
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
  Alpha = heif_image_handle_has_alpha_channel(Handle) != 0;
  const int bits = heif_image_handle_get_luma_bits_per_pixel(Handle);
  Bits = bits > 8 && bits <= 16 ? static_cast<unsigned>(bits) : 8;
  Header.width = static_cast<std::uint32_t>(w);
  Header.height = static_cast<std::uint32_t>(h);
  Header.format = pixfmt_t::bgr24_e;
  Header.formatName = Name;
  // The RGB(A) picture libheif hands over, the planes its codec decodes into (three full ones at
  // most) and the coded data it reads from the file.
  const std::uint64_t pixels = std::uint64_t{Header.width} * Header.height;
  const std::uint64_t sample = Bits > 8 ? 2 : 1;
  Header.workBytes = pixels * sample * (Alpha ? 8u : 6u) + Src->size();
  if (Header.workBytes > Limits.decoderWorkBytes) {
    why = makeProblem(fault_t::tooLarge_e, "the file is " + withArticle(Name) + " of " +
                                               std::to_string(w) + " x " + std::to_string(h) +
                                               " pixels, too large to decode");
    return false;
  }
  return true;
}

std::uint8_t overWhite(unsigned c, unsigned a) {
  return static_cast<std::uint8_t>((a * c + (255 - a) * 255 + 127) / 255);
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
  if (!plane || stride <= 0 ||
      heif_image_get_width(img, heif_channel_interleaved) < static_cast<int>(Header.width) ||
      heif_image_get_height(img, heif_channel_interleaved) < static_cast<int>(Header.height))
    return fail(makeProblem(fault_t::damaged_e,
                            "the file is a damaged " + Name + " (its picture has another size)"));
  const unsigned k = Alpha ? 4 : 3;
  const unsigned top = (1u << Bits) - 1;
  std::vector<std::uint8_t> row;
  try {
    row.resize(rowBytes);
  } catch (const std::bad_alloc&) {
    return fail(makeProblem(fault_t::noMemory_e, "there is not enough memory to read the " + Name));
  }
  if (!sink.begin(Header)) return false;
  for (std::uint32_t y = 0; y < Header.height; ++y) {
    const std::uint8_t* p = plane + std::size_t{y} * static_cast<std::size_t>(stride);
    const auto at = [&](std::size_t i) -> unsigned {
      if (Bits == 8) return p[i];
      const unsigned v = std::min(top, unsigned{p[2 * i]} | unsigned{p[2 * i + 1]} << 8);
      return (v * 255 + top / 2) / top;
    };
    std::uint8_t* out = row.data();
    for (std::size_t x = 0; x < Header.width; ++x, out += 3) {
      const std::size_t s = x * k;
      const unsigned a = Alpha ? at(s + 3) : 255;
      out[0] = overWhite(at(s + 2), a);
      out[1] = overWhite(at(s + 1), a);
      out[2] = overWhite(at(s), a);
    }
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
