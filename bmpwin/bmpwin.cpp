#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <istream>
#include <mutex>
#include <ostream>
#include <system_error>
#include <vector>

#include "bmpw.h"
#include "encode/encode.h"
#include "platform/replace.h"
#include "pool/pool.h"
#include "pool/queue.h"

static_assert(std::endian::native == std::endian::little,
              "palette entries and header fields are stored little-endian");

namespace fs = std::filesystem;
using platform::replaceFile_t;

// ---------------------------------------------------------------------------------------------
// Byte matrix

byteMatr_t::byteMatr_t(std::uint32_t r, std::uint64_t c) {
  sizes(r, c);
}

byteMatr_t::~byteMatr_t() {
  killRows();
}

bool byteMatr_t::sizes(std::uint32_t r, std::uint64_t c, std::uint64_t maxBytes) {
  killRows();
  // Checked before rounding, so that no length wraps round into a short row.
  const std::uint64_t rounded =
      c > UINT32_MAX ? std::uint64_t{UINT32_MAX} + 1 : (c + 3) & ~std::uint64_t{3};
  rows = r;
  clms = static_cast<std::uint32_t>(std::min<std::uint64_t>(rounded, UINT32_MAX & ~3u));
  if (rounded > UINT32_MAX || rounded * r > maxBytes) return false;
  if (r == 0) return true;

  RowPtrs = new (std::nothrow) HGLOBAL[r];
  if (RowPtrs == nullptr) return false;
  // Every row is a block of its own; a large picture's blocks share one mapping.
  if (!platform::GlobalAllocRows(platform::GHND, clms, r, RowPtrs)) {
    delete[] RowPtrs;
    RowPtrs = nullptr;
    return false;
  }
  return true;
}

void byteMatr_t::killRows() {
  if (RowPtrs == nullptr) return;
  for (std::uint32_t i = 0; i < rows; ++i) platform::GlobalFree(RowPtrs[i]);
  delete[] RowPtrs;
  RowPtrs = nullptr;
}

std::ostream& operator<<(std::ostream& ostr, const byteMatr_t& ctMatr) {
  if (!ctMatr) return ostr;
  for (std::uint32_t r = ctMatr.rows; r-- > 0;) {
    rowLock_t row(ctMatr, r);
    ostr.write(reinterpret_cast<const char*>(row.data()), ctMatr.clms);
  }
  return ostr;
}

std::istream& operator>>(std::istream& istr, byteMatr_t& ctMatr) {
  if (!ctMatr) return istr;
  for (std::uint32_t r = ctMatr.rows; r-- > 0;) {
    rowLock_t row(ctMatr, r);
    istr.read(reinterpret_cast<char*>(row.data()), ctMatr.clms);
  }
  return istr;
}

// ---------------------------------------------------------------------------------------------
// Palette

void fill(std::int32_t* Adr, unsigned n, const unsigned char* Val) {
  n = std::min(n, 256u);
  for (unsigned i = 0; i < n; ++i) {
    const std::uint32_t v = Val ? Val[i] : i * 256 / n;
    Adr[i] = static_cast<std::int32_t>(v * 0x10101u);
  }
}

palette_t::palette_t(unsigned nBits) {
  bits(nBits);
}

palette_t::palette_t(const palette_t& plt) {
  copy(plt);
}

palette_t::~palette_t() {
  kill();
}

void palette_t::bits(unsigned nBits) {
  kill();
  build(nBits);
}

unsigned palette_t::bits() const {
  switch (lenLUT) {
    case 256:
      return 8;
    case 16:
      return 4;
    case 2:
      return 1;
    default:
      return 24;
  }
}

void palette_t::build(unsigned nBits) {
  if (nBits != 1 && nBits != 4 && nBits != 8 && nBits != 24) nBits = 8;
  lenLUT = static_cast<std::uint16_t>(nBits == 24 ? 0 : 1u << nBits);
  LUT = lenLUT ? new std::int32_t[lenLUT] : nullptr;
  // 8 bits: the grey scale. 1 and 4 bits get black to white too, so a new picture of those
  // depths shows something sensible before its caller sets colours.
  static constexpr unsigned char blackWhite[2] = {0, 255};
  static constexpr auto greys16 = [] {
    std::array<unsigned char, 16> g{};
    for (unsigned i = 0; i < 16; ++i) g[i] = static_cast<unsigned char>(i * 17);
    return g;
  }();
  if (nBits == 8) fill(LUT, 256, nullptr);
  if (nBits == 4) fill(LUT, 16, greys16.data());
  if (nBits == 1) fill(LUT, 2, blackWhite);
}

