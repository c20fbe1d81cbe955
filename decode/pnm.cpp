// Netpbm, read here without a library: PBM, PGM and PPM, plain (digits) and raw (binary), and
// PAM of grey or RGB tuples with or without alpha. Samples up to a maxval of 65535 are scaled
// to 8 bits by rounding; of several pictures in one file, the first. Bilevel pictures go out
// as 1-bit indexes, grey ones as 8-bit indexes into a grey palette, the rest as BGR.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "decode/formats.h"
#include "decode/pixels.h"

namespace decode {

namespace {

// Raw rows are read and handed in blocks of about this size.
constexpr std::uint64_t blockBytes = std::uint64_t{1} << 20;
// Raw rows longer than a block, to a sink that takes pieces, go in pieces of this many pixels.
constexpr std::uint32_t widePixels = std::uint32_t{1} << 18;
// The reader's buffer.
constexpr std::size_t readerBytes = 64 * 1024;
// Longest line of a PAM header, and most header bytes before its pixels.
constexpr std::size_t maxPamLine = 4096;
constexpr std::uint64_t maxHeaderBytes = 1 << 20;

enum class tuple_t { bilevel, grey, greyAlpha, rgb, rgbAlpha };

bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Bytes of a source with a read buffer, for the header and plain pixels.
class reader_t {
 public:
  explicit reader_t(source_t& src) : Src(src) {}
  // The next byte, or -1 at the end of the data (or a failed read).
  int get() {
    if (Pos == End && !fill()) return -1;
    return Buf[Pos++];
  }
  int peek() {
    if (Pos == End && !fill()) return -1;
    return Buf[Pos];
  }
  // Up to n bytes into dst; fewer only at the end of the data.
  std::size_t read(std::uint8_t* dst, std::size_t n) {
    std::size_t got = std::min(n, End - Pos);
    if (got != 0) std::memcpy(dst, Buf.data() + Pos, got);
    Pos += got;
    if (got < n) {
      got += Src.read(dst + got, n - got);
      Offset = Src.tell();
      Pos = End = 0;
    }
    return got;
  }
  // Where the next byte lies in the file.
  std::uint64_t tell() const { return Offset + Pos; }

 private:
  bool fill() {
    Offset = Src.tell();
    Pos = 0;
    End = Src.read(Buf.data(), Buf.size());
    return End > 0;
  }
  source_t& Src;
  std::vector<std::uint8_t> Buf = std::vector<std::uint8_t>(readerBytes);
  std::size_t Pos = 0, End = 0;
  std::uint64_t Offset = 0;  // file position of Buf[0]
};

class pnmDecoder_t final : public fileDecoder_t {
 public:
  pnmDecoder_t(std::unique_ptr<source_t> src, const limits_t& limits)
      : fileDecoder_t(std::move(src), limits), In(*Src) {}
  bool start(problem_t& why);

 private:
  bool readRows(rowSink_t& sink) override;
  // "the file is a damaged PPM: " + what, or the source's own problem.
  problem_t damaged(const std::string& what) const;
  problem_t endedInHeader() const;
  // Skips white space and comments; false at the end of the data.
  bool skipSpace();
  // A decimal number of the header, at most `max`; false with why.
  bool number(const char* what, std::uint32_t max, std::uint32_t& v, problem_t& why);
  bool pamHeader(problem_t& why);
  bool rawRows(rowSink_t& sink);
  bool widePieces(rowSink_t& sink);
  bool plainRows(rowSink_t& sink);
  // A plain picture cut off at pixel x of row y, whose row so far is in row: hands what it
  // holds, the rest black, where the sink takes the rows the file lacks.
  bool plainCutOff(rowSink_t& sink, std::uint32_t y, std::uint32_t x, std::uint8_t* row);
  // Turns `pixels` stored pixels (whole rows, or the start of one) into pixels through `to`;
  // false with Problem set at a sample beyond maxval.
  bool convert(const std::uint8_t* stored, std::uint8_t* out, std::uint64_t pixels,
               const converter_t& to);
  // Hands the rows from `y` on black when the sink takes them, and says the file is incomplete.
  bool lacking(rowSink_t& sink, std::uint32_t y, std::uint8_t* row, bool partRead);
  // A plain sample (a single 0 or 1 for PBM); -1 at the end of the data, -2 on a bad byte.
  long plainSample();
  // Stored bytes of a piece of widePixels pixels.
  std::uint64_t pieceStoredBytes() const {
    return Tuple == tuple_t::bilevel ? widePixels / 8
                                     : std::uint64_t{widePixels} * Depth * (Maxval > 255 ? 2 : 1);
  }

