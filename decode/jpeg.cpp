// JPEG through the libjpeg API, row by row. libjpeg reports errors by longjmp: every call into
// it is made from one of the guarded functions below, whose frames, like libjpeg's and the
// callbacks', hold no object with a destructor.
#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "decode/formats.h"
#include "decode/orient.h"
#include "pool/queue.h"

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

namespace decode {

namespace {

// Single-scan pictures of at least this many pixels whose restart markers let a band start at
// its own rows are decoded in bands on several threads (bench/decode/jpeg_bands.sh).
constexpr std::uint64_t bandPixels = std::uint64_t{3} << 20;
std::atomic<std::uint64_t> bandFrom{bandPixels};
// The memory declared for bands: two chunks on each of three threads (the bands hold one chunk
// each on at most maxBands threads, the caller's included; more bands cost more CPU than the
// wall time they save, most so on a loaded machine).
constexpr unsigned bandThreads = 3;
constexpr unsigned maxBands = 2;
// A band decodes the rows of MCUs above it from the interval boundary before them, and one
// below: bands are taken only where that costs at most this share of the picture's rows.
constexpr std::uint64_t bandOverheadPercent = 4;
// Most header bytes (up to the scan's data) copied for each band.
constexpr std::size_t maxBandHead = std::size_t{4} << 20;

// More scans than any writer makes; a file with more is taken as damaged, not decoded for ever.
constexpr int maxScans = 1000;
// Each scan costs a pass over the blocks of its components, however few bits it holds: more
// full passes than this (writers make about 10, rarely 30) are taken as damaged.
constexpr std::uint64_t maxPasses = 100;

struct errMgr_t {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  bool sawEnd;   // the data ran out (libjpeg then reads an end-of-picture marker)
  bool damaged;  // corrupt entropy data before the end
  bool tooManyScans;
  char text[JMSG_LENGTH_MAX];
};

struct srcMgr_t {
  jpeg_source_mgr pub;
  source_t* src;
  bool readFailed;
  int restartShift;  // a band's data starts at this restart interval (mod 8)
  JOCTET buf[65536];
};

// libjpeg's pass counters, and the sink told of them while a file of several scans is read.
struct progressMgr_t {
  jpeg_progress_mgr pub;
  rowSink_t* sink;
  bool cancelled;
};

struct jpegState_t {
  jpeg_decompress_struct cinfo;
  errMgr_t err;
  srcMgr_t src;
  progressMgr_t progress;
  bool created;
};

errMgr_t* errOf(j_common_ptr c) {
  return reinterpret_cast<errMgr_t*>(c->err);
}

[[noreturn]] void errorExit(j_common_ptr c) {
  errMgr_t* e = errOf(c);
  (*c->err->format_message)(c, e->text);
  std::longjmp(e->jump, 1);
}

void emitMessage(j_common_ptr c, int level) {
  if (level >= 0) return;  // trace messages
  errMgr_t* e = errOf(c);
  ++c->err->num_warnings;
  const int code = c->err->msg_code;
  if (code == JWRN_JPEG_EOF) {
    e->sawEnd = true;
  } else if (!e->sawEnd && !e->damaged &&
             (code == JWRN_HUFF_BAD_CODE || code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC ||
              code == JWRN_ARITH_BAD_CODE)) {
    e->damaged = true;
    (*c->err->format_message)(c, e->text);
  }
}

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr d) {
  srcMgr_t* s = reinterpret_cast<srcMgr_t*>(d->src);
  const std::size_t n = s->src->read(s->buf, sizeof s->buf);
  if (n == 0) {
    if (s->src->failed()) {
      s->readFailed = true;
      d->err->msg_code = JERR_FILE_READ;
      (*d->err->error_exit)(reinterpret_cast<j_common_ptr>(d));
    }
    // The data ran out: libjpeg's own way, a warning and an end-of-picture marker.
    s->buf[0] = 0xFF;
    s->buf[1] = JPEG_EOI;
    s->pub.next_input_byte = s->buf;
    s->pub.bytes_in_buffer = 2;
    d->err->msg_code = JWRN_JPEG_EOF;
    (*d->err->emit_message)(reinterpret_cast<j_common_ptr>(d), -1);
    return TRUE;
  }
  s->pub.next_input_byte = s->buf;
  s->pub.bytes_in_buffer = n;
  return TRUE;
}

void skipInput(j_decompress_ptr d, long count) {
  if (count <= 0) return;
  srcMgr_t* s = reinterpret_cast<srcMgr_t*>(d->src);
  const auto n = static_cast<std::size_t>(count);
  if (n <= s->pub.bytes_in_buffer) {
    s->pub.next_input_byte += n;
    s->pub.bytes_in_buffer -= n;
    return;
  }
  s->src->seek(s->src->tell() + (n - s->pub.bytes_in_buffer));
  s->pub.bytes_in_buffer = 0;
}

void progress(j_common_ptr c) {
  if (c->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(c);
    if (d->input_scan_number > maxScans) {
      errOf(c)->tooManyScans = true;
      c->err->msg_code = JERR_NOT_COMPILED;  // any code: tooManyScans says why
      (*c->err->error_exit)(c);
    }
  }
  auto* p = reinterpret_cast<progressMgr_t*>(c->progress);
  if (p->sink && p->pub.pass_limit > 0 && p->pub.total_passes > 0) {
    const auto limit = static_cast<std::uint64_t>(p->pub.pass_limit);
    const std::uint64_t counter =
        std::min(static_cast<std::uint64_t>(std::max(p->pub.pass_counter, 0L)), limit);
    const auto passes = static_cast<std::uint64_t>(p->pub.total_passes);
    const auto completed = static_cast<std::uint64_t>(std::max(p->pub.completed_passes, 0));
    if (!p->sink->reading(std::min(completed, passes) * 1000 + counter * 1000 / limit,
                          passes * 1000)) {
      p->cancelled = true;
      c->err->msg_code = JERR_NOT_COMPILED;  // any code: cancelled says why
      (*c->err->error_exit)(c);
    }
  }
}

// The blocks every scan of a file covers, added up from its markers without decoding: the
// entropy-coded data after each scan's header is skipped by its FF00 stuffing and restart
// markers. Components are known by the header libjpeg has read. Ends at the end of the
// picture or of the data; false on a failing read.
class scanWalk_t {
  static constexpr int soi = 0xD8, sos = 0xDA, tem = 0x01;

