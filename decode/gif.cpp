// GIF through giflib, line by line: the first frame only, on its logical screen. Pixels outside
// the frame and transparent pixels are transparent, so white.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "decode/formats.h"

namespace decode {

namespace {

// LZW with 12-bit codes cannot stand for more than 4096 pixels per code, about 2731 pixels per
// byte; a file shorter than its frame over that is cut off.
constexpr std::uint64_t maxLzwRatio = 2731;

struct gifInput_t {
  source_t* src = nullptr;
  bool ended = false;  // a read came short: the file ends there (or failed)
};

int readGif(GifFileType* gif, GifByteType* buf, int n) {
  auto* in = static_cast<gifInput_t*>(gif->UserData);
  if (n <= 0) return 0;
  const std::size_t got = in->src->read(buf, static_cast<std::size_t>(n));
  if (got < static_cast<std::size_t>(n)) in->ended = true;
  return static_cast<int>(got);
}

std::string gifWords(int err) {
  const char* s = GifErrorString(err);
  return s ? s : "error " + std::to_string(err);
}

class gifDecoder_t final : public fileDecoder_t {
 public:
  gifDecoder_t(std::unique_ptr<source_t> src, const limits_t& limits)
      : fileDecoder_t(std::move(src), limits) {
    Input.src = Src.get();
  }
  ~gifDecoder_t() override {
    if (Gif) {
      int err = 0;
      DGifCloseFile(Gif, &err);
    }
  }

  bool start(problem_t& why);

 private:
  bool readRows(rowSink_t& sink) override;
  // Why giflib stopped: a failing read, the end of the file, or a damaged stream.
  problem_t gifProblem(int err, bool inHeader) const;
  // Hands screen row y: frameRow is the frame's line there (null outside the frame); a line
  // the file lacks is black.
  bool handScreenRow(rowSink_t& sink, std::uint32_t y, const std::uint8_t* frameRow, bool lacking);