  reader_t In;
  char Kind = '1';  // the digit after P
  std::string Name;
  tuple_t Tuple = tuple_t::grey;
  std::uint32_t Width = 0, Height = 0, Depth = 1, Maxval = 1;
  std::uint64_t DataAt = 0;          // where the pixels start
  std::uint64_t StoredRowBytes = 0;  // raw rows
  std::uint64_t OutRowBytes = 0;
  converter_t ToRows;    // stored samples to rows as handed
  converter_t ToPieces;  // and to blue, green, red
};

problem_t pnmDecoder_t::damaged(const std::string& what) const {
  if (Src->failed()) return Src->problem();
  return makeProblem(fault_t::damaged_e, "the file is a damaged " + Name + ": " + what);
}

problem_t pnmDecoder_t::endedInHeader() const {
  if (Src->failed()) return Src->problem();
  return makeProblem(fault_t::truncated_e,
                     "the file is an incomplete " + Name + ": it ends within its header");
}

bool pnmDecoder_t::skipSpace() {
  for (;;) {
    const int c = In.peek();
    if (c < 0) return false;
    if (c == '#') {
      int d = 0;
      do d = In.get();
      while (d >= 0 && d != '\n' && d != '\r');
      continue;
    }
    if (!isSpace(c)) return true;
    In.get();
  }
}

bool pnmDecoder_t::number(const char* what, std::uint32_t max, std::uint32_t& v, problem_t& why) {
  if (!skipSpace()) {
    why = endedInHeader();
    return false;
  }
  int c = In.peek();
  if (c < '0' || c > '9') {
    why = damaged(std::string("its ") + what + " is not a number");
    return false;
  }
  std::uint64_t n = 0;
  while (c >= '0' && c <= '9') {
    n = std::min<std::uint64_t>(n * 10 + static_cast<unsigned>(c - '0'), std::uint64_t{1} << 40);
    In.get();
    c = In.peek();
  }
  if (n > max) {
    why = makeProblem(std::string(what) == "maxval" ? fault_t::damaged_e : fault_t::badSize_e,
                      "the file is a " + Name + " whose " + what + " of " + std::to_string(n) +
                          " is beyond " + std::to_string(max));
    return false;
  }
  v = static_cast<std::uint32_t>(n);
  return true;
}

// WIDTH, HEIGHT, DEPTH, MAXVAL and TUPLTYPE lines up to ENDHDR.
bool pnmDecoder_t::pamHeader(problem_t& why) {
  bool w = false, h = false, d = false, m = false;
  std::string tuple;
  for (;;) {
    if (In.tell() > maxHeaderBytes) {
      why = damaged("its header does not end");
      return false;
    }
    std::string line;
    int c = 0;
    while ((c = In.get()) >= 0 && c != '\n') {
      if (line.size() >= maxPamLine) {
        why = damaged("a header line is too long");
        return false;
      }
      line += static_cast<char>(c);
    }
    if (c < 0) {
      why = endedInHeader();
      return false;
    }
    std::size_t a = 0;
    while (a < line.size() && isSpace(line[a])) ++a;
    if (a == line.size() || line[a] == '#') continue;
    std::size_t b = a;
    while (b < line.size() && !isSpace(line[b])) ++b;
    const std::string key = line.substr(a, b - a);
    std::size_t v = b;
    while (v < line.size() && isSpace(line[v])) ++v;
    std::size_t e = line.size();
    while (e > v && isSpace(line[e - 1])) --e;
    const std::string value = line.substr(v, e - v);
    if (key == "ENDHDR") break;
    if (key == "TUPLTYPE") {
      tuple += (tuple.empty() ? "" : " ") + value;
      continue;
    }
    std::uint32_t* field = key == "WIDTH"    ? &Width
                           : key == "HEIGHT" ? &Height
                           : key == "DEPTH"  ? &Depth
                           : key == "MAXVAL" ? &Maxval
                                             : nullptr;
    if (!field) {
      why = damaged("its header has a line \"" + shellQuoted(key.substr(0, 40)) + "\"");
      return false;
    }
    std::uint64_t n = 0;
    bool digits = !value.empty();
    for (char ch : value) {
      if (ch < '0' || ch > '9') digits = false;
      n = std::min<std::uint64_t>(n * 10 + static_cast<unsigned>(ch - '0'), std::uint64_t{1} << 40);
    }
    if (!digits) {
      why = damaged("its " + key + " is not a number");
      return false;
    }
    if (n > 0xFFFFFFFFu) {
      why = makeProblem(fault_t::badSize_e, "the file is a PAM whose " + key + " of " +
                                                std::to_string(n) + " is beyond 4294967295");
      return false;
    }
    *field = static_cast<std::uint32_t>(n);
    (field == &Width ? w : field == &Height ? h : field == &Depth ? d : m) = true;
  }
  if (!w || !h || !d || !m) {
    why = damaged(std::string("its header lacks its ") + (!w   ? "WIDTH"
                                                          : !h ? "HEIGHT"
                                                          : !d ? "DEPTH"
                                                               : "MAXVAL"));
    return false;
  }
  if (Maxval == 0 || Maxval > 65535) {
    why = damaged("its maxval of " + std::to_string(Maxval) + " is not 1 to 65535");
    return false;
  }
  // Without a tuple type, one sample is grey and three are RGB.
  if (tuple.empty()) tuple = Depth == 1 ? "GRAYSCALE" : Depth == 3 ? "RGB" : "";
  struct known_t {
    const char* name;
    tuple_t kind;
    std::uint32_t depth;
  };
  static const known_t known[] = {
      {"BLACKANDWHITE", tuple_t::grey, 1},
      {"BLACKANDWHITE_ALPHA", tuple_t::greyAlpha, 2},
      {"GRAYSCALE", tuple_t::grey, 1},
      {"GRAYSCALE_ALPHA", tuple_t::greyAlpha, 2},
      {"RGB", tuple_t::rgb, 3},
      {"RGB_ALPHA", tuple_t::rgbAlpha, 4},
  };
  for (const known_t& k : known) {
    if (tuple != k.name) continue;
    if (Depth != k.depth) {
      why = damaged("a tuple type " + tuple + " of depth " + std::to_string(Depth));
      return false;
    }
    Tuple = k.kind;
    return true;
  }
  why = makeProblem(fault_t::unsupported_e,
                    tuple.empty()
                        ? "the file is a PAM of " + std::to_string(Depth) +
                              " samples a pixel without a tuple type, which is not read"
                        : "the file is a PAM of tuple type " + shellQuoted(tuple.substr(0, 40)) +
                              ", which is not read (GRAYSCALE and RGB, with or "
                              "without alpha, are)");
  return false;
}

bool pnmDecoder_t::start(problem_t& why) {
  std::uint8_t magic[2] = {};
  In.read(magic, 2);
  Kind = static_cast<char>(magic[1]);
  Name = Kind == '1' || Kind == '4'   ? "PBM"
         : Kind == '2' || Kind == '5' ? "PGM"
         : Kind == '3' || Kind == '6' ? "PPM"
                                      : "PAM";
  if (!isSpace(In.peek())) {
    why = In.peek() < 0 ? endedInHeader() : damaged("no white space after its signature");
    return false;
  }
  constexpr std::uint32_t maxSide = 0xFFFFFFFFu;
  if (Kind == '7') {
    if (!pamHeader(why)) return false;
  } else {
    if (!number("width", maxSide, Width, why) || !number("height", maxSide, Height, why))
      return false;
    const bool bilevel = Kind == '1' || Kind == '4';
    if (!bilevel && !number("maxval", 65535, Maxval, why)) return false;
    if (!bilevel && Maxval == 0) {
      why = damaged("its maxval is 0");
      return false;
    }
    Depth = Kind == '3' || Kind == '6' ? 3 : 1;
    Tuple = bilevel ? tuple_t::bilevel : Depth == 3 ? tuple_t::rgb : tuple_t::grey;
    // Raw pixels follow a single white space; plain ones any amount.
    const int c = In.get();
    if (c < 0) {
      why = endedInHeader();
      return false;
    }
    if (!isSpace(c)) {
      why = damaged("its header is not followed by white space");
      return false;
    }
  }
  if (Width == 0 || Height == 0) {
    why = makeProblem(fault_t::badSize_e, "the file is a " + Name + " of " + std::to_string(Width) +
                                              " x " + std::to_string(Height) + " pixels");
    return false;
  }
  DataAt = In.tell();

  const std::uint64_t sampleBytes = Maxval > 255 ? 2 : 1;
  StoredRowBytes = Tuple == tuple_t::bilevel ? (std::uint64_t{Width} + 7) / 8
                                             : std::uint64_t{Width} * Depth * sampleBytes;
  Header.width = Width;
  Header.height = Height;
  Header.formatName = Name;
  if (Tuple == tuple_t::bilevel) {
    Header.format = pixfmt_t::index1_e;
    Header.palette = {{255, 255, 255, 0}, {0, 0, 0, 0}};  // 1 is black
  } else if (Tuple == tuple_t::grey) {
    Header.format = pixfmt_t::index8_e;
    Header.palette = greyPalette();
  } else {
    Header.format = pixfmt_t::bgr24_e;
  }
  OutRowBytes = packedRowBytes(Width, Header.format);
  // Raw rows go in blocks, the block read and the block converted; plain ones one row at a
  // time. Neither holds more rows than the file has, nor any where it has none (the rows it
  // lacks are made only for a sink that takes them, which the tool's do not). Nothing else
  // of the picture's width is held.
  const bool raw = Kind >= '4';
  const std::uint64_t avail = Src->size() > DataAt ? Src->size() - DataAt : 0;
  const std::uint64_t sized = std::min<std::uint64_t>(avail / StoredRowBytes, Height);
  const std::uint64_t per =
      sized == 0 ? 0 : std::clamp<std::uint64_t>(blockBytes / StoredRowBytes, 1, sized);
  Header.workBytes = raw                                     ? per * (StoredRowBytes + OutRowBytes)
                     : avail >= std::uint64_t{Width} * Depth ? OutRowBytes
                                                             : 0;
  Header.bandRows = 0;
  // Rows longer than a block, to a sink that takes pieces, go a stretch at a time.
  if (raw && StoredRowBytes > blockBytes)
    Header.pieceBytes = pieceStoredBytes() + std::uint64_t{3} * widePixels + readerBytes;
  if (Header.workBytes > Limits.decoderWorkBytes) {
    why =
        makeProblem(fault_t::tooLarge_e, "the file is a " + Name + " of " + std::to_string(Width) +
                                             " pixels a row, too long to decode");
    return false;
  }
  if (Tuple != tuple_t::bilevel) {
    const channels_t channels = Tuple == tuple_t::grey        ? channels_t::grey_e
                                : Tuple == tuple_t::greyAlpha ? channels_t::greyAlpha_e
                                : Tuple == tuple_t::rgb       ? channels_t::rgb_e
                                                              : channels_t::rgba_e;
    const sampleForm_t form(channels, Maxval > 255 ? storage_t::big16_e : storage_t::byte_e,
                            Maxval);
    ToRows = converter_t(form, Header.format);
    ToPieces = converter_t(form, pixfmt_t::bgr24_e);
  }
  return true;
}

bool pnmDecoder_t::convert(const std::uint8_t* stored, std::uint8_t* out, std::uint64_t pixels,
                           const converter_t& to) {
  const bool wide = Maxval > 255;
  const std::uint64_t samples = pixels * Depth;
  // Every sample checked against maxval first: one beyond it is damage, not a full value.
  unsigned top = 0;
  if (wide) {
    for (std::uint64_t i = 0; i < samples; ++i)
      top = std::max(top, unsigned{stored[2 * i]} << 8 | stored[2 * i + 1]);
  } else {
    for (std::uint64_t i = 0; i < samples; ++i) top = std::max(top, unsigned{stored[i]});
  }
  const auto sample = [&](std::uint64_t i) -> unsigned {
    return wide ? unsigned{stored[2 * i]} << 8 | stored[2 * i + 1] : stored[i];
  };
  if (top > Maxval) {
    // The first one in the file, whether the samples come in blocks of rows or in pieces.
    std::uint64_t i = 0;
    while (sample(i) <= Maxval) ++i;
    return fail(damaged("a sample of " + std::to_string(sample(i)) + " is beyond its maxval of " +
                        std::to_string(Maxval)));
  }
  to(stored, out, static_cast<std::size_t>(pixels));
  return true;
}

bool pnmDecoder_t::lacking(rowSink_t& sink, std::uint32_t y, std::uint8_t* row, bool partRead) {
  if (Src->failed()) return fail(Src->problem());
  if (!lacks(y, OutRowBytes)) return true;
  // Black: bit 1 of a bilevel row, index 0 of the grey palette, zero BGR.
  const std::uint8_t black = Tuple == tuple_t::bilevel ? 0xFF : 0;
  for (std::uint32_t r = y; r < Height; ++r) {
    if (r > y || !partRead) std::memset(row, black, static_cast<std::size_t>(OutRowBytes));
    if (!sink.row(r, row)) return false;
  }
  return true;
}

bool pnmDecoder_t::rawRows(rowSink_t& sink) {
  const std::uint64_t avail = Src->size() > DataAt ? Src->size() - DataAt : 0;
  const auto inFile =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(avail / StoredRowBytes, Height));
  // A file that holds no whole row: nothing of the claimed width is made unless it is handed.
  if (inFile == 0 && !lacks(0, OutRowBytes)) return true;
  std::uint32_t y = 0;
  if (inFile > 0) {
    // The file holds a whole row at least, so the blocks stay in proportion to it.
    const std::uint64_t per = std::clamp<std::uint64_t>(blockBytes / StoredRowBytes, 1, inFile);
    const bool direct = Header.format == pixfmt_t::index1_e ||
                        (Header.format == pixfmt_t::index8_e && Maxval == 255);
    std::vector<std::uint8_t> stored(static_cast<std::size_t>(per * StoredRowBytes));
    std::vector<std::uint8_t> out(direct ? 0 : static_cast<std::size_t>(per * OutRowBytes));
    const std::size_t stride = static_cast<std::size_t>(direct ? StoredRowBytes : OutRowBytes);
    while (y < inFile) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(per, inFile - y));
      const auto want = static_cast<std::size_t>(n * StoredRowBytes);
      if (In.read(stored.data(), want) < want) break;  // the file shrank, or a read failed
      if (!direct && !convert(stored.data(), out.data(), std::uint64_t{Width} * n, ToRows))
        return false;
      if (!sink.block(y, n, direct ? stored.data() : out.data(), stride, false)) return false;
      y += n;
    }
  }
  if (y == Height) return true;
  if (Src->failed()) return fail(Src->problem());
  if (!lacks(y, OutRowBytes)) return true;
  // The start of the next row that the file holds, then black.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(OutRowBytes));
  const std::uint64_t left = Src->size() > In.tell() ? Src->size() - In.tell() : 0;
  std::vector<std::uint8_t> part(static_cast<std::size_t>(std::min(left, StoredRowBytes)));
  const std::size_t got = In.read(part.data(), part.size());
  if (Src->failed()) return fail(Src->problem());
  if (Tuple == tuple_t::bilevel) {
    if (got != 0) std::memcpy(row.data(), part.data(), got);
    std::fill(row.begin() + static_cast<std::ptrdiff_t>(got), row.end(), std::uint8_t{0xFF});
  } else {
    const std::uint64_t held = got / (std::uint64_t{Depth} * (Maxval > 255 ? 2 : 1));
    if (!convert(part.data(), row.data(), held, ToRows)) return false;
  }
  return lacking(sink, y, row.data(), true);
}