 public:
  scanWalk_t(source_t& src, const jpeg_decompress_struct& ci) : Src(src), Ci(ci) {}
  bool run(std::uint64_t& blocks, std::uint64_t& scans) {
    blocks = scans = 0;
    Src.seek(0);
    if (next() != 0xFF || next() != soi) return !Src.failed();
    int m = marker();
    while (m >= 0 && m != JPEG_EOI) {
      if (m == soi || m == tem || (m >= 0xD0 && m <= 0xD7)) {
        m = marker();
        continue;
      }
      const int hi = next(), lo = next();
      if (lo < 0) break;
      const unsigned len = static_cast<unsigned>(hi << 8 | lo);
      if (len < 2) break;
      if (m != sos) {
        skip(len - 2);
        m = marker();
        continue;
      }
      ++scans;
      unsigned left = len - 2;
      int ns = 0;
      if (left) {
        ns = next();
        --left;
      }
      for (int k = 0; k < ns && left >= 2; ++k, left -= 2) {
        const int id = next();
        next();
        blocks += componentBlocks(id);
      }
      skip(left);
      m = entropyEnd();
    }
    return !Src.failed();
  }

 private:
  int next() {
    if (At == Len) {
      Len = Src.read(Buf, sizeof Buf);
      At = 0;
      if (Len == 0) return -1;
    }
    return Buf[At++];
  }
  void skip(std::uint64_t n) {
    if (n <= Len - At) {
      At += static_cast<std::size_t>(n);
      return;
    }
    Src.seek(Src.tell() + (n - (Len - At)));
    At = Len = 0;
  }
  // The code of the next marker: bytes up to an FF are passed over, as libjpeg does.
  int marker() {
    int c = next();
    while (c >= 0 && c != 0xFF) c = next();
    while (c == 0xFF) c = next();
    return c;
  }
  // The marker that ends a scan's entropy-coded data.
  int entropyEnd() {
    for (;;) {
      const void* ff = std::memchr(Buf + At, 0xFF, Len - At);
      if (!ff) {
        At = Len;
        if (next() < 0) return -1;
        --At;
        continue;
      }
      At = static_cast<std::size_t>(static_cast<const JOCTET*>(ff) - Buf) + 1;
      int c = next();
      while (c == 0xFF) c = next();
      if (c < 0) return -1;
      if (c != 0 && (c < 0xD0 || c > 0xD7)) return c;
    }
  }
  std::uint64_t componentBlocks(int id) const {
    for (int c = 0; c < Ci.num_components; ++c)
      if (Ci.comp_info[c].component_id == id)
        return std::uint64_t{Ci.comp_info[c].width_in_blocks} * Ci.comp_info[c].height_in_blocks;
    return 0;
  }