  gifInput_t Input;
  GifFileType* Gif = nullptr;
  // The first frame, in screen coordinates (may reach beyond the screen).
  std::uint32_t Left = 0, Top = 0, FrameW = 0, FrameH = 0;
  bool Interlaced = false;
  int Transparent = -1;
  std::array<rgbq_t, 256> Colours{};
  std::vector<std::uint8_t> Out;  // one screen row as handed
};

problem_t gifDecoder_t::gifProblem(int err, bool inHeader) const {
  if (Src->failed()) return Src->problem();
  // Before the end of the data: giflib may have read ahead to it when its allocation failed.
  if (err == D_GIF_ERR_NOT_ENOUGH_MEM)
    return makeProblem(fault_t::noMemory_e, "there is not enough memory to read the GIF");
  if (Input.ended) {
    if (inHeader)
      return makeProblem(fault_t::truncated_e,
                         "the file is an incomplete GIF: it ends within its header");
    return makeProblem(fault_t::truncated_e, "");
  }
  // giflib also says "read failed" for a code size it cannot take.
  if (err == D_GIF_ERR_READ_FAILED)
    return makeProblem(fault_t::damaged_e, "the file is a damaged GIF (its pixel data is not LZW)");
  return makeProblem(fault_t::damaged_e, "the file is a damaged GIF (" + gifWords(err) + ")");
}

bool gifDecoder_t::start(problem_t& why) {
  int err = 0;
  Gif = DGifOpen(&Input, readGif, &err);
  if (!Gif) {
    why = gifProblem(err, true);
    return false;
  }
  if (Gif->SWidth <= 0 || Gif->SHeight <= 0) {
    why = makeProblem(fault_t::badSize_e, "the file is a GIF of " + std::to_string(Gif->SWidth) +
                                              " x " + std::to_string(Gif->SHeight) + " pixels");
    return false;
  }
  // Extensions up to the first frame: a graphic control block may name a transparent colour.
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(Gif, &type) == GIF_ERROR) {
      why = gifProblem(Gif->Error, true);
      return false;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type == TERMINATE_RECORD_TYPE) {
      why = makeProblem(fault_t::damaged_e, "the file is a GIF without a picture in it");
      return false;
    }
    if (type != EXTENSION_RECORD_TYPE) {
      why =
          makeProblem(fault_t::damaged_e, "the file is a damaged GIF (a record of no known kind)");
      return false;
    }
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(Gif, &code, &block) == GIF_ERROR) {
      why = gifProblem(Gif->Error, true);
      return false;
    }
    bool first = true;
    while (block) {
      // block[0] is the length; a graphic control block is flags, delay (2), colour.
      if (first && code == GRAPHICS_EXT_FUNC_CODE && block[0] >= 4)
        Transparent = (block[1] & 1) ? block[4] : -1;
      first = false;
      if (DGifGetExtensionNext(Gif, &block) == GIF_ERROR) {
        why = gifProblem(Gif->Error, true);
        return false;
      }
    }
  }
  if (DGifGetImageDesc(Gif) == GIF_ERROR) {
    why = gifProblem(Gif->Error, true);
    return false;
  }
  const GifImageDesc& d = Gif->Image;
  if (d.Left < 0 || d.Top < 0 || d.Width < 0 || d.Height < 0) {
    why = makeProblem(fault_t::damaged_e, "the file is a damaged GIF (a frame of negative size)");
    return false;
  }
  Left = static_cast<std::uint32_t>(d.Left);
  Top = static_cast<std::uint32_t>(d.Top);
  FrameW = static_cast<std::uint32_t>(d.Width);
  FrameH = static_cast<std::uint32_t>(d.Height);
  Interlaced = d.Interlace;
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : Gif->SColorMap;
  if (!map && FrameW && FrameH) {
    why = makeProblem(fault_t::damaged_e, "the file is a GIF without a colour table");
    return false;
  }
  int count = map ? std::clamp(map->ColorCount, 0, 256) : 0;
  for (int i = 0; i < count; ++i) {
    const GifColorType& c = map->Colors[i];
    Colours[static_cast<std::size_t>(i)] = {c.Blue, c.Green, c.Red, 0};
  }

  Header.width = static_cast<std::uint32_t>(Gif->SWidth);
  Header.height = static_cast<std::uint32_t>(Gif->SHeight);
  Header.formatName = "GIF";
  // As indexes when nothing is transparent and a missing row can be black.
  bool black = count < 256;
  for (int i = 0; i < count && !black; ++i)
    black = Colours[static_cast<std::size_t>(i)].red == 0 &&
            Colours[static_cast<std::size_t>(i)].grn == 0 &&
            Colours[static_cast<std::size_t>(i)].blu == 0;
  if (Left == 0 && Top == 0 && FrameW == Header.width && FrameH == Header.height &&
      Transparent < 0 && black) {
    Header.format = pixfmt_t::index8_e;
    Header.palette.assign(Colours.begin(), Colours.end());
  }
  if (Interlaced) {
    // Lines come in four passes; the frame is held whole and handed in order.
    const std::uint64_t whole = std::uint64_t{FrameW} * FrameH;
    Header.workBytes = whole;
    // A sink that takes rows in any order gets them as they come: a line, a screen row, the
    // lines' marks and a missing line.
    Header.pieceBytes = std::uint64_t{Header.width} * 3 +
                        2 * std::max<std::uint64_t>(FrameW, Header.width) + FrameH;
    if (whole / maxLzwRatio > Src->size()) {
      why = makeProblem(fault_t::truncated_e,
                        "the file is an incomplete GIF: an interlaced frame of " +
                            std::to_string(FrameW) + " x " + std::to_string(FrameH) +
                            " pixels cannot fit in its " + std::to_string(Src->size()) + " bytes");
      return false;
    }
  }
  return true;
}

bool gifDecoder_t::handScreenRow(rowSink_t& sink, std::uint32_t y, const std::uint8_t* frameRow,
                                 bool lacking) {
  if (Header.format == pixfmt_t::index8_e) return sink.row(y, frameRow);
  // Outside the frame and transparent: white.
  std::fill(Out.begin(), Out.end(), std::uint8_t{255});
  if (frameRow && Left < Header.width) {
    const std::uint32_t n = std::min(FrameW, Header.width - Left);
    std::uint8_t* o = &Out[std::size_t{Left} * 3];
    if (lacking) std::fill(o, o + std::size_t{n} * 3, std::uint8_t{0});
    for (std::uint32_t x = 0; x < n && !lacking; ++x, o += 3) {
      if (frameRow[x] == Transparent) continue;
      const rgbq_t& c = Colours[frameRow[x]];
      o[0] = c.blu;
      o[1] = c.grn;
      o[2] = c.red;
    }
  }
  return sink.row(y, Out.data());
}

