// JPEG 2000 through libopenjp2, .jp2 files and raw codestreams, tile by tile: the tiles of one
// row of tiles are decoded into a band of BGR rows, which is handed before the next row of tiles
// is decoded, so a large tiled master streams in the memory of one band. A picture of one tile
// is decoded by areas of whole rows (opj_set_decode_area), band after band. Components of n bits
// go through the picture's converter by their maxima; one or two components are grey (and
// alpha), three or four RGB (and alpha); sYCC as opj_decompress turns it into RGB. Partial
// codestreams fail
// (libopenjp2's strict mode, as opj_decompress).
#include <openjpeg.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "decode/formats.h"
#include "decode/jp2header.h"
#include "decode/pixels.h"
#include "pool/pool.h"

namespace decode {

namespace {

struct jp2Io_t {
  source_t* src = nullptr;
  std::string firstError;
};

OPJ_SIZE_T readFn(void* buf, OPJ_SIZE_T n, void* user) {
  auto* io = static_cast<jp2Io_t*>(user);
  const std::size_t got = io->src->read(buf, n);
  return got ? got : static_cast<OPJ_SIZE_T>(-1);
}
OPJ_OFF_T skipFn(OPJ_OFF_T n, void* user) {
  auto* io = static_cast<jp2Io_t*>(user);
  const auto at = static_cast<OPJ_OFF_T>(io->src->tell());
  if (at + n < 0) return -1;
  io->src->seek(static_cast<std::uint64_t>(at + n));
  return n;
}
OPJ_BOOL seekFn(OPJ_OFF_T pos, void* user) {
  if (pos < 0) return OPJ_FALSE;
  static_cast<jp2Io_t*>(user)->src->seek(static_cast<std::uint64_t>(pos));
  return OPJ_TRUE;
}
void errorFn(const char* msg, void* user) {
  auto* io = static_cast<jp2Io_t*>(user);
  if (io->firstError.empty() && msg) {
    // The first line, without the spaces that end it, quoted where it holds bytes of the file.
    std::string_view line(msg, std::strcspn(msg, "\n"));
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    io->firstError = shellQuoted(line);
  }
}
void quietFn(const char*, void*) {}

// Most bytes of 32-bit samples a picture of one tile is decoded into at once.
// Measured on a 12000 x 12000 picture of one tile: 16 MiB areas took 199 MB and 1.6 times the
// time of the whole at once (993 MB); 4 MiB areas 163 MB and 3.3 times.
std::uint64_t areaBytes = std::uint64_t{16} << 20;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

class jp2Decoder_t final : public fileDecoder_t {
 public:
  jp2Decoder_t(std::unique_ptr<source_t> src, const limits_t& limits)
      : fileDecoder_t(std::move(src), limits) {
    Io.src = Src.get();
  }
  ~jp2Decoder_t() override {
    if (Image) opj_image_destroy(Image);
    if (Codec) opj_destroy_codec(Codec);
    if (Stream) opj_stream_destroy(Stream);
  }
  bool start(problem_t& why);

 private:
  bool readRows(rowSink_t& sink) override;
  // Whether the file ends before its codestream does.
  bool cutOff() const;
  // Refused before libopenjp2 allocates: the structures its layout makes it hold.
  problem_t tooLarge() const;
  problem_t openjpegProblem(const char* what) const;
  // libopenjp2 reads the header, which must be what the walk found.
  bool readHeader();
  enum class step_t { ok_e, library_e, stopped_e };
  // Reads the tile that comes next in the codestream, expected to be that one, into TileData
  // and views it; library_e where libopenjp2 fails or the tile is missing (Missing).
  step_t nextTile(std::uint32_t expected);
  // Views the components of the tile or area libopenjp2 decoded into Image.
  void viewImage();
  // Turns the decoded tile in View into BGR pixels of the band of `rows` rows starting at
  // reference-grid row top.
  bool tileToBand(std::uint32_t top, std::uint32_t rows, std::uint8_t* band);