void palette_t::color(unsigned clr, int red, int grn, int blu) {
  if (clr >= lenLUT) return;
  // Components are not clamped: out-of-range values spill into the neighbouring bytes.
  const auto v = (static_cast<std::uint32_t>(red) * 256u + static_cast<std::uint32_t>(grn)) * 256u +
                 static_cast<std::uint32_t>(blu);
  LUT[clr] = static_cast<std::int32_t>(v);
}

void palette_t::copy(const palette_t& plt) {
  lenLUT = plt.lenLUT;
  LUT = nullptr;
  if (lenLUT) {
    LUT = new std::int32_t[lenLUT];
    std::memcpy(LUT, plt.LUT, 4u * lenLUT);
  }
}

void palette_t::kill() {
  delete[] LUT;
  LUT = nullptr;
  lenLUT = 0;
}

palRGB_t palette_t::entry(unsigned i) const {
  palRGB_t e;
  std::memcpy(&e, &LUT[i], 4);
  return e;
}

std::ostream& operator<<(std::ostream& ostr, const palette_t& plt) {
  return ostr.write(reinterpret_cast<const char*>(plt.LUT), 4 * std::streamsize{plt.lenLUT});
}

std::istream& operator>>(std::istream& istr, palette_t& plt) {
  if (plt.lenLUT) istr.read(reinterpret_cast<char*>(plt.LUT), 4 * std::streamsize{plt.lenLUT});
  return istr;
}

// ---------------------------------------------------------------------------------------------
// Header

const std::array<std::uint8_t, 54> BMPhdr = encode::bmpTemplate;

const std::array<std::int8_t, 15> equBytes = {0,  1,  12, 13, 14, 15, 16, 17,
                                              20, 21, 24, 25, 26, 27, 29};

namespace {

std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::string n2s(std::uint64_t v) {
  return std::to_string(v);
}

problem_t refusal(fault_t f, std::string text) {
  return {f, 0, std::move(text)};
}

const char* const notBitmapText = "the file is not a Windows bitmap";

problem_t depthRefusal(std::uint64_t depth) {
  return refusal(fault_t::unsupported_e, "unsupported kind of bitmap: " + n2s(depth) +
                                             " bits per pixel (1, 4, 8 and 24 are read)");
}

problem_t dataOffsetRefusal(std::uint64_t offset) {
  return refusal(fault_t::damaged_e,
                 offset > 65535 ? "unsupported kind of bitmap: pixel data at offset " +
                                      n2s(offset) + " (beyond 65535)"
                                : "the file is damaged: its pixel data would start at offset " +
                                      n2s(offset) + ", inside its header or palette");
}

problem_t badSizeRefusal() {
  return refusal(fault_t::badSize_e,
                 "the picture's width or height is beyond " + n2s(maxPictureSide) + " pixels");
}

// Why a header differs from the template, at the first compared position that does.
problem_t checkTemplate(const std::uint8_t* h) {
  for (std::int8_t pos : equBytes) {
    const auto at = static_cast<std::size_t>(pos);
    if (h[at] == BMPhdr[at]) continue;
    if (at <= 1) return refusal(fault_t::notPicture_e, notBitmapText);
    if (at <= 13) return dataOffsetRefusal(u32(h + 10));
    if (at <= 17)
      return refusal(fault_t::unsupported_e, "unsupported kind of bitmap: information header of " +
                                                 n2s(u32(h + 14)) + " bytes (only 40 is read)");
    if (at <= 25 && at > 21 && static_cast<std::int32_t>(u32(h + 22)) < 0)
      return refusal(fault_t::unsupported_e,
                     "unsupported kind of bitmap: rows stored top row first");
    if (at <= 25) return badSizeRefusal();
    if (at <= 27)
      return refusal(fault_t::unsupported_e, "unsupported kind of bitmap: " + n2s(u16(h + 26)) +
                                                 " colour planes (only 1 is read)");
    return depthRefusal(u16(h + 28));
  }
  return {};
}

}  // namespace

std::array<std::uint8_t, 54> headerBytes(const bmpHdr_t& bmpHdr) {
  return encode::bmpHeader(bmpHdr.clms, bmpHdr.rows, bmpHdr.palet.bits(), bmpHdr.palet.lenLUT);
}

std::ostream& operator<<(std::ostream& ostr, const bmpHdr_t& bmpHdr) {
  const auto h = headerBytes(bmpHdr);
  ostr.seekp(0);
  ostr.write(reinterpret_cast<const char*>(h.data()), h.size());
  return ostr << bmpHdr.palet;
}