// Raw rows longer than a block, to a sink that takes pieces: a stretch of a row read, turned
// into blue, green, red and handed at a time, so that no row of the picture's width is held.
bool pnmDecoder_t::widePieces(rowSink_t& sink) {
  const bool bilevel = Tuple == tuple_t::bilevel;
  const std::uint64_t pixelBytes = std::uint64_t{Depth} * (Maxval > 255 ? 2 : 1);
  std::vector<std::uint8_t> in(static_cast<std::size_t>(pieceStoredBytes()));
  std::vector<std::uint8_t> out(std::size_t{3} * widePixels);
  const std::uint8_t black[3] = {0, 0, 0};
  // n stored pixels into out: bits and grey levels widened to three bytes.
  const auto toBgr = [&](std::uint32_t n) {
    if (bilevel) {
      for (std::uint32_t j = 0; j < n; ++j) {
        const bool set = (in[j / 8] >> (7 - j % 8)) & 1;  // 1 is black
        std::memset(&out[std::size_t{3} * j], set ? 0 : 255, 3);
      }
      return true;
    }
    return convert(in.data(), out.data(), n, ToPieces);
  };
  for (std::uint32_t y = 0; y < Height; ++y) {
    for (std::uint32_t x = 0; x < Width;) {
      const std::uint32_t n = std::min(widePixels, Width - x);
      const std::uint64_t want = bilevel ? (std::uint64_t{n} + 7) / 8 : n * pixelBytes;
      const std::size_t got = In.read(in.data(), static_cast<std::size_t>(want));
      if (got == want) {
        if (!toBgr(n)) return false;
        if (!sink.piece(y, x, n, out.data(), false)) return false;
        x += n;
        continue;
      }
      // The file ends within row y: what it holds of the row, the rest black.
      if (Src->failed()) return fail(Src->problem());
      if (!lacks(y, 0)) return true;
      const auto held = static_cast<std::uint32_t>(
          bilevel ? std::min<std::uint64_t>(n, std::uint64_t{got} * 8) : got / pixelBytes);
      if (held > 0) {
        if (!toBgr(held)) return false;
        if (!sink.piece(y, x, held, out.data(), false)) return false;
      }
      if (x + held < Width && !sink.piece(y, x + held, Width - x - held, black, true)) return false;
      for (std::uint32_t r = y + 1; r < Height; ++r)
        if (!sink.piece(r, 0, Width, black, true)) return false;
      return ended(y);
    }
  }
  return true;
}