  source_t& Src;
  const jpeg_decompress_struct& Ci;
  JOCTET Buf[65536];
  std::size_t At = 0, Len = 0;
};

// Creates the decompressor and reads the header. False when libjpeg gave up.
bool guardedHeader(jpegState_t* s, long maxMemory) {
  s->cinfo.err = jpeg_std_error(&s->err.pub);
  s->err.pub.error_exit = errorExit;
  s->err.pub.emit_message = emitMessage;
  if (setjmp(s->err.jump)) return false;
  jpeg_create_decompress(&s->cinfo);
  s->created = true;
  s->cinfo.mem->max_memory_to_use = maxMemory;
  s->src.pub.init_source = initSource;
  s->src.pub.fill_input_buffer = fillInput;
  s->src.pub.skip_input_data = skipInput;
  s->src.pub.resync_to_restart = jpeg_resync_to_restart;
  s->src.pub.term_source = termSource;
  s->src.pub.bytes_in_buffer = 0;
  s->src.pub.next_input_byte = nullptr;
  s->cinfo.src = &s->src.pub;
  s->progress.pub.progress_monitor = progress;
  s->progress.sink = nullptr;
  s->progress.cancelled = false;
  s->cinfo.progress = &s->progress.pub;
  jpeg_save_markers(&s->cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&s->cinfo, TRUE);
  return true;
}

// Sets djpeg's defaults and starts decompressing (a file of several scans is read whole here).
bool guardedStart(jpegState_t* s, J_COLOR_SPACE out, long maxMemory) {
  if (setjmp(s->err.jump)) return false;
  s->cinfo.mem->max_memory_to_use = maxMemory;
  s->cinfo.out_color_space = out;
  s->cinfo.dct_method = JDCT_ISLOW;
  s->cinfo.do_fancy_upsampling = TRUE;
  s->cinfo.do_block_smoothing = TRUE;
  jpeg_start_decompress(&s->cinfo);
  return true;
}

// Reads one row; 1 when it came whole from the data, 0 when the data ran out or turned out
// damaged while it was made, -1 when libjpeg gave up.
int guardedRow(jpegState_t* s, JSAMPROW row) {
  if (setjmp(s->err.jump)) return -1;
  const bool before = s->err.sawEnd || s->err.damaged;
  jpeg_read_scanlines(&s->cinfo, &row, 1);
  return !before && (s->err.sawEnd || s->err.damaged) ? 0 : 1;
}

void inksToBgr(const std::uint8_t* s, std::uint8_t* d, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, s += 4, d += 3) {
    const unsigned k = inverted ? s[3] : 255u - s[3];
    for (int ch = 0; ch < 3; ++ch) {
      const unsigned ink = inverted ? s[ch] : 255u - s[ch];
      d[2 - ch] = static_cast<std::uint8_t>((ink * k + 127) / 255);
    }
  }
}

std::string mb(std::uint64_t bytes) {
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB";
}

problem_t tooManyScansProblem() {
  return makeProblem(fault_t::damaged_e, "the file is a JPEG with more than " +
                                             std::to_string(maxScans) +
                                             " scans, which is taken as damaged");
}

// The problem after libjpeg gave up (or saw damage) on the decompressor of s.
problem_t failureOf(const jpegState_t& s, bool inHeader) {
  const errMgr_t& e = s.err;
  const int code = e.pub.msg_code;
  if (s.src.readFailed) return s.src.src->problem();
  if (e.tooManyScans) return tooManyScansProblem();
  if (code == JERR_BAD_PRECISION)
    return makeProblem(fault_t::unsupported_e,
                       "the file is a JPEG with " + std::to_string(s.cinfo.data_precision) +
                           "-bit samples, which is not read (8-bit JPEG is)");
  if (code == JERR_SOF_UNSUPPORTED)
    return makeProblem(fault_t::unsupported_e,
                       "the file is a JPEG of a kind that is not read (lossless or hierarchical); "
                       "baseline and progressive JPEG are read");
  if (code == JERR_NO_BACKING_STORE)
    return makeProblem(fault_t::tooLarge_e,
                       "the file is a JPEG of " + std::to_string(s.cinfo.image_width) + " x " +
                           std::to_string(s.cinfo.image_height) +
                           " pixels that needs more memory to decode than is allowed");
  if (code == JERR_OUT_OF_MEMORY)
    return makeProblem(fault_t::noMemory_e, "memory ran out while decoding the JPEG");
  if (code == JERR_IMAGE_TOO_BIG || code == JERR_WIDTH_OVERFLOW || code == JERR_EMPTY_IMAGE)
    return makeProblem(fault_t::badSize_e,
                       "the file is a JPEG of a size that cannot be read: " + shellQuoted(e.text));
  if (e.sawEnd && inHeader)
    return makeProblem(fault_t::truncated_e,
                       "the file is incomplete: it ends within its JPEG header");
  return makeProblem(fault_t::damaged_e, "the file is a damaged JPEG: " + shellQuoted(e.text));
}