std::istream& operator>>(std::istream& istr, bmpHdr_t& bmpHdr) {
  bmpHdr.rows = bmpHdr.clms = 0;
  bmpHdr.problem = {};
  bmpHdr.dataOffset = bmpHdr.fileSize = 0;
  bmpHdr.ownLayout = false;

  istr.seekg(0, std::ios::end);
  const std::streamoff end = istr.tellg();
  bmpHdr.fileSize = end > 0 ? static_cast<std::uint64_t>(end) : 0;

  std::uint8_t h[54];
  istr.seekg(0);
  istr.read(reinterpret_cast<char*>(h), sizeof h);
  if (!istr.good()) {
    istr.clear();
    bmpHdr.problem = refusal(fault_t::notPicture_e, notBitmapText);
    return istr;
  }
  bmpHdr.problem = checkTemplate(h);
  const unsigned depth = h[28];
  const std::uint32_t compression = u32(h + 30);
  if (bmpHdr.problem) return istr;
  if (depth != 1 && depth != 4 && depth != 8 && depth != 24) {
    bmpHdr.problem = depthRefusal(depth);
    return istr;
  }
  if (compression != 0) {
    static const char* const names[] = {
        "none", "RLE8", "RLE4", "bit fields", "JPEG", "PNG", "alpha bit fields"};
    const std::string name = compression < 7 ? names[compression] : "method " + n2s(compression);
    bmpHdr.problem = refusal(fault_t::compression_e,
                             "unsupported kind of bitmap: compressed pixel data (" + name + ")");
    return istr;
  }

  // A short palette holds the colours-used count of entries; the rest of the table is black.
  const std::uint32_t used = u32(h + 46);
  const std::uint32_t full = depth == 24 ? 0 : 1u << depth;
  const std::uint32_t inFile = (used == 0 || used > full) ? full : used;
  // Rows that would start inside the header or the palette contradict them: which of the two
  // is wrong cannot be told, so such a file is not read at all. Rows that start beyond the end
  // of the file are simply missing (an incomplete file).
  const std::uint64_t paletteEnd = 54 + 4 * std::uint64_t{inFile};
  const std::uint64_t offset = u32(h + 10);
  if (offset < paletteEnd) {
    bmpHdr.problem = dataOffsetRefusal(offset);
    return istr;
  }

  palette_t& pal = bmpHdr.palet;
  pal.bits(depth);
  if (full) std::memset(pal.LUT, 0, 4u * full);
  // A read that stops short of the palette's end is read on (a stream says end of file after
  // any short read); one that gets nothing is the end: the file lacks its palette and its rows.
  char* const lut = reinterpret_cast<char*>(pal.LUT);
  const std::streamsize want = 4 * std::streamsize{inFile};
  std::streamsize got = 0;
  while (got < want && !istr.bad()) {
    istr.clear();
    istr.read(lut + got, want - got);
    if (istr.gcount() == 0) break;
    got += istr.gcount();
  }
  if (got < want) {
    istr.clear(istr.rdstate() & std::ios::badbit);
    std::memset(lut, 0, static_cast<std::size_t>(want));
    bmpHdr.problem = refusal(fault_t::truncated_e, incompleteText(0, u16(h + 22)));
    return istr;
  }
  bmpHdr.clms = u16(h + 18);
  bmpHdr.rows = u16(h + 22);
  bmpHdr.dataOffset = offset;
  bmpHdr.ownLayout = (depth == 24 ? used == 0 : (used == 0 || used == full)) &&
                     offset == 54 + 4 * std::uint64_t{full};
  return istr;
}

// ---------------------------------------------------------------------------------------------
// Bitmap file

bmpFilebuf_t::bmpFilebuf_t() : Buffer(new (std::nothrow) char[bufferBytes]) {
  // Without the large buffer the stream still works, only with more system calls.
  if (Buffer) pubsetbuf(Buffer.get(), static_cast<std::streamsize>(bufferBytes));
}

// Written out before the buffer goes.
bmpFilebuf_t::~bmpFilebuf_t() {
  close();
}

std::streamsize bmpFilebuf_t::xsputn(const char* s, std::streamsize n) {
  // The file buffer writes anything of 1 KiB or more straight to the file; a row that fits
  // into the buffer is copied there instead.
  if (n <= epptr() - pptr()) return std::streambuf::xsputn(s, n);
  return std::filebuf::xsputn(s, n);
}

bmpFstream_t::bmpFstream_t(const char* Fname, std::ios::openmode mode) : std::iostream(nullptr) {
  std::ios::rdbuf(&Buf);
  if (Fname != nullptr && Buf.open(Fname, mode) == nullptr) setstate(std::ios::failbit);
}