long pnmDecoder_t::plainSample() {
  if (!skipSpace()) return -1;
  int c = In.peek();
  if (c < '0' || c > '9') return -2;
  if (Tuple == tuple_t::bilevel) {
    In.get();
    return c == '0' ? 0 : c == '1' ? 1 : -2;
  }
  long v = 0;
  while (c >= '0' && c <= '9') {
    v = std::min<long>(v * 10 + (c - '0'), 1L << 20);
    In.get();
    c = In.peek();
  }
  return v;
}

bool pnmDecoder_t::plainRows(rowSink_t& sink) {
  // Every sample takes at least a byte: a file shorter than a row holds none.
  const std::uint64_t perRow = std::uint64_t{Width} * Depth;
  const std::uint64_t avail = Src->size() > DataAt ? Src->size() - DataAt : 0;
  if (avail < perRow && !lacks(0, OutRowBytes)) return true;
  // Written only as far as the samples come, so that a file cut off early in a long row costs
  // what it holds.
  const std::unique_ptr<std::uint8_t[]> row(new std::uint8_t[OutRowBytes]);
  const bool bilevel = Tuple == tuple_t::bilevel;
  const std::size_t pixelBytes = Tuple == tuple_t::grey ? 1 : 3;
  // Samples are held as numbers a stretch of pixels at a time, then converted into the row.
  constexpr std::uint32_t heldPixels = 1024;
  converter_t fromHeld;
  std::vector<std::uint16_t> held;
  if (!bilevel) {
    fromHeld =
        converter_t(sampleForm_t(Tuple == tuple_t::grey ? channels_t::grey_e : channels_t::rgb_e,
                                 storage_t::host16_e, Maxval),
                    Header.format);
    held.resize(std::size_t{heldPixels} * Depth);
  }
  const auto* heldBytes = reinterpret_cast<const std::uint8_t*>(held.data());
  for (std::uint32_t y = 0; y < Height; ++y) {
    std::uint32_t from = 0;  // the first pixel not yet converted
    const auto flush = [&](std::uint32_t to) {
      if (!bilevel && to > from) fromHeld(heldBytes, row.get() + pixelBytes * from, to - from);
      from = to;
    };
    for (std::uint32_t x = 0; x < Width; ++x) {
      if (bilevel && x % 8 == 0) row[x / 8] = 0;  // white bits
      if (x - from == heldPixels) flush(x);
      for (std::uint32_t k = 0; k < Depth; ++k) {
        const long v = plainSample();
        if (v == -2) return fail(damaged("its pixels hold a byte that is not a digit"));
        if (v < 0) {
          flush(x);
          return plainCutOff(sink, y, x, row.get());
        }
        if (static_cast<unsigned long>(v) > Maxval)
          return fail(damaged("a sample of " + std::to_string(v) + " is beyond its maxval of " +
                              std::to_string(Maxval)));
        if (bilevel) {
          if (v) row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
        } else {
          held[std::size_t{x - from} * Depth + k] = static_cast<std::uint16_t>(v);
        }
      }
    }
    flush(Width);
    if (!sink.row(y, row.get())) return false;
  }
  return true;
}