// A band's decompressor numbers its restart markers from its own first interval: the marker
// it meets is the file's, restartShift further on.
boolean resyncShifted(j_decompress_ptr d, int desired) {
  const srcMgr_t* s = reinterpret_cast<srcMgr_t*>(d->src);
  const int wanted = (desired + s->restartShift) & 7;
  if (d->unread_marker == JPEG_RST0 + wanted) {
    d->unread_marker = 0;
    return TRUE;
  }
  return jpeg_resync_to_restart(d, wanted);
}

// Where a single scan lets a band start at its own rows: the file up to the scan's data (the
// frame's height at heightAt), and for each row of MCUs that begins a restart interval the
// offset of that interval's data (0 for the others but the first).
struct restarts_t {
  std::vector<std::uint8_t> head;
  std::size_t heightAt = 0;
  std::vector<std::uint64_t> rowAt;
  std::uint32_t mcuRows = 0, rowsPerMcu = 0, mcusPerRow = 0;
};

// Finds the restart intervals of a single-scan picture by its markers, without decoding.
// False where bands cannot start at their own rows: no restart markers, markers out of
// sequence or missing, data that does not end in the end-of-picture marker, a failing read.
bool findRestarts(source_t& src, const jpeg_decompress_struct& ci, restarts_t& r) {
  if (ci.restart_interval == 0 || ci.arith_code || ci.comps_in_scan != ci.num_components ||
      ci.image_height == 0)
    return false;
  if (ci.num_components == 1) {
    if (ci.max_v_samp_factor != 1) return false;
    r.mcusPerRow = ci.comp_info[0].width_in_blocks;
    r.mcuRows = ci.comp_info[0].height_in_blocks;
    r.rowsPerMcu = DCTSIZE;
  } else {
    const std::uint32_t mw = static_cast<std::uint32_t>(ci.max_h_samp_factor) * DCTSIZE;
    r.rowsPerMcu = static_cast<std::uint32_t>(ci.max_v_samp_factor) * DCTSIZE;
    r.mcusPerRow = (ci.image_width + mw - 1) / mw;
    r.mcuRows = (ci.image_height + r.rowsPerMcu - 1) / r.rowsPerMcu;
  }
  const std::uint64_t interval = ci.restart_interval;
  const std::uint64_t mcus = std::uint64_t{r.mcusPerRow} * r.mcuRows;
  const std::uint64_t intervals = (mcus + interval - 1) / interval;
  r.rowAt.assign(r.mcuRows, 0);

  JOCTET buf[16384];
  std::uint64_t at = 0;  // file offset of buf[0]
  std::size_t len = 0, k = 0;
  const auto next = [&]() -> int {
    if (k == len) {
      at += len;
      len = src.read(buf, sizeof buf);
      k = 0;
      if (len == 0) return -1;
    }
    return buf[k++];
  };
  const auto pos = [&] { return at + k; };
  src.seek(0);
  // The markers up to the scan: its header ends the head.
  if (next() != 0xFF || next() != 0xD8) return false;
  std::uint64_t sosEnd = 0;
  while (sosEnd == 0) {
    int c = next();
    while (c == 0xFF) c = next();
    if (c < 0) return false;
    const std::uint64_t segment = pos();
    const int hi = next(), lo = next();
    if (lo < 0) return false;
    const unsigned seglen = static_cast<unsigned>(hi << 8 | lo);
    if (seglen < 2) return false;
    if (c == 0xC0 || c == 0xC1) r.heightAt = static_cast<std::size_t>(segment + 3);
    for (unsigned n = 2; n < seglen; ++n)
      if (next() < 0) return false;
    if (c == 0xDA) sosEnd = segment + seglen;
  }
  if (r.heightAt == 0 || sosEnd > maxBandHead) return false;
  // The entropy-coded data: its restart markers in sequence, then the end of the picture.
  std::uint64_t count = 0;  // markers met
  for (;;) {
    int c = next();
    if (c < 0) return false;
    if (c != 0xFF) continue;
    c = next();
    while (c == 0xFF) c = next();
    if (c < 0) return false;
    if (c == 0) continue;
    if (c >= 0xD0 && c <= 0xD7) {
      if (c - 0xD0 != static_cast<int>(count & 7) || count + 1 >= intervals) return false;
      ++count;
      const std::uint64_t first = count * interval;  // the interval's first MCU
      if (first % r.mcusPerRow == 0)
        r.rowAt[static_cast<std::size_t>(first / r.mcusPerRow)] = pos();
      continue;
    }
    if (c != JPEG_EOI || count + 1 != intervals) return false;
    break;
  }
  if (src.failed()) return false;
  r.head.resize(static_cast<std::size_t>(sosEnd));
  src.seek(0);
  if (src.read(r.head.data(), r.head.size()) != r.head.size()) return false;
  r.rowAt[0] = sosEnd;
  return true;
}