bmp_t::bmp_t(const char* Fname, openMode_t mode, int nBits, readProgress_t progress,
             const decode::limits_t& limits)
    : openMode(mode), Progress(std::move(progress)), Limits(limits) {
  open(Fname, nBits);
}

bmp_t::~bmp_t() {
  close();
}

void bmp_t::setFault(problem_t p) {
  Fault = std::move(p);
  Problem = {};
}

namespace {

const char* const notWritableText =
    "the file is left unchanged: its layout would not survive writing it back";
const char* const noMemoryText = "out of memory for the picture's rows";

problem_t tooLargeRefusal(std::uint64_t need, const decode::limits_t& limits) {
  return refusal(fault_t::tooLarge_e, "the picture is too large: it needs " + n2s(need) +
                                          " bytes, the limit is " + n2s(limits.heldPixelBytes));
}

}  // namespace

// A problem found beneath us (by the decoding layer, or the writing layer and the replaced
// file), kept whole (kind and words).
void bmp_t::setProblem(const decode::problem_t& p) {
  Problem = p;
  // A report without a kind (a decoder that stopped without saying why) is still a refusal.
  if (Problem.fault == fault_t::none_e) Problem.fault = fault_t::damaged_e;
  if (Problem.text.empty()) Problem.text = unreadText;
  Fault = Problem;
}

void bmp_t::open(const char* Fname, int nBits) {
  close();
  setFault({});
  RowsInFile = 0;
  Writable = false;
  Path.clear();
  if (Fname == nullptr || *Fname == '\0') {
    setFault(systemProblem(fault_t::cannotOpen_e, ENOENT));
    return;
  }

  std::error_code ec;
  const fs::path abs = fs::absolute(Fname, ec);
  Path = ec ? std::string(Fname) : abs.string();

  // A picture only read is read by the decoding layer alone: it opens without blocking and
  // checks the descriptor it opened, so a FIFO put in the file's place cannot hang us.
  std::unique_ptr<decode::decoder_t> dec;
  if (openMode == in_e) {
    decode::problem_t why;
    dec = decode::open(Path, why, Limits);
    if (!dec && (why.fault == decode::fault_t::cannotOpen_e ||
                 why.fault == decode::fault_t::notRegular_e)) {
      setProblem(why);
      return;
    }
    Fstr = std::make_unique<bmpFstream_t>(nullptr, std::ios::in | std::ios::binary);
    BmpHdr = std::make_unique<bmpHdr_t>(static_cast<unsigned>(nBits));
    if (!dec) return setProblem(why);
    readPicture(*dec, nullptr);
    return;
  }

  // Only regular files: opening a FIFO or a device could block or never end.
  const fs::file_status st = fs::status(Fname, ec);
  if (!ec && fs::exists(st) && !fs::is_regular_file(st)) {
    setFault(refusal(fault_t::notRegular_e, notRegularText(st.type() == fs::file_type::directory)));
    return;
  }
  // A new picture touches no file until it is written whole (flush): here it is only found
  // out whether it could be.
  if (openMode == out_e) {
    const replaceFile_t::check_t c = replaceFile_t::check(Path);
    if (c.problem) {
      setProblem(c.problem);
      return;
    }
    BmpHdr = std::make_unique<bmpHdr_t>(static_cast<unsigned>(nBits));
    return;
  }
  std::ios::openmode flags = std::ios::binary | std::ios::in;
  if (openMode != in_e) flags |= std::ios::out;
  errno = 0;
  Fstr = std::make_unique<bmpFstream_t>(Fname, flags);
  if (!Fstr->is_open() || !Fstr->good()) {
    const int e = errno ? errno : EACCES;
    Fstr.reset();
    setFault(systemProblem(fault_t::cannotOpen_e, e));
    return;
  }
  BmpHdr = std::make_unique<bmpHdr_t>(static_cast<unsigned>(nBits));
  // Written back only in the writer's own layout: the header reader of that layout says
  // whether this file is in it; the pixels come from the decoding layer like any picture's.
  bmpHdr_t layout(static_cast<unsigned>(nBits));
  *Fstr >> layout;
  Fstr->clear();
  decode::problem_t why;
  dec = decode::open(Path, why, Limits);
  if (!dec) return setProblem(why);
  readPicture(*dec, &layout);
}