bool gifDecoder_t::readRows(rowSink_t& sink) {
  // Interlaced lines go as they come to a sink that takes rows in any order.
  const bool loose = Interlaced && sink.takesPieces();
  // Frame lines as giflib gives them; interlaced, the whole frame.
  std::vector<std::uint8_t> lines;
  std::vector<std::uint8_t> got;  // interlaced: which frame lines arrived
  std::uint8_t blackIndex = 0;
  try {
    if (Header.format != pixfmt_t::index8_e) Out.resize(std::size_t{Header.width} * 3);
    lines.resize(Interlaced && !loose ? static_cast<std::size_t>(Header.workBytes)
                                      : std::max<std::size_t>(FrameW, Header.width));
    if (Interlaced) got.assign(FrameH, 0);
  } catch (const std::bad_alloc&) {
    return fail(makeProblem(fault_t::noMemory_e, "there is not enough memory to read the GIF"));
  }
  if (Header.format == pixfmt_t::index8_e) {
    for (std::size_t i = 0; i < 256; ++i)
      if (Header.palette[i].red == 0 && Header.palette[i].grn == 0 && Header.palette[i].blu == 0) {
        blackIndex = static_cast<std::uint8_t>(i);
        break;
      }
  }
  if (!sink.begin(Header)) return false;

  // Decode the frame's lines; for the non-interlaced frame hand screen rows as they come.
  std::uint32_t decoded = 0;  // frame lines from the file, in order (non-interlaced)
  int err = 0;
  std::uint32_t next = 0;  // next screen row to hand (non-interlaced)
  const bool frameless = FrameW == 0 || FrameH == 0;
  // Rows above the frame, first where the frame's rows go as they come.
  if (!frameless && (!Interlaced || loose))
    for (; next < Top && next < Header.height; ++next)
      if (!handScreenRow(sink, next, nullptr, false)) return false;
  if (frameless) {
    decoded = FrameH;  // a frame of no pixels: the whole screen is transparent
  } else if (!Interlaced) {
    for (; decoded < FrameH; ++decoded) {
      if (DGifGetLine(Gif, lines.data(), static_cast<int>(FrameW)) == GIF_ERROR) {
        err = Gif->Error;
        break;
      }
      if (Top + decoded < Header.height) {
        if (!handScreenRow(sink, next, lines.data(), false)) return false;
        ++next;
      }
    }
  } else {
    static constexpr std::uint32_t start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    bool stopped = false;
    std::uint32_t read = 0;  // frame lines so far, over all passes
    for (int pass = 0; pass < 4 && !stopped; ++pass)
      for (std::uint32_t r = start[pass]; r < FrameH; r += step[pass]) {
        std::uint8_t* line = loose ? lines.data() : &lines[std::size_t{r} * FrameW];
        if (DGifGetLine(Gif, line, static_cast<int>(FrameW)) == GIF_ERROR) {
          err = Gif->Error;
          stopped = true;
          break;
        }
        got[r] = 1;
        if (!sink.reading(++read, FrameH)) return false;
        if (loose && Top + r < Header.height && !handScreenRow(sink, Top + r, line, false))
          return false;
      }
    while (decoded < FrameH && got[decoded]) ++decoded;
  }
  const bool complete = decoded == FrameH;
  if (!complete) {
    const problem_t stop = gifProblem(err, false);
    if (stop.fault != fault_t::truncated_e) return fail(stop);
  }

  // What is left: rows of an interlaced frame, rows a cut-off file lacks, rows below the frame.
  std::vector<std::uint8_t> missing;
  try {
    missing.assign(std::max<std::size_t>(FrameW, Header.width), blackIndex);
  } catch (const std::bad_alloc&) {
    return fail(makeProblem(fault_t::noMemory_e, "there is not enough memory to read the GIF"));
  }
  // A cut-off file's rows are handed only as far as it holds them unless the sink takes the rest.
  const std::uint32_t held = std::min(Header.height, Top + decoded);
  const std::uint32_t last =
      complete || lacks(held, std::uint64_t{Header.width} * 3) ? Header.height : held;
  for (; next < last; ++next) {
    const std::uint8_t* row = nullptr;
    bool lacking = false;
    if (next >= Top && next - Top < FrameH) {
      const std::uint32_t r = next - Top;
      if (loose && got[r]) continue;  // handed as it came
      lacking = !(Interlaced && got[r]);
      row = lacking ? missing.data() : &lines[std::size_t{r} * FrameW];
    }
    if (!handScreenRow(sink, next, row, lacking)) return false;
  }
  return complete || ended(held);
}

}  // namespace

std::unique_ptr<decoder_t> openGif(std::unique_ptr<source_t> src, const limits_t& limits,
                                   problem_t& why) {
  return startDecoder<gifDecoder_t>(std::move(src), limits, why, "GIF");
}

}  // namespace decode