// A band's bytes: the file's header with the band's height, then the file from the band's
// first restart interval on.
class bandSource_t final : public source_t {
 public:
  bandSource_t(std::vector<std::uint8_t> head, std::unique_ptr<source_t> file, std::uint64_t from)
      : Head(std::move(head)), File(std::move(file)), From(from) {
    Size = Head.size() + (File->size() > From ? File->size() - From : 0);
  }
  std::size_t read(void* buf, std::size_t n) override {
    auto* p = static_cast<std::uint8_t*>(buf);
    std::size_t got = 0;
    if (Pos < Head.size()) {
      got = static_cast<std::size_t>(std::min<std::uint64_t>(n, Head.size() - Pos));
      std::memcpy(p, Head.data() + Pos, got);
    }
    if (got < n) {
      File->seek(From + (Pos + got - Head.size()));
      got += File->read(p + got, n - got);
      if (File->failed()) Problem = File->problem();
    }
    Pos += got;
    return got;
  }
  void seek(std::uint64_t pos) override { Pos = pos; }
  std::uint64_t tell() const override { return Pos; }

 private:
  std::vector<std::uint8_t> Head;
  std::unique_ptr<source_t> File;
  std::uint64_t From;
  std::uint64_t Pos = 0;
};

// One band: its rows [y0, y1) of the picture, decoded from stored row `from` (the start of an
// interval above them) by a decompressor of its own, into a chunk of rows.
struct band_t {
  std::unique_ptr<source_t> src;
  std::unique_ptr<jpegState_t> st;
  std::vector<std::uint8_t> chunk, ink;
  std::uint32_t from = 0, y0 = 0, y1 = 0;
  enum outcome_t { whole_e, failed_e, stopped_e, left_e } outcome = whole_e;
  band_t() = default;
  band_t(const band_t&) = delete;
  band_t& operator=(const band_t&) = delete;
  ~band_t() {
    if (st && st->created) jpeg_destroy_decompress(&st->cinfo);
  }
};

class jpegDecoder_t final : public fileDecoder_t {
 public:
  jpegDecoder_t(std::unique_ptr<source_t> src, const limits_t& limits)
      : fileDecoder_t(std::move(src), limits) {
    St = std::make_unique<jpegState_t>();
    std::memset(St.get(), 0, sizeof(jpegState_t));
    St->src.src = Src.get();
  }
  ~jpegDecoder_t() override {
    if (St->created) jpeg_destroy_decompress(&St->cinfo);
  }

  bool start(problem_t& why);