namespace {

bool allZero(const std::uint8_t* p, std::size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Faults in a large matrix's memory on a few threads (idle cores of the pool), a bounded way
// ahead of the rows being copied in: the kernel clears each fresh page as it is first
// touched, which on the copying thread alone costs more than reading the file. Chunks are
// taken in the order the rows come.
class prefaulter_t {
 public:
  static constexpr std::uint64_t chunkBytes = std::uint64_t{8} << 20;
  static constexpr std::uint64_t aheadBytes = std::uint64_t{128} << 20;

  prefaulter_t(const byteMatr_t& m, bool upward, unsigned threads)
      : Matr(m),
        Upward(upward),
        ChunkRows(static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(chunkBytes / std::max<std::uint32_t>(m.clms, 1), 1, m.rows))),
        AheadRows(static_cast<std::uint32_t>(
            std::min<std::uint64_t>(aheadBytes / std::max<std::uint32_t>(m.clms, 1), m.rows))),
        Chunks((std::uint64_t{m.rows} + ChunkRows - 1) / ChunkRows),
        Queue(threads) {
    Queue.start(
        Chunks, [this](std::size_t c, unsigned) { return fault(c); }, allowed(0));
  }
  prefaulter_t(const prefaulter_t&) = delete;
  prefaulter_t& operator=(const prefaulter_t&) = delete;
  ~prefaulter_t() { stop(); }

  // Rows handed so far, counted in the order they come.
  void handed(std::uint32_t rows) { Queue.allow(allowed(rows)); }
  void stop() {
    Queue.stop();
    Queue.finish();
  }

 private:
  // The chunks that start at most AheadRows past the rows handed.
  std::size_t allowed(std::uint32_t handed) const {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(Chunks, (std::uint64_t{handed} + AheadRows) / ChunkRows + 1));
  }
  bool fault(std::size_t c) const {
    const auto first = static_cast<std::uint32_t>(c * ChunkRows);
    const std::uint32_t n = std::min(ChunkRows, Matr.rows - first);
    // In matrix order: the rows from the top, or from the bottom when they come upward.
    const std::uint32_t top = Upward ? Matr.rows - first - n : first;
    platform::GlobalPrefault(Matr.RowPtrs + top, n);
    return true;
  }

  const byteMatr_t& Matr;
  const bool Upward;
  const std::uint32_t ChunkRows, AheadRows;
  const std::uint64_t Chunks;
  pool::queue_t Queue;
};

// Below this many pixel bytes faulting in on other threads does not pay.
constexpr std::uint64_t prefaultMinBytes = std::uint64_t{64} << 20;
// Progress is told about every this many bytes of rows, or every block handed.
constexpr std::uint64_t progressBytes = std::uint64_t{1} << 20;