  // One component of the tile decoded: where it lies on its own grid, and its samples of 1, 2
  // or 4 bytes, signed where sgnd.
  struct compView_t {
    const std::uint8_t* data = nullptr;
    unsigned bytes = 4;
    bool sgnd = false;
    unsigned prec = 0, dx = 1, dy = 1;
    std::uint32_t x0 = 0, y0 = 0, w = 0, h = 0;
  };

  jp2Io_t Io;
  bool Jp2 = false;
  opj_stream_t* Stream = nullptr;
  opj_codec_t* Codec = nullptr;
  opj_image_t* Image = nullptr;
  pool::share_t Cores;           // held while openjpeg's threads may run
  std::uint32_t X0 = 0, Y0 = 0;  // the picture's origin on the reference grid
  std::uint32_t Tx0 = 0, Ty0 = 0, Tdx = 0, Tdy = 0, Tw = 0, Th = 0;
  std::uint32_t AreaRows = 0;  // a picture of one tile: rows decoded at once, by areas
  bool Sycc = false;
  jp2Layout_t Layout;
  std::array<compView_t, 4> View;
  unsigned Views = 0;
  std::vector<std::uint8_t> TileData;
  bool Missing = false;  // a tile holds no data
  // The tile's samples to BGR, made again only where the components' precisions change.
  converter_t Convert;
  std::array<unsigned, 4> ConvertPrec{};
  unsigned ConvertViews = 0;
  std::vector<std::uint32_t> Samples;  // one row of a tile, unsigned
};

bool jp2Decoder_t::cutOff() const {
  const std::uint64_t size = Src->size();
  std::uint8_t b[16];
  const auto endsWithEoc = [&] {
    if (size < 2) return false;
    Src->seek(size - 2);
    return Src->read(b, 2) == 2 && b[0] == 0xFF && b[1] == 0xD9;
  };
  if (!Jp2) return !endsWithEoc();
  // The boxes of a .jp2: one reaching beyond the end, a codestream box to the end without its
  // end marker, or none at all.
  std::uint64_t at = 0;
  for (int k = 0; k < 256 && at + 8 <= size; ++k) {
    Src->seek(at);
    if (Src->read(b, 16) < 8) return true;
    std::uint64_t len = be32(b);
    if (len == 1) len = std::uint64_t{be32(b + 8)} << 32 | be32(b + 12);
    const bool codestream = std::memcmp(b + 4, "jp2c", 4) == 0;
    if (len == 0) return codestream && !endsWithEoc();
    if (len < 8 || len > size - at) return true;
    if (codestream) return false;
    at += len;
  }
  return at >= size;  // every box whole, and no codestream among them
}

problem_t jp2Decoder_t::tooLarge() const {
  const auto mib = [](std::uint64_t b) { return std::to_string((b + (1 << 20) - 1) >> 20); };
  return makeProblem(fault_t::tooLarge_e,
                     "the file is a JPEG 2000 whose layout (" + std::to_string(Layout.tiles) +
                         (Layout.tiles == 1 ? " tile" : " tiles") + ", its precincts and " +
                         "code-blocks) needs " + mib(Layout.headerBytes + Layout.tileBytes) +
                         " MiB to decode, more than is allowed (" + mib(Limits.decoderWorkBytes) +
                         " MiB)");
}

problem_t jp2Decoder_t::openjpegProblem(const char* what) const {
  if (Src->failed()) return Src->problem();
  if (cutOff())
    return makeProblem(fault_t::truncated_e, std::string("the file is an incomplete JPEG 2000: ") +
                                                 "it ends within its " + what);
  // libopenjp2 says so where an allocation failed ("Not enough memory to ...").
  if (Io.firstError.find("memory") != std::string::npos)
    return makeProblem(fault_t::noMemory_e,
                       "there is not enough memory to read the JPEG 2000 (" + Io.firstError + ")");
  return makeProblem(
      fault_t::damaged_e,
      "the file is a damaged JPEG 2000 (" +
          (Io.firstError.empty() ? std::string("its ") + what + " is invalid" : Io.firstError) +
          ")");
}

bool jp2Decoder_t::start(problem_t& why) {
  std::uint8_t sig[12] = {};
  Src->read(sig, sizeof sig);
  Src->seek(0);
  Jp2 = std::memcmp(sig + 4, "jP  ", 4) == 0;
  // What libopenjp2 will allocate, known before it does: its main header alone holds a state
  // for every tile, and a tile's precincts and code-blocks are made before its data is read.
  // The header is all the walk's: libopenjp2 reads it only once the rows are asked for, after
  // the picture's need has been weighed.
  Layout = walkJp2(*Src, Jp2);
  Src->seek(0);
  if (Src->failed()) {
    why = Src->problem();
    return false;
  }
  if (!Layout.sized) {
    why = cutOff() ? makeProblem(fault_t::truncated_e,
                                 "the file is an incomplete JPEG 2000: it ends within its header")
                   : makeProblem(fault_t::damaged_e,
                                 "the file is a damaged JPEG 2000 (it states no picture size)");
    return false;
  }
  if (Layout.colour == jp2Colour_t::esycc_e || Layout.colour == jp2Colour_t::cmyk_e) {
    why = makeProblem(fault_t::unsupported_e,
                      std::string("the file is a JPEG 2000 of ") +
                          (Layout.colour == jp2Colour_t::cmyk_e ? "CMYK" : "e-sYCC") +
                          ", which is not read");
    return false;
  }
  const jp2Layout_t& l = Layout;
  if (l.x1 <= l.x0 || l.y1 <= l.y0 || l.comps.empty()) {
    why = makeProblem(fault_t::badSize_e, "the file is a JPEG 2000 of no size");
    return false;
  }
  // The first tile holds the picture's first sample; a codestream numbers at most 65535 tiles.
  const auto damaged = [&](const std::string& words) {
    why = makeProblem(fault_t::damaged_e, "the file is a damaged JPEG 2000 (" + words + ")");
    return false;
  };
  if (l.tdx == 0 || l.tdy == 0 || l.tx0 > l.x0 || l.ty0 > l.y0 ||
      std::uint64_t{l.tx0} + l.tdx <= l.x0 || std::uint64_t{l.ty0} + l.tdy <= l.y0)
    return damaged("its tiles do not start on the picture");
  if (std::uint64_t{l.across} * l.down > 65535)
    return damaged("it states " + std::to_string(std::uint64_t{l.across} * l.down) +
                   " tiles, more than a codestream numbers");
  for (const jp2Component_t& k : l.comps)
    if (k.dx == 0 || k.dy == 0) return damaged("a component is sub-sampled by 0");
  if (Layout.leastPacketBytes > Src->size()) {
    const std::string words = "its layout states packets of at least " +
                              std::to_string(Layout.leastPacketBytes) + " bytes in a file of " +
                              std::to_string(Src->size());
    why = cutOff()
              ? makeProblem(fault_t::truncated_e, "the file is an incomplete JPEG 2000: " + words)
              : makeProblem(fault_t::damaged_e, "the file is a damaged JPEG 2000 (" + words + ")");
    return false;
  }
  if (Layout.headerBytes + Layout.tileBytes > Limits.decoderWorkBytes) {
    why = tooLarge();
    return false;
  }
  Tx0 = l.tx0;
  Ty0 = l.ty0;
  Tdx = l.tdx;
  Tdy = l.tdy;
  Tw = l.across;
  Th = l.down;
  X0 = l.x0;
  Y0 = l.y0;
  const std::uint32_t w = l.x1 - l.x0, h = l.y1 - l.y0;
  const auto n = static_cast<unsigned>(l.comps.size());
  // opj_decompress's reading: three components, the last two sub-sampled, are sYCC.
  Sycc = n == 3 && (Layout.colour == jp2Colour_t::sycc_e ||
                    (l.comps[0].dx == 1 && l.comps[0].dy == 1 && l.comps[1].dx != 1));
  for (unsigned c = 0; c < n; ++c) {
    const jp2Component_t& k = l.comps[c];
    if (k.prec < 1 || k.prec > 31) {
      why = makeProblem(fault_t::unsupported_e, "the file is a JPEG 2000 with components of " +
                                                    std::to_string(k.prec) +
                                                    " bits, which is not read (1 to 31 are)");
      return false;
    }
    if ((k.dx != 1 || k.dy != 1) && !(Sycc && c > 0)) {
      why = makeProblem(fault_t::unsupported_e,
                        "the file is a JPEG 2000 with sub-sampled components that are not sYCC, "
                        "which is not read");
      return false;
    }
  }
  if (n > 4) {
    why = makeProblem(fault_t::unsupported_e, "the file is a JPEG 2000 of " + std::to_string(n) +
                                                  " components, which is not read");
    return false;
  }
  Header.width = w;
  Header.height = h;
  Header.format = pixfmt_t::bgr24_e;
  Header.formatName = "JPEG 2000";
  // A band of BGR rows as wide as the picture and as tall as a tile; a tile's samples as 32-bit
  // numbers, held twice while it is decoded; its coded data. A picture of one tile is decoded
  // by areas of whole rows, in bands of a multiple of 64 rows (so that a sub-sampled
  // component's rows start with the band's), its coded data held whole, and libopenjp2 keeps
  // up to three bytes a sample of the whole tile's state between areas (measured).
  std::uint64_t tileW = std::min<std::uint64_t>(Tdx, w), tileH = std::min<std::uint64_t>(Tdy, h);
  std::uint64_t coded = std::min<std::uint64_t>(Src->size(), tileW * tileH * n * 4);
  if (std::uint64_t{Tw} * Th == 1) {
    const std::uint64_t rows = areaBytes / (std::uint64_t{w} * n * 4) / 64 * 64;
    AreaRows = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rows, 64, h));
    tileH = AreaRows;
    coded = Src->size() + std::uint64_t{w} * h * n * 3;
  }
  Header.workBytes = std::uint64_t{w} * tileH * 3 + tileW * tileH * n * 4 * 2 + coded +
                     Layout.headerBytes + Layout.tileBytes;
  if (Header.workBytes > Limits.decoderWorkBytes) {
    why = makeProblem(fault_t::tooLarge_e, "the file is a JPEG 2000 of " + std::to_string(w) +
                                               " x " + std::to_string(h) + " pixels in tiles of " +
                                               std::to_string(Tdx) + " x " + std::to_string(Tdy) +
                                               ", too large to decode");
    return false;
  }
  return true;
}