 private:
  bool readRows(rowSink_t& sink) override;
  problem_t failure(bool inHeader) const { return failureOf(*St, inHeader); }
  bool bandRows(orienter_t& turn, bool& started);
  // A band's rows handed at once: about 256 KB, which stays in the core's cache between
  // the decoding and the sink's pass over them; whole rows of MCUs.
  std::uint32_t bandChunkRows(std::uint32_t group) const {
    const std::size_t rowBytes = std::size_t{StoredW} * 3;
    const auto fit =
        static_cast<std::uint32_t>(std::max<std::size_t>(1, (std::size_t{256} << 10) / rowBytes));
    return std::clamp(fit / group, 1u, 16u) * group;
  }
  // Rows of a chunk decoded on one thread: about 1 MB, whole rows of blocks.
  std::uint32_t chunkRows() const {
    const std::size_t rowBytes = std::size_t{StoredW} * (Out == JCS_CMYK ? 4 : 3);
    const auto group = static_cast<std::uint32_t>(St->cinfo.max_v_samp_factor) * DCTSIZE;
    const auto fit =
        static_cast<std::uint32_t>(std::max<std::size_t>(1, (std::size_t{1} << 20) / rowBytes));
    return std::clamp(fit / group, 1u, 16u) * group;
  }

  std::unique_ptr<jpegState_t> St;
  J_COLOR_SPACE Out = JCS_EXT_BGR;
  unsigned Orientation = 1;
  std::uint32_t StoredW = 0, StoredH = 0;
  std::uint64_t CoefBytes = 0;
  bool MultiScan = false;
  bool TooShort = false;  // the file cannot hold the scans its header announces
};

bool jpegDecoder_t::start(problem_t& why) {
  const long cap = static_cast<long>(Limits.decoderWorkBytes);
  if (!guardedHeader(St.get(), cap)) {
    why = failure(true);
    return false;
  }
  jpeg_decompress_struct& ci = St->cinfo;
  switch (ci.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
      Out = JCS_EXT_BGR;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      Out = JCS_CMYK;
      break;
    default:
      why = makeProblem(fault_t::unsupported_e,
                        "the file is a JPEG with " + std::to_string(ci.num_components) +
                            " colour components of unknown meaning, which is not read "
                            "(grey, RGB, YCbCr, CMYK and YCCK are)");
      return false;
  }
  for (jpeg_saved_marker_ptr m = ci.marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
        std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      Orientation = exifOrientation(m->data, m->data_length);
      break;
    }
  StoredW = ci.image_width;
  StoredH = ci.image_height;
  MultiScan = jpeg_has_multiple_scans(&ci) != 0;
  std::uint64_t blocks = 0;
  for (int c = 0; c < ci.num_components; ++c)
    blocks += std::uint64_t{ci.comp_info[c].width_in_blocks} * ci.comp_info[c].height_in_blocks;
  // A file of several scans is held whole as coefficients: 64 of 2 bytes a block.
  if (MultiScan) CoefBytes = blocks * 128;
  if (MultiScan && blocks > 0) {
    const std::uint64_t at = Src->tell();
    std::uint64_t covered = 0, scans = 0;
    const bool read = std::make_unique<scanWalk_t>(*Src, ci)->run(covered, scans);
    Src->seek(at);
    if (!read) {
      why = Src->problem();
      return false;
    }
    if (covered > maxPasses * blocks) {
      why = makeProblem(fault_t::damaged_e,
                        "the file is a damaged JPEG: its " + std::to_string(scans) +
                            " scans go over the picture " +
                            std::to_string((covered + blocks - 1) / blocks) +
                            " times, where at most " + std::to_string(maxPasses) + " are read");
      return false;
    }
    if (scans > static_cast<std::uint64_t>(maxScans)) {
      why = tooManyScansProblem();
      return false;
    }
  }

  Header.width = StoredW;
  Header.height = StoredH;
  Header.format = pixfmt_t::bgr24_e;
  Header.formatName = "JPEG";
  Header.workBytes = CoefBytes;
  // Decoded on several threads: two chunks each.
  if (!MultiScan && std::uint64_t{StoredW} * StoredH >= bandFrom.load())
    Header.workBytes +=
        std::uint64_t{2} * bandThreads * chunkRows() * StoredW * (Out == JCS_CMYK ? 4 : 3);
  orientHeader(Header, Orientation);
  if (Header.workBytes > Limits.decoderWorkBytes) {
    why = makeProblem(fault_t::tooLarge_e,
                      "the file is a " + std::string(MultiScan ? "progressive " : "") + "JPEG of " +
                          std::to_string(StoredW) + " x " + std::to_string(StoredH) +
                          " pixels, which needs " + mb(Header.workBytes) +
                          " to decode, more than is allowed (" + mb(Limits.decoderWorkBytes) + ")");
    return false;
  }
  // Every block takes at least one bit of Huffman code, so a shorter file cannot hold the
  // picture: do not build a whole-picture buffer for it.
  if ((CoefBytes > 0 || Orientation >= 5) && !ci.arith_code && Src->size() < blocks / 8)
    TooShort = true;
  return true;
}