// Takes a decoder's rows into the matrix, row 0 at the top. The rows are made only when the
// first one with any pixel that is not zero arrives (or at the end), and a row of zero bytes
// (black, or a row the file lacks) is not copied: a tiny file claiming a huge picture makes us
// neither allocate nor touch rows it never fills. Tells `progress` how far it has come; when
// that says stop, the decoding stops.
class matrixSink_t final : public decode::rowSink_t {
 public:
  matrixSink_t(byteMatr_t& m, const decode::header_t& h, std::uint64_t len,
               const readProgress_t& progress, const decode::limits_t& limits)
      : Matr(m),
        Limits(limits),
        Format(h.format),
        Width(h.width),
        Height(h.height),
        Len(len),
        Packed(static_cast<std::size_t>(decode::packedRowBytes(h.width, h.format))),
        Progress(progress),
        StepRows(static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(progressBytes / std::max<std::size_t>(Packed, 1), 1,
                                      std::max<std::uint32_t>(h.height, 1)))) {}
  ~matrixSink_t() override { finish(); }

  bool begin(const decode::header_t&) override { return tell(); }
  bool row(std::uint32_t y, const std::uint8_t* p) override {
    if (!put(y, p)) return false;
    ++Rows;
    return Rows - Told < StepRows || tell();
  }
  bool block(std::uint32_t y0, std::uint32_t n, const std::uint8_t* data, std::size_t stride,
             bool upward) override {
    if (y0 >= Height || (upward ? y0 + 1 < n : Height - y0 < n)) return false;
    if (!made() || Format == decode::pixfmt_t::index2_e) {
      // Until the rows are made, and for rows that are widened, one by one.
      for (std::uint32_t k = 0; k < n; ++k)
        if (!put(upward ? y0 - k : y0 + k, data + k * stride)) return false;
      if (made()) prefault(upward);
    } else {
      for (std::uint32_t k = 0; k < n; ++k) copyRow(upward ? y0 - k : y0 + k, data + k * stride);
    }
    Rows += n;
    if (Ahead) Ahead->handed(Rows);
    return tell();
  }

  // A large picture's blocks may come from several threads, each copying its own: the
  // kernel then clears the fresh pages on all of them. The rows are made at the first block;
  // progress is told after every block, by one thread at a time, never going back.
  unsigned lanes() const override {
    if (Format == decode::pixfmt_t::index2_e) return 1;
    return std::min(pool::cpus(), 8u);
  }
  bool blockOn(unsigned, std::uint32_t y0, std::uint32_t n, const std::uint8_t* data,
               std::size_t stride, bool upward) override {
    if (y0 >= Height || (upward ? y0 + 1 < n : Height - y0 < n)) return false;
    if (!Made.load(std::memory_order_acquire)) {
      const std::lock_guard<std::mutex> lock(MakeMutex);
      if (!made() && !make()) return false;
      Made.store(true, std::memory_order_release);
    }
    for (std::uint32_t k = 0; k < n; ++k) copyRow(upward ? y0 - k : y0 + k, data + k * stride);
    const std::uint32_t rows = Handed.fetch_add(n, std::memory_order_relaxed) + n;
    const std::lock_guard<std::mutex> lock(ProgressMutex);
    if (Cancelled) return false;  // asked once, never again
    return rows <= Told || tellAt(rows);
  }
  // A decoder reading the whole picture first: its share of the way is told as rows, and the
  // rows handed after it fill the rest, so that what is told never falls.
  bool reading(std::uint64_t done, std::uint64_t total) override {
    if (Height == 0) return true;
    if (total == 0) return !Cancelled && tellAt(Told);  // nothing new: only whether to go on
    const double share = static_cast<double>(std::min(done, total)) / static_cast<double>(total);
    const auto rows = static_cast<std::uint32_t>(share * Height);
    if (rows <= Floor) return true;
    Floor = rows;
    if (Floor - FloorTold < std::max<std::uint32_t>(1, Height / 1000)) return true;
    FloorTold = Floor;
    return tell();
  }
  // Only while the picture can open as incomplete: beyond that nothing of it is kept.
  bool wantsMissingRows(std::uint32_t inFile) override {
    return inFile <= Height && Len * (Height - inFile) <= Limits.missingAllRowsBytes;
  }
  bool made() const { return Matr.RowPtrs != nullptr; }
  // All rows, zero. False (and NoMemory) when they cannot be had.
  bool make() {
    NoMemory = !Matr.sizes(Height, Len, Limits.heldPixelBytes);
    return !NoMemory;
  }
  // No thread of ours touches the rows after this.
  void finish() {
    if (Ahead) Ahead->stop();
    Ahead.reset();
  }
  bool NoMemory = false;
  bool Cancelled = false;

 private:
  // A large picture whose rows come in blocks has its memory faulted in ahead of them.
  void prefault(bool upward) {
    if (Ahead || Height == 0 || Len * Height < prefaultMinBytes) return;
    if (pool::idle() > 0) Ahead = std::make_unique<prefaulter_t>(Matr, upward, 4u);
  }
  // A row into the made matrix, but for one of zero bytes (the rows start zero).
  void copyRow(std::uint32_t y, const std::uint8_t* p) const {
    if (allZero(p, Packed)) return;
    const rowLock_t lock(Matr, y);
    std::memcpy(lock.data(), p, Packed);
  }
  bool put(std::uint32_t y, const std::uint8_t* p) {
    if (y >= Height) return false;
    if (allZero(p, Packed)) return true;
    if (!made() && !make()) return false;
    const rowLock_t lock(Matr, y);
    std::uint8_t* dst = lock.data();
    if (Format != decode::pixfmt_t::index2_e) {
      std::memcpy(dst, p, Packed);
      return true;
    }
    // 2-bit indexes widened to 4 bits, the leftmost pixel in the high bits of each.
    for (std::uint32_t j = 0; j < Width; ++j) {
      const unsigned index = (unsigned{p[j / 4]} >> (6 - 2 * (j % 4))) & 3u;
      dst[j / 2] = static_cast<std::uint8_t>(j % 2 ? dst[j / 2] | index : index << 4);
    }
    return true;
  }
  bool tell() { return tellAt(Rows); }
  bool tellAt(std::uint32_t rows) {
    Told = rows;
    const std::uint32_t shown =
        Floor == 0 ? rows
                   : static_cast<std::uint32_t>(Floor + std::uint64_t{std::min(rows, Height)} *
                                                            (Height - Floor) / Height);
    if (!Progress || Progress(std::min(shown, Height), Height)) return true;
    Cancelled = true;
    return false;
  }

  byteMatr_t& Matr;
  const decode::limits_t& Limits;
  decode::pixfmt_t Format;
  std::uint32_t Width, Height;
  std::uint64_t Len;
  std::size_t Packed;
  const readProgress_t& Progress;
  std::uint32_t StepRows;
  std::uint32_t Rows = 0, Told = 0;
  std::uint32_t Floor = 0, FloorTold = 0;  // rows' worth of a whole picture read first
  std::unique_ptr<prefaulter_t> Ahead;
  // Blocks from several threads: rows handed, the rows made once, one hook call at a time.
  std::atomic<std::uint32_t> Handed{0};
  std::atomic<bool> Made{false};
  std::mutex MakeMutex, ProgressMutex;
};

}  // namespace