bool pnmDecoder_t::plainCutOff(rowSink_t& sink, std::uint32_t y, std::uint32_t x,
                               std::uint8_t* row) {
  if (Src->failed()) return fail(Src->problem());
  const bool bilevel = Tuple == tuple_t::bilevel;
  if (sink.takesPieces()) {
    // The pixels row y holds, then black pieces: nothing of the rest of the row is made.
    if (!lacks(y, 0)) return true;
    const toBgr_t toBgr(Header);
    std::vector<std::uint8_t> bgr(std::size_t{3} * std::min(widePixels, x));
    const std::size_t stride =
        bilevel ? widePixels / 8 : std::size_t{widePixels} * (OutRowBytes / Width);
    for (std::uint32_t at = 0, k = 0; at < x; at += widePixels, ++k) {
      const std::uint32_t n = std::min(widePixels, x - at);
      toBgr(row + k * stride, bgr.data(), n);
      if (!sink.piece(y, at, n, bgr.data(), false)) return false;
    }
    const std::uint8_t black[3] = {0, 0, 0};
    if (!sink.piece(y, x, Width - x, black, true)) return false;
    for (std::uint32_t r = y + 1; r < Height; ++r)
      if (!sink.piece(r, 0, Width, black, true)) return false;
    return true;
  }
  if (!lacks(y, OutRowBytes)) return true;
  // The rest of the row black: the bits of x's byte from x on, then whole bytes; samples of 0.
  if (bilevel) {
    std::uint32_t b = x;
    for (; b < Width && b % 8 != 0; ++b)
      row[b / 8] = static_cast<std::uint8_t>(row[b / 8] | (0x80 >> (b % 8)));
    if (b < Width) std::memset(row + b / 8, 0xFF, static_cast<std::size_t>(OutRowBytes - b / 8));
  } else {
    const std::uint64_t from = OutRowBytes / Width * x;
    std::memset(row + from, 0, static_cast<std::size_t>(OutRowBytes - from));
  }
  return lacking(sink, y, row, true);
}

bool pnmDecoder_t::readRows(rowSink_t& sink) {
  if (!sink.begin(Header)) return false;
  try {
    if (Kind < '4') return plainRows(sink);
    return Header.pieceBytes && sink.takesPieces() ? widePieces(sink) : rawRows(sink);
  } catch (const std::bad_alloc&) {
    return fail(makeProblem(fault_t::noMemory_e, "there is not enough memory to read the " + Name));
  }
}

}  // namespace

std::unique_ptr<decoder_t> openPnm(std::unique_ptr<source_t> src, const limits_t& limits,
                                   problem_t& why) {
  return startDecoder<pnmDecoder_t>(std::move(src), limits, why, "Netpbm picture");
}

}  // namespace decode