bool jp2Decoder_t::readHeader() {
  const auto noMemory = [&] {
    return fail(
        makeProblem(fault_t::noMemory_e, "there is not enough memory to read the JPEG 2000"));
  };
  Src->seek(0);
  Codec = opj_create_decompress(Jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  Stream = opj_stream_create(std::size_t{1} << 20, OPJ_TRUE);
  if (!Codec || !Stream) return noMemory();
  opj_stream_set_user_data(Stream, &Io, nullptr);
  opj_stream_set_user_data_length(Stream, Src->size());
  opj_stream_set_read_function(Stream, readFn);
  opj_stream_set_skip_function(Stream, skipFn);
  opj_stream_set_seek_function(Stream, seekFn);
  opj_set_error_handler(Codec, errorFn, &Io);
  opj_set_warning_handler(Codec, quietFn, nullptr);
  opj_set_info_handler(Codec, quietFn, nullptr);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  if (!opj_setup_decoder(Codec, &params) || !opj_decoder_set_strict_mode(Codec, OPJ_TRUE))
    return noMemory();
  // openjpeg's threads work while ours waits: its core and those idle in the pool. They share
  // out each tile's code-blocks, and over tiles under 256 x 256 the sharing costs more than it
  // saves (measured on 3000 x 2000 pictures in tiles of 32 to 512: 8 times slower at 64).
  const std::uint64_t tileSamples =
      std::uint64_t{std::min(Tdx, Header.width)} * std::min(Tdy, Header.height);
  if (opj_has_thread_support() && tileSamples >= 256 * 256) {
    Cores = pool::claim(pool::cpus());
    opj_codec_set_threads(Codec, static_cast<int>(1 + Cores.count()));
  }
  if (!opj_read_header(Stream, Codec, &Image) || !Image) return fail(openjpegProblem("header"));
  opj_codestream_info_v2_t* info = opj_get_cstr_info(Codec);
  if (!info) return fail(openjpegProblem("header"));
  bool same = info->tx0 == Tx0 && info->ty0 == Ty0 && info->tdx == Tdx && info->tdy == Tdy &&
              info->tw == Tw && info->th == Th;
  opj_destroy_cstr_info(&info);
  // What the walk found is what the picture was opened and weighed as.
  const opj_image_t& im = *Image;
  same = same && im.x0 == X0 && im.y0 == Y0 && im.x1 == Layout.x1 && im.y1 == Layout.y1 &&
         im.numcomps == Layout.comps.size();
  for (unsigned c = 0; same && c < im.numcomps; ++c) {
    const opj_image_comp_t& k = im.comps[c];
    const jp2Component_t& s = Layout.comps[c];
    same = k.prec == s.prec && (k.sgnd != 0) == s.sgnd && k.dx == s.dx && k.dy == s.dy;
  }
  if (!same)
    return fail(makeProblem(fault_t::damaged_e,
                            "the file is a damaged JPEG 2000 (its main header is ambiguous)"));
  return true;
}

void jp2Decoder_t::viewImage() {
  const opj_image_t& im = *Image;
  Views = std::min(im.numcomps, 5u);
  for (unsigned c = 0; c < Views && c < 4; ++c) {
    const opj_image_comp_t& k = im.comps[c];
    View[c] = {reinterpret_cast<const std::uint8_t*>(k.data),
               4,
               k.sgnd != 0,
               k.prec,
               k.dx,
               k.dy,
               k.x0,
               k.y0,
               k.w,
               k.h};
  }
}

jp2Decoder_t::step_t jp2Decoder_t::nextTile(std::uint32_t expected) {
  OPJ_UINT32 index = 0, size = 0, comps = 0;
  OPJ_INT32 x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  OPJ_BOOL more = OPJ_FALSE;
  if (!opj_read_tile_header(Codec, Stream, &index, &size, &x0, &y0, &x1, &y1, &comps, &more))
    return step_t::library_e;
  // In codestream order, a tile that does not come next holds no data.
  if (!more || index != expected) {
    Missing = true;
    return step_t::library_e;
  }
  const auto damaged = [&](const char* words) {
    fail(makeProblem(fault_t::damaged_e,
                     std::string("the file is a damaged JPEG 2000 (") + words + ")"));
    return step_t::stopped_e;
  };
  if (comps != Layout.comps.size() || x0 < 0 || y0 < 0 || x1 <= x0 || y1 <= y0)
    return damaged("a tile differs from its picture");
  // libopenjp2 writes each component's samples in turn, in the fewest whole bytes of 1, 2 or 4
  // that hold them.
  std::uint64_t total = 0;
  std::array<std::uint64_t, 4> offset{};
  Views = comps;
  for (unsigned c = 0; c < comps; ++c) {
    const jp2Component_t& k = Layout.comps[c];
    const auto ceilDiv = [](OPJ_INT32 v, unsigned d) {
      return static_cast<std::uint32_t>((std::uint64_t(v) + d - 1) / d);
    };
    const std::uint32_t cx0 = ceilDiv(x0, k.dx), cy0 = ceilDiv(y0, k.dy);
    const std::uint32_t cw = ceilDiv(x1, k.dx) - cx0, ch = ceilDiv(y1, k.dy) - cy0;
    const unsigned bytes = k.prec <= 8 ? 1 : k.prec <= 16 ? 2 : 4;
    View[c] = {nullptr, bytes, k.sgnd, k.prec, k.dx, k.dy, cx0, cy0, cw, ch};
    offset[c] = total;
    total += std::uint64_t{cw} * ch * bytes;
  }
  if (total != size) return damaged("a tile's samples are not as its header states");
  try {
    TileData.resize(size);
  } catch (const std::bad_alloc&) {
    fail(makeProblem(fault_t::noMemory_e, "there is not enough memory to read the JPEG 2000"));
    return step_t::stopped_e;
  }
  if (!opj_decode_tile_data(Codec, index, TileData.data(), size, Stream)) return step_t::library_e;
  for (unsigned c = 0; c < comps; ++c) View[c].data = TileData.data() + offset[c];
  return step_t::ok_e;
}

bool jp2Decoder_t::tileToBand(std::uint32_t top, std::uint32_t rows, std::uint8_t* band) {
  const unsigned n = Views;
  if (n == 0 || n > 4 || (n != 3 && Sycc))
    return fail(makeProblem(fault_t::unsupported_e, "the file is a JPEG 2000 whose tiles have " +
                                                        std::to_string(n) +
                                                        " components, which is not read"));
  const compView_t& c0 = View[0];
  for (unsigned c = 0; c < n; ++c) {
    const compView_t& k = View[c];
    if (!k.data || k.prec < 1 || k.prec > 31 || (!Sycc && (k.w != c0.w || k.h != c0.h)))
      return fail(makeProblem(fault_t::damaged_e,
                              "the file is a damaged JPEG 2000 (its components differ in size)"));
  }
  std::array<unsigned, 4> precs{};
  for (unsigned c = 0; c < n; ++c) precs[c] = View[c].prec;
  try {
    if (ConvertViews != n || ConvertPrec != precs) {
      static constexpr channels_t byViews[] = {channels_t::grey_e, channels_t::greyAlpha_e,
                                               channels_t::rgb_e, channels_t::rgba_e};
      sampleForm_t form(byViews[n - 1], storage_t::host32_e);
      // sYCC becomes RGB in the first component's precision.
      for (unsigned c = 0; c < n; ++c) form.maximum[c] = (1u << precs[Sycc ? 0 : c]) - 1;
      Convert = converter_t(form, pixfmt_t::bgr24_e);
      ConvertViews = n;
      ConvertPrec = precs;
    }
    Samples.resize(std::size_t{c0.w} * n);
  } catch (const std::bad_alloc&) {
    return fail(
        makeProblem(fault_t::noMemory_e, "there is not enough memory to read the JPEG 2000"));
  }
  if (c0.x0 < X0 || c0.y0 < top || std::uint64_t{c0.x0} - X0 + c0.w > Header.width ||
      std::uint64_t{c0.y0} - top + c0.h > rows)
    return fail(makeProblem(fault_t::damaged_e,
                            "the file is a damaged JPEG 2000 (a tile lies outside the picture)"));
  // Sample of component c at (x, y) of the tile, made unsigned.
  const auto sample = [&](unsigned c, std::uint32_t x, std::uint32_t y) -> unsigned {
    const compView_t& k = View[c];
    std::uint32_t kx = x, ky = y;
    if (k.dx != 1 || k.dy != 1) {
      // A sub-sampled component's sample covering the picture's pixel (nearest, as upsampled).
      const std::uint64_t px = std::uint64_t{c0.x0} + x, py = std::uint64_t{c0.y0} + y;
      kx = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(px / k.dx - std::min<std::uint64_t>(px / k.dx, k.x0), k.w - 1));
      ky = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(py / k.dy - std::min<std::uint64_t>(py / k.dy, k.y0), k.h - 1));
    }
    const std::size_t i = std::size_t{ky} * k.w + kx;
    std::int64_t v = 0;
    if (k.bytes == 1) {
      v = k.sgnd ? std::int64_t{static_cast<std::int8_t>(k.data[i])} : k.data[i];
    } else if (k.bytes == 2) {
      std::uint16_t u = 0;
      std::memcpy(&u, k.data + 2 * i, 2);
      v = k.sgnd ? std::int64_t{static_cast<std::int16_t>(u)} : u;
    } else {
      std::int32_t s = 0;
      std::memcpy(&s, k.data + 4 * i, 4);
      v = s;
    }
    if (k.sgnd) v += std::int64_t{1} << (k.prec - 1);
    const std::int64_t top8 = (std::int64_t{1} << k.prec) - 1;
    v = std::clamp<std::int64_t>(v, 0, top8);
    return static_cast<unsigned>(v);
  };
  // Row y of component c into every n-th sample from s: a component of the picture's grid
  // read along its row, the sign and the bounds settled once for the row.
  const auto gather = [&](unsigned c, std::uint32_t y, std::uint32_t* s) {
    const compView_t& k = View[c];
    if (k.dx != 1 || k.dy != 1) {
      for (std::uint32_t x = 0; x < c0.w; ++x) s[std::size_t{x} * n] = sample(c, x, y);
      return;
    }
    const std::int64_t offset = k.sgnd ? std::int64_t{1} << (k.prec - 1) : 0;
    const std::int64_t most = (std::int64_t{1} << k.prec) - 1;
    const std::size_t i0 = std::size_t{y} * k.w;
    const auto put = [&](std::uint32_t x, std::int64_t v) {
      s[std::size_t{x} * n] =
          static_cast<std::uint32_t>(std::clamp<std::int64_t>(v + offset, 0, most));
    };
    for (std::uint32_t x = 0; x < c0.w; ++x) {
      const std::size_t i = i0 + x;
      if (k.bytes == 1) {
        put(x, k.sgnd ? std::int64_t{static_cast<std::int8_t>(k.data[i])} : k.data[i]);
      } else if (k.bytes == 2) {
        std::uint16_t u = 0;
        std::memcpy(&u, k.data + 2 * i, 2);
        put(x, k.sgnd ? std::int64_t{static_cast<std::int16_t>(u)} : u);
      } else {
        std::int32_t v = 0;
        std::memcpy(&v, k.data + 4 * i, 4);
        put(x, v);
      }
    }
  };
  const std::size_t rowBytes = std::size_t{Header.width} * 3;
  for (std::uint32_t y = 0; y < c0.h; ++y) {
    std::uint8_t* out = band + std::size_t{c0.y0 - top} * rowBytes + std::size_t{y} * rowBytes +
                        std::size_t{c0.x0 - X0} * 3;
    if (!Sycc) {
      for (unsigned c = 0; c < n; ++c) gather(c, y, Samples.data() + c);
      Convert(reinterpret_cast<const std::uint8_t*>(Samples.data()), out, c0.w);
      continue;
    }
    std::uint32_t* s = Samples.data();
    for (std::uint32_t x = 0; x < c0.w; ++x, s += n) {
      // sYCC to RGB with opj_decompress's factors, in the first component's precision.
      const int prec = static_cast<int>(View[0].prec);
      const int offset = 1 << (prec - 1), upb = (1 << prec) - 1;
      const int yy = static_cast<int>(sample(0, x, y));
      const int cb = static_cast<int>(sample(1, x, y)) - offset;
      const int cr = static_cast<int>(sample(2, x, y)) - offset;
      const auto clip = [&](int v) { return static_cast<unsigned>(std::clamp(v, 0, upb)); };
      s[0] = clip(yy + static_cast<int>(1.402 * cr));
      s[1] = clip(yy - static_cast<int>(0.344 * cb + 0.714 * cr));
      s[2] = clip(yy + static_cast<int>(1.772 * cb));
    }
    Convert(reinterpret_cast<const std::uint8_t*>(Samples.data()), out, c0.w);
  }
  return true;
}