unsigned heldBits(decode::pixfmt_t f) {
  switch (f) {
    case decode::pixfmt_t::index1_e:
      return 1;
    case decode::pixfmt_t::index2_e:
    case decode::pixfmt_t::index4_e:
      return 4;
    case decode::pixfmt_t::index8_e:
      return 8;
    case decode::pixfmt_t::bgr24_e:
      break;
  }
  return 24;
}

std::uint64_t heldBytes(const decode::header_t& h) {
  const std::uint64_t len = rowLength(h.width, heldBits(h.format));
  return h.height != 0 && len > UINT64_MAX / h.height ? UINT64_MAX : len * h.height;
}

void bmp_t::readPicture(decode::decoder_t& dec, const bmpHdr_t* layout) {
  bmpHdr_t& hdr = *BmpHdr;
  const decode::header_t& h = dec.header();
  const unsigned bits = heldBits(h.format);
  const std::uint64_t len = rowLength(h.width, bits);
  const std::uint64_t need = heldBytes(h);
  if (need > Limits.heldPixelBytes) return setFault(tooLargeRefusal(need, Limits));
  if (h.width > maxPictureSide || h.height > maxPictureSide) return setFault(badSizeRefusal());

  palette_t& pal = hdr.palet;
  pal.bits(bits);
  if (pal.lenLUT) std::memset(pal.LUT, 0, 4u * pal.lenLUT);
  for (std::size_t i = 0; i < h.palette.size() && i < pal.lenLUT; ++i) {
    const decode::rgbq_t& c = h.palette[i];
    const palRGB_t e = {c.blu, c.grn, c.red, c.zero};
    std::memcpy(&pal.LUT[i], &e, 4);
  }
  hdr.rows = h.height;
  hdr.clms = h.width;
  RowsInFile = h.height;
  if (need != 0) {  // a picture of no pixels has no rows

    const auto refuse = [&] {
      byteMatr_t::sizes(0, 0);
      hdr.rows = hdr.clms = 0;
      RowsInFile = 0;
    };
    matrixSink_t sink(*this, h, len, Progress, Limits);
    const bool complete = dec.rows(sink);
    sink.finish();
    if (sink.Cancelled) {
      refuse();
      return setFault(refusal(fault_t::cancelled_e, "the reading of the picture was cancelled"));
    }
    if (sink.NoMemory) {
      refuse();
      return setFault(refusal(fault_t::noMemory_e, noMemoryText));
    }
    if (!complete) {
      const decode::problem_t& p = dec.problem();
      if (p.fault != decode::fault_t::truncated_e) {
        refuse();
        return setProblem(p);
      }
      // Every row is there, those the file lacks black: the picture opens as incomplete,
      // unless it lacks so much that a small file would make us hold gigabytes of nothing.
      Problem = p;
      RowsInFile = std::min(dec.rowsInFile(), h.height);
      if (len * (h.height - RowsInFile) > Limits.missingAllRowsBytes) {
        const std::string words = ::incompleteText(RowsInFile, h.height);
        refuse();
        return setFault(refusal(fault_t::truncated_e, words));
      }
    }
    if (!sink.made() && !sink.make()) {
      refuse();
      return setFault(refusal(fault_t::noMemory_e, noMemoryText));
    }
  }
  // Written back only what was read completely, from a file laid out as the writer lays it
  // out, that the decoder read as that same picture.
  Writable = updating() && layout != nullptr && !layout->problem && layout->ownLayout &&
             !incomplete() && layout->rows == h.height && layout->clms == h.width &&
             layout->palet.bits() == bits;
}

decode::header_t bmp_t::rowFormat() const {
  decode::header_t h;
  h.width = xSize();
  h.height = ySize();
  h.formatName = "BMP";
  h.bottomUp = false;
  switch (bits()) {
    case 1:
      h.format = decode::pixfmt_t::index1_e;
      break;
    case 4:
      h.format = decode::pixfmt_t::index4_e;
      break;
    case 8:
      h.format = decode::pixfmt_t::index8_e;
      break;
    default:
      h.format = decode::pixfmt_t::bgr24_e;
      return h;
  }
  const palette_t& pal = BmpHdr->palet;
  h.palette.resize(pal.lenLUT);
  for (unsigned i = 0; i < pal.lenLUT; ++i) {
    const palRGB_t e = pal.entry(i);
    h.palette[i] = {e.blu, e.grn, e.red, e.empty};
  }
  return h;
}

