// JPEG through the libjpeg API, row by row. libjpeg reports errors by longjmp: every call into
// it is made from one of the guarded functions below, whose frames, like libjpeg's and the
// callbacks', hold no object with a destructor.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "decode/formats.h"
#include "decode/orient.h"
#include "pool/pool.h"

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

namespace decode {

namespace {

// Single-scan pictures of at least this many pixels are decoded on several threads, each
// decoding every few rows and skipping the rest (measured in bench/decode/jpeg_bench.cpp).
constexpr std::uint64_t bandPixels = std::uint64_t{3} << 20;
std::atomic<std::uint64_t> bandFrom{bandPixels};
constexpr unsigned bandThreads = 3;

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

// Skips n rows; false when libjpeg gave up.
bool guardedSkip(jpegState_t* s, JDIMENSION n) {
  if (setjmp(s->err.jump)) return false;
  jpeg_skip_scanlines(&s->cinfo, n);
  return true;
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

// One thread's share of a picture decoded in bands: its own decompressor over its own reader,
// and two chunks of rows the thread fills while the caller hands the other on.
struct band_t {
  std::unique_ptr<source_t> src;
  std::unique_ptr<jpegState_t> st;
  std::vector<std::uint8_t> chunk[2];
  bool ready[2] = {false, false};
  std::uint32_t good[2] = {0, 0};  // rows that came whole from the data
  int outcome[2] = {0, 0};         // 0 whole, 1 the data ran out, 2 libjpeg gave up or saw damage
  band_t() = default;
  band_t(const band_t&) = delete;
  band_t& operator=(const band_t&) = delete;
  ~band_t() {
    if (st && st->created) jpeg_destroy_decompress(&st->cinfo);
  }
};

struct bands_t {
  std::vector<std::unique_ptr<band_t>> band;
  std::uint32_t height = 0, rows = 0, chunks = 0;  // rows a chunk
  std::size_t rowBytes = 0;
  std::mutex lock;
  std::condition_variable changed;
  bool stop = false;
};

// Thread k: chunks k, k + n, k + 2n... of the picture, skipping the rows between.
void bandWork(bands_t& b, unsigned k) {
  band_t& me = *b.band[k];
  const auto n = static_cast<unsigned>(b.band.size());
  for (std::uint32_t c = k; c < b.chunks; c += n) {
    const unsigned slot = (c / n) % 2;
    {
      std::unique_lock<std::mutex> hold(b.lock);
      b.changed.wait(hold, [&] { return b.stop || !me.ready[slot]; });
      if (b.stop) return;
    }
    const std::uint32_t y0 = c * b.rows;
    const std::uint32_t rows = std::min(b.rows, b.height - y0);
    std::uint32_t good = 0;
    int outcome = 0;
    jpegState_t* st = me.st.get();
    if (y0 > st->cinfo.output_scanline && !guardedSkip(st, y0 - st->cinfo.output_scanline))
      outcome = 2;
    else if (st->err.damaged)
      outcome = 2;
    else if (st->err.sawEnd)
      outcome = 1;
    for (; outcome == 0 && good < rows; ++good) {
      const int got = guardedRow(st, me.chunk[slot].data() + good * b.rowBytes);
      if (got < 0 || (got == 0 && st->err.damaged)) outcome = 2;
      if (got == 0 && !st->err.damaged) outcome = 1;
      if (outcome) break;
    }
    {
      std::lock_guard<std::mutex> hold(b.lock);
      me.ready[slot] = true;
      me.good[slot] = good;
      me.outcome[slot] = outcome;
    }
    b.changed.notify_all();
    if (outcome) return;
  }
}

// Stops the threads and waits for them, however the caller leaves.
struct joiner_t {
  bands_t& b;
  pool::crew_t& threads;
  ~joiner_t() {
    {
      std::lock_guard<std::mutex> hold(b.lock);
      b.stop = true;
    }
    b.changed.notify_all();
    threads.join();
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
  bool bandRows(orienter_t& turn, std::uint8_t* bgr, bool& started);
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
    const bool whole = bandRows(turn, bgr.get(), started);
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

// Decodes a large single-scan picture on several threads; rows still reach turn in order.
// Each band reads the whole file's codes up to its rows, so bands are worth their cost only
// on cores that nothing else would use: they take idle cores of the pool, at least two.
// started is false when the threads could not be set up: the caller then decodes alone.
bool jpegDecoder_t::bandRows(orienter_t& turn, std::uint8_t* bgr, bool& started) {
  started = false;
  pool::share_t cores = pool::claim(bandThreads);
  const unsigned n = cores.count();
  if (n < 2) return false;
  bands_t b;
  b.height = StoredH;
  b.rowBytes = std::size_t{StoredW} * (Out == JCS_CMYK ? 4 : 3);
  b.rows = chunkRows();
  b.chunks = (StoredH + b.rows - 1) / b.rows;
  const long cap = static_cast<long>((std::uint64_t{256} << 20) + b.rowBytes * 64);
  try {
    for (unsigned k = 0; k < n; ++k) {
      auto band = std::make_unique<band_t>();
      band->src = Src->another();
      if (!band->src) return false;
      band->st = std::make_unique<jpegState_t>();
      std::memset(band->st.get(), 0, sizeof(jpegState_t));
      band->st->src.src = band->src.get();
      if (!guardedHeader(band->st.get(), cap) || !guardedStart(band->st.get(), Out, cap))
        return false;
      for (auto& c : band->chunk) c.resize(b.rowBytes * b.rows);
      b.band.push_back(std::move(band));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  pool::crew_t threads;
  joiner_t join{b, threads};
  if (threads.on(
          std::move(cores), [&b](unsigned k) { bandWork(b, k); }, 0) < n)
    return false;  // the joiner stops those that started
  started = true;
  const bool inverted = St->cinfo.saw_Adobe_marker != 0;
  for (std::uint32_t c = 0; c < b.chunks; ++c) {
    band_t& from = *b.band[c % n];
    const unsigned slot = (c / n) % 2;
    {
      std::unique_lock<std::mutex> hold(b.lock);
      b.changed.wait(hold, [&] { return from.ready[slot]; });
    }
    const std::uint32_t y0 = c * b.rows;
    for (std::uint32_t r = 0; r < from.good[slot]; ++r) {
      const std::uint8_t* row = from.chunk[slot].data() + r * b.rowBytes;
      if (Out == JCS_CMYK) inksToBgr(row, bgr, StoredW, inverted);
      if (!turn.row(y0 + r, Out == JCS_CMYK ? bgr : row)) return false;
    }
    if (from.outcome[slot] == 2) return fail(failureOf(*from.st, false));
    if (from.outcome[slot] == 1) {
      const std::uint32_t y = y0 + from.good[slot];
      if (!lacks(shownRows(Orientation, y, StoredW, StoredH), std::uint64_t{StoredW} * 3))
        return true;
      std::memset(bgr, 0, std::size_t{StoredW} * 3);
      for (std::uint32_t k = y; k < StoredH; ++k)
        if (!turn.row(k, bgr)) return false;
      return turn.finish();
    }
    {
      std::lock_guard<std::mutex> hold(b.lock);
      from.ready[slot] = false;
    }
    b.changed.notify_all();
  }
  return turn.finish();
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