bool jpegDecoder_t::readRows(rowSink_t& sink) {
  if (!sink.begin(Header)) return false;
  if (TooShort) {
    if (lacks(0, std::uint64_t{Header.width} * 3) && !blackRows(sink, Header)) return false;
    return true;
  }
  orienter_t turn(sink, Orientation, StoredW, StoredH);
  const std::uint64_t rowBytes = std::uint64_t{StoredW} * 3;
  std::unique_ptr<std::uint8_t[]> bgr, cmyk;
  try {
    bgr.reset(new std::uint8_t[rowBytes]);
    if (Out == JCS_CMYK) cmyk.reset(new std::uint8_t[std::uint64_t{StoredW} * 4]);
  } catch (const std::bad_alloc&) {
    return fail(makeProblem(fault_t::noMemory_e, "memory ran out while decoding the JPEG"));
  }
  if (!turn.prepare())
    return fail(makeProblem(fault_t::noMemory_e, "memory ran out while decoding the JPEG"));

  if (!MultiScan && std::uint64_t{StoredW} * StoredH >= bandFrom.load()) {
    bool started = false;
    const bool whole = bandRows(turn, started);
    if (started) return whole;
  }
  const bool inverted = St->cinfo.saw_Adobe_marker != 0;
  std::uint32_t y = 0;
  bool cut = false;
  {
    const long cap = static_cast<long>(CoefBytes + (std::uint64_t{256} << 20) + rowBytes * 64);
    // Several scans are read whole before the first row: the sink hears of each pass.
    if (MultiScan) St->progress.sink = &sink;
    const bool started = guardedStart(St.get(), Out, cap);
    St->progress.sink = nullptr;
    if (St->progress.cancelled) return false;
    if (!started) return fail(failure(false));
    if (St->err.damaged) return fail(failure(false));
    // In a file of several scans that ends early, every row is partly made: none is whole,
    // but libjpeg's rows are handed as they are. A single scan cut before its first row
    // has no row at all.
    if (St->err.sawEnd) ended(0);
    cut = St->err.sawEnd && !MultiScan;
    for (; y < StoredH && !cut; ++y) {
      JSAMPROW row = Out == JCS_CMYK ? cmyk.get() : bgr.get();
      const int got = guardedRow(St.get(), row);
      if (got < 0) return fail(failure(false));
      if (got == 0 && St->err.damaged) return fail(failure(false));
      if (got == 0) {
        cut = true;
        break;
      }
      if (Out == JCS_CMYK) inksToBgr(cmyk.get(), bgr.get(), StoredW, inverted);
      if (!turn.row(y, bgr.get())) return false;
    }
  }
  if (cut) {
    if (!lacks(shownRows(Orientation, St->err.sawEnd && MultiScan ? 0 : y, StoredW, StoredH),
               rowBytes))
      return true;
    std::memset(bgr.get(), 0, rowBytes);
    for (; y < StoredH; ++y)
      if (!turn.row(y, bgr.get())) return false;
  }
  return turn.finish();
}