bool jp2Decoder_t::readRows(rowSink_t& sink) {
  if (!readHeader()) return false;
  if (!sink.begin(Header)) return false;
  const std::size_t rowBytes = std::size_t{Header.width} * 3;
  const std::uint64_t y1 = std::uint64_t{Y0} + Header.height;
  std::vector<std::uint8_t> band;
  std::uint32_t handed = 0;
  // Tiles in the codestream's order are read as they come, each once; otherwise each is found
  // by its number, which libopenjp2 does by going over the tiles before it again. A header box
  // that maps components needs libopenjp2's reading of whole tiles into the image.
  const bool inOrder = !AreaRows && Layout.tilesInOrder && !Layout.remaps;
  // Bands: the rows of one row of tiles, or of one area of a single tile.
  const std::uint32_t bandRows = AreaRows ? AreaRows : Tdy;
  const std::uint32_t bands = AreaRows ? (Header.height + AreaRows - 1) / AreaRows : Th;
  for (std::uint32_t k = 0; k < bands; ++k) {
    const std::uint64_t start = AreaRows ? Y0 : Ty0;
    const std::uint64_t bandTop = std::max<std::uint64_t>(start + std::uint64_t{k} * bandRows, Y0);
    const std::uint64_t bandEnd =
        std::min<std::uint64_t>(start + (std::uint64_t{k} + 1) * bandRows, y1);
    if (bandEnd <= bandTop) continue;
    const auto rowsIn = static_cast<std::uint32_t>(bandEnd - bandTop);
    bool ok = true;
    for (std::uint32_t tx = 0; tx < (AreaRows ? 1 : Tw) && ok; ++tx) {
      Io.firstError.clear();
      if (AreaRows) {
        ok = opj_set_decode_area(
                 Codec, Image, static_cast<OPJ_INT32>(X0), static_cast<OPJ_INT32>(bandTop),
                 static_cast<OPJ_INT32>(X0 + Header.width), static_cast<OPJ_INT32>(bandEnd)) &&
             opj_decode(Codec, Stream, Image);
        if (ok) viewImage();
      } else if (inOrder) {
        const step_t step = nextTile(k * Tw + tx);
        if (step == step_t::stopped_e) return false;
        ok = step == step_t::ok_e;
      } else {
        ok = opj_get_decoded_tile(Codec, Stream, Image, k * Tw + tx);
        if (ok) viewImage();
      }
      if (!ok) break;
      try {
        // Made once the first tile is decoded, not for a file that holds none.
        if (band.empty()) band.resize(rowBytes * std::min(bandRows, Header.height));
      } catch (const std::bad_alloc&) {
        return fail(
            makeProblem(fault_t::noMemory_e, "there is not enough memory to read the JPEG 2000"));
      }
      if (!tileToBand(static_cast<std::uint32_t>(bandTop), rowsIn, band.data())) return false;
    }
    if (!ok) {
      problem_t p = openjpegProblem("pixel data");
      if (Missing && p.fault != fault_t::truncated_e)
        p = makeProblem(fault_t::damaged_e,
                        "the file is a damaged JPEG 2000 (a tile holds no data)");
      if (p.fault != fault_t::truncated_e) return fail(p);
      if (!lacks(handed, rowBytes)) return true;
      try {
        const std::vector<std::uint8_t> black(rowBytes, 0);
        if (!sink.block(handed, Header.height - handed, black.data(), 0, false)) return false;
      } catch (const std::bad_alloc&) {
        return fail(
            makeProblem(fault_t::noMemory_e, "there is not enough memory to read the JPEG 2000"));
      }
      return true;
    }
    if (!sink.block(handed, rowsIn, band.data(), rowBytes, false)) return false;
    handed += rowsIn;
  }
  if (handed != Header.height)
    return fail(
        makeProblem(fault_t::damaged_e,
                    "the file is a damaged JPEG 2000 (its tiles do not cover the picture)"));
  return true;
}

}  // namespace

std::uint64_t jp2AreaBytes(std::uint64_t bytes) {
  return std::exchange(areaBytes, bytes);
}

std::unique_ptr<decoder_t> openJp2(std::unique_ptr<source_t> src, const limits_t& limits,
                                   problem_t& why) {
  return startDecoder<jp2Decoder_t>(std::move(src), limits, why, "JPEG 2000");
}

}  // namespace decode