bool bmp_t::sizes(std::uint32_t r, std::uint32_t c) {
  if (openMode == in_e || !BmpHdr) return false;
  // A file that will not be written back keeps its picture and the reason it stays unwritten.
  if (updating() && !Writable) {
    if (!Fault) setFault(refusal(fault_t::notWritable_e, notWritableText));
    return false;
  }
  BmpHdr->rows = r;
  BmpHdr->clms = c;
  RowsInFile = r;
  setFault({});
  const std::uint64_t len = rowLength(c, BmpHdr->palet.bits());
  if (r > maxPictureSide || c > maxPictureSide) {
    byteMatr_t::sizes(0, 0);
    setFault(badSizeRefusal());
    return false;
  }
  if (len * r > Limits.heldPixelBytes) {
    byteMatr_t::sizes(0, 0);
    setFault(tooLargeRefusal(len * r, Limits));
    return false;
  }
  if (!byteMatr_t::sizes(r, len, Limits.heldPixelBytes)) {
    setFault(refusal(fault_t::noMemory_e, noMemoryText));
    return false;
  }
  return true;
}

bool bmp_t::flush() {
  if (openMode == in_e || !BmpHdr || (!Fstr && openMode != out_e)) return true;
  const bmpHdr_t& hdr = *BmpHdr;
  if (updating() && !Writable) {
    // A refused, incomplete or differently laid-out file stays exactly as it is.
    if (!Fault) setFault(refusal(fault_t::notWritable_e, notWritableText));
    return false;
  }
  const std::uint64_t len = rowLength(hdr.clms, hdr.palet.bits());
  const std::uint64_t image = len * hdr.rows;
  // The header must describe the rows written: without rows (they could not be had), or with
  // rows of another size than the header's, the file would lie.
  const byteMatr_t& matr = *this;
  if (image != 0 && (!matr || matr.rows != hdr.rows || matr.clms != len)) {
    if (!Fault) setFault(refusal(fault_t::notWritable_e, notWritableText));
    return false;
  }

  // The whole picture goes to a new file that takes the old one's place only when complete.
  encode::layout_t layout;
  layout.width = hdr.clms;
  layout.height = hdr.rows;
  layout.format = hdr.palet.bits() == 1   ? encode::pixfmt_t::index1_e
                  : hdr.palet.bits() == 4 ? encode::pixfmt_t::index4_e
                  : hdr.palet.bits() == 8 ? encode::pixfmt_t::index8_e
                                          : encode::pixfmt_t::bgr24_e;
  for (unsigned i = 0; i < hdr.palet.lenLUT; ++i) {
    const palRGB_t e = hdr.palet.entry(i);
    layout.palette.push_back({e.blu, e.grn, e.red, e.empty});
  }
  layout.rowBytes = len;
  const std::unique_ptr<encode::writer_t> file = encode::bmpWriter(encode::replacingFile(Path));
  bool written = file->begin(layout, encode::order_t::bottomFirst_e);
  for (std::uint32_t r = hdr.rows; written && image != 0 && r-- > 0;) {
    const rowLock_t row(matr, r);
    written = file->row(r, row.data());
  }
  if (!written || !file->commit()) {
    setProblem(file->problem());
    return false;
  }
  if (Fault.fault == fault_t::writeFailed_e) setFault({});
  return true;
}

bool bmp_t::close() {
  const bool ok = flush();
  byteMatr_t::sizes(0, 0);
  Fstr.reset();
  BmpHdr.reset();
  return ok;
}

bool bmp_t::setFrom(const bmp_t& bmp) {
  // A picture whose rows cannot be re-sized keeps its header too: a header wider than the
  // rows would have callers index past them.
  if (!bmp.BmpHdr || !BmpHdr || openMode == in_e) return false;
  if (updating() && !Writable) {
    if (!Fault) setFault(refusal(fault_t::notWritable_e, notWritableText));
    return false;
  }
  auto copy = std::make_unique<bmpHdr_t>(*bmp.BmpHdr);
  BmpHdr = std::move(copy);
  return sizes(bmp.ySize(), bmp.xSize());
}

std::string bmp_t::incompleteText() const {
  return ::incompleteText(RowsInFile, ySize());
}