// Decodes a large single-scan picture in bands on several threads, each band from the restart
// interval at or above its rows, so that no band decodes the codes of the rows before it: for
// a sink that takes blocks in any order (lanes), as the file stores its rows. started is false
// where the file, the sink or the pool does not allow bands, or they cannot be set up: the
// caller then decodes alone.
bool jpegDecoder_t::bandRows(orienter_t& turn, bool& started) {
  started = false;
  rowSink_t& sink = turn.sink();
  const unsigned lanes = std::min(sink.lanes(), maxBands);
  if (Orientation != 1 || lanes < 2) return false;
  pool::queue_t queue(lanes - 1);
  const unsigned n = queue.size();
  if (n < 2) return false;
  const std::size_t rowBytes = std::size_t{StoredW} * 3;
  const long cap = static_cast<long>((std::uint64_t{256} << 20) + rowBytes * 64);
  restarts_t r;
  std::vector<std::unique_ptr<band_t>> bands;
  try {
    {
      const std::unique_ptr<source_t> scan = Src->another();
      if (!scan || !findRestarts(*scan, St->cinfo, r)) return false;
    }
    // Rows of MCUs [m0, m1) for each band, decoded from the interval start above m0.
    std::uint64_t extra = 0;
    for (unsigned b = 0; b < n; ++b) {
      const auto m0 = static_cast<std::uint32_t>(std::uint64_t{r.mcuRows} * b / n);
      const auto m1 = static_cast<std::uint32_t>(std::uint64_t{r.mcuRows} * (b + 1) / n);
      if (m0 == m1) continue;
      std::uint32_t from = m0 == 0 ? 0 : m0 - 1;
      while (from > 0 && r.rowAt[from] == 0) --from;
      extra += (m0 - from) + (m1 < r.mcuRows ? 1 : 0);
      auto band = std::make_unique<band_t>();
      band->from = from * r.rowsPerMcu;
      band->y0 = m0 * r.rowsPerMcu;
      band->y1 = std::min(m1 * r.rowsPerMcu, StoredH);
      bands.push_back(std::move(band));
    }
    if (bands.size() < 2 || extra * 100 > std::uint64_t{r.mcuRows} * bandOverheadPercent)
      return false;
    for (auto& band : bands) {
      std::vector<std::uint8_t> head = r.head;
      const std::uint32_t height = StoredH - band->from;
      head[r.heightAt] = static_cast<std::uint8_t>(height >> 8);
      head[r.heightAt + 1] = static_cast<std::uint8_t>(height);
      std::unique_ptr<source_t> file = Src->another();
      if (!file) return false;
      band->src = std::make_unique<bandSource_t>(std::move(head), std::move(file),
                                                 r.rowAt[band->from / r.rowsPerMcu]);
      band->st = std::make_unique<jpegState_t>();
      std::memset(band->st.get(), 0, sizeof(jpegState_t));
      jpegState_t* st = band->st.get();
      st->src.src = band->src.get();
      const std::uint64_t firstMcu = std::uint64_t{band->from / r.rowsPerMcu} * r.mcusPerRow;
      st->src.restartShift = static_cast<int>((firstMcu / St->cinfo.restart_interval) & 7);
      if (!guardedHeader(st, cap)) return false;
      st->src.pub.resync_to_restart = resyncShifted;
      if (!guardedStart(st, Out, cap)) return false;
      band->chunk.resize(rowBytes * bandChunkRows(r.rowsPerMcu));
      if (Out == JCS_CMYK) band->ink.resize(std::size_t{StoredW} * 4);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  started = true;
  const std::uint32_t rows = bandChunkRows(r.rowsPerMcu);
  const bool inverted = St->cinfo.saw_Adobe_marker != 0;
  std::atomic<std::size_t> firstBad{bands.size()};
  std::atomic<bool> stop{false};
  const auto work = [&](std::size_t b, unsigned slot) {
    band_t& me = *bands[b];
    jpegState_t* st = me.st.get();
    const auto failed = [&](band_t::outcome_t o) {
      me.outcome = o;
      for (std::size_t was = firstBad; b < was && !firstBad.compare_exchange_weak(was, b);) {
      }
      return false;
    };
    for (std::uint32_t y = me.from; y < me.y1;) {
      // A band after one that failed is not wanted.
      if (stop.load(std::memory_order_relaxed) || firstBad.load(std::memory_order_relaxed) < b)
        return failed(band_t::left_e);
      std::uint32_t got = 0;
      for (; got < rows && y < me.y1; ++y) {
        const bool kept = y >= me.y0;
        std::uint8_t* to = me.chunk.data() + (kept ? got * rowBytes : 0);
        if (guardedRow(st, Out == JCS_CMYK ? me.ink.data() : to) != 1)
          return failed(band_t::failed_e);
        if (!kept) continue;
        if (Out == JCS_CMYK) inksToBgr(me.ink.data(), to, StoredW, inverted);
        ++got;
      }
      if (got > 0 && !sink.blockOn(slot, y - got, got, me.chunk.data(), rowBytes, false)) {
        stop = true;
        return failed(band_t::stopped_e);
      }
    }
    return true;
  };
  const std::size_t done = queue.run(bands.size(), work);
  if (done == bands.size()) return turn.finish();
  if (stop.load()) return false;
  return fail(failureOf(*bands[done]->st, false));
}

}  // namespace

std::uint64_t jpegBandsFrom(std::uint64_t pixels) {
  return bandFrom.exchange(pixels);
}

std::unique_ptr<decoder_t> openJpeg(std::unique_ptr<source_t> src, const limits_t& limits,
                                    problem_t& why) {
  return startDecoder<jpegDecoder_t>(std::move(src), limits, why, "JPEG");
}

}  // namespace decode
