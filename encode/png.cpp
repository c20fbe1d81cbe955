// The PNG writer: the one place libpng writes. Each libpng call that may fail runs in a frame
// of its own without C++ objects, as libpng's errors longjmp back.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "encode.h"

namespace encode {

namespace {

// Feeds rows to libpng and passes the bytes it makes on to the target. The constructor creates
// libpng's structures, start translates the layout into a header and has it written, put writes a
// row or, for an interlaced picture, keeps it, and finish runs the passes over the kept rows
// before closing the PNG. One state object links both sides: libpng's callbacks find the writer
// through it, and an error leaves its words there for ran to turn into the writer's problem.
struct pngState_t {
  png_structp png = nullptr;
  png_infop info = nullptr;
  writer_t* owner = nullptr;
  bool (*write)(writer_t*, const void*, std::size_t) = nullptr;
  char message[200] = {};
};

// Copies the words, cut to 199 characters, then jumps to the setjmp of whichever wrapper is
// running (pngStart, pngRow, pngPasses or pngEnd); libpng does not allow this handler to return.
void pngError(png_structp png, png_const_charp text) {
  auto* st = static_cast<pngState_t*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", text);
  png_longjmp(png, 1);
}

// Given so that libpng does not print its warnings to stderr, as it does without a handler.
void pngWarning(png_structp, png_const_charp) {}

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* st = static_cast<pngState_t*>(png_get_io_ptr(png));
  // libpng's write callback has no result, so a failed write is raised as an error; ran then keeps
  // the target's own problem over these words.
  if (!st->write(st->owner, data, n)) png_error(png, "the file could not be written");
}

void pngFlush(png_structp) {}

struct header_t {
  std::uint32_t width, height;
  int colourType, bitDepth;
  bool interlaced, bgr;
  int level;
  bool subFilter;
  const pngOptions_t* options;
};

bool pngStart(pngState_t& st, const header_t& h) {
  // Each wrapper sets its own jump point, since one left by a wrapper that has returned is no
  // longer valid.
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_set_write_fn(st.png, &st, pngWrite, pngFlush);
  png_set_IHDR(st.png, st.info, h.width, h.height, h.bitDepth, h.colourType,
               h.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (h.level >= 0) png_set_compression_level(st.png, h.level);
  if (h.subFilter) png_set_filter(st.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  const pngOptions_t& o = *h.options;
  if (!o.plte.empty()) {
    // libpng copies the entries, so an array on the stack will do.
    png_color plte[256];
    const std::size_t n = o.plte.size() < 256 ? o.plte.size() : 256;
    for (std::size_t i = 0; i < n; ++i) plte[i] = {o.plte[i][0], o.plte[i][1], o.plte[i][2]};
    png_set_PLTE(st.png, st.info, plte, static_cast<int>(n));
  }
  if (!o.trnsAlpha.empty())
    png_set_tRNS(st.png, st.info, o.trnsAlpha.data(), static_cast<int>(o.trnsAlpha.size()),
                 nullptr);
  if (o.trnsColour) {
    png_color_16 c{};
    c.red = o.trnsColour->red;
    c.green = o.trnsColour->green;
    c.blue = o.trnsColour->blue;
    c.gray = o.trnsColour->grey;
    png_set_tRNS(st.png, st.info, nullptr, 0, &c);
  }
  png_write_info(st.png, st.info);
  // Affects only the rows handed later; the header already written says RGB, which is what the
  // file gets.
  if (h.bgr) png_set_bgr(st.png);
  return true;
}

bool pngRow(pngState_t& st, const std::uint8_t* row) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_write_row(st.png, row);
  return true;
}

// Every pass of an interlaced picture over the held rows.
bool pngPasses(pngState_t& st, const std::uint8_t* rows, std::size_t stride, std::uint32_t h) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  // 7 for Adam7. Each pass is handed every full row and libpng picks out its pixels, so 10 rows
  // make 70 calls.
  const int passes = png_set_interlace_handling(st.png);
  for (int p = 0; p < passes; ++p)
    for (std::uint32_t y = 0; y < h; ++y) png_write_row(st.png, rows + y * stride);
  return true;
}

bool pngEnd(pngState_t& st) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_write_end(st.png, st.info);
  return true;
}

class pngWriter_t final : public writer_t {
 public:
  pngWriter_t(std::unique_ptr<target_t> target, pngOptions_t options)
      : writer_t(std::move(target)), Options(std::move(options)) {
    St.owner = this;
    St.write = [](writer_t* w, const void* data, std::size_t n) {
      return static_cast<pngWriter_t*>(w)->out(data, n);
    };
    // libpng keeps the address of St, so the writer must stay where it is. A failed creation
    // leaves a null, which start reports as lack of memory.
    St.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &St, pngError, pngWarning);
    if (St.png) St.info = png_create_info_struct(St.png);
  }
  pngWriter_t(const pngWriter_t&) = delete;
  pngWriter_t& operator=(const pngWriter_t&) = delete;
  ~pngWriter_t() override { png_destroy_write_struct(&St.png, &St.info); }
  bool bottomFirst() const override { return false; }

 protected:
  bool start(const layout_t& l) override {
    if (!St.png || !St.info) {
      refuse(fault_t::noMemory_e, {});
      return false;
    }
    header_t h{l.width, l.height,      PNG_COLOR_TYPE_RGB, 8,       Options.interlaced,
               false,   Options.level, Options.subFilter,  &Options};
    switch (l.format) {
      case pixfmt_t::grey8_e:
        h.colourType = PNG_COLOR_TYPE_GRAY;
        break;
      case pixfmt_t::bgr24_e:
        h.bgr = true;
        break;
      case pixfmt_t::rgb24_e:
        break;
      case pixfmt_t::raw_e:
        // colourType is -1 unless the options set it, and libpng refuses that value.
        h.colourType = Options.colourType;
        h.bitDepth = Options.bitDepth;
        break;
      case pixfmt_t::index1_e:
      case pixfmt_t::index4_e:
      case pixfmt_t::index8_e:
        refuse(fault_t::writeFailed_e, "palette rows are written to PNG as raw rows");
        return false;
    }
    if (Options.interlaced) {
      try {
        Held.resize(static_cast<std::size_t>(l.rowBytes) * l.height);
      } catch (const std::bad_alloc&) {
        refuse(fault_t::noMemory_e, {});
        return false;
      }
    }
    return ran(pngStart(St, h));
  }
  bool put(const std::uint8_t* row) override {
    if (Options.interlaced) {
      const auto n = static_cast<std::size_t>(layout().rowBytes);
      // Rows arrive top first, so a running count places them: with rows of 300 bytes the third
      // goes to offset 600.
      std::memcpy(Held.data() + n * HeldRows++, row, n);
      return true;
    }
    return ran(pngRow(St, row));
  }
  bool finish() override {
    if (Options.interlaced &&
        !ran(pngPasses(St, Held.data(), static_cast<std::size_t>(layout().rowBytes),
                       layout().height)))
      return false;
    return ran(pngEnd(St));
  }

 private:
  bool out(const void* data, std::size_t n) { return write(data, n); }
  // A libpng call that failed: the target's fault when it was the writing, else its words.
  bool ran(bool done) {
    if (!done && !failed())
      refuse(fault_t::writeFailed_e, std::string("the PNG writer failed: ") + St.message);
    // False also for a call that went through while a fault is already held.
    return done && !failed();
  }
  pngOptions_t Options;
  pngState_t St;
  std::vector<std::uint8_t> Held;  // an interlaced picture's rows
  std::uint32_t HeldRows = 0;
};

}  // namespace

std::unique_ptr<writer_t> pngWriter(std::unique_ptr<target_t> target, pngOptions_t options) {
  return std::make_unique<pngWriter_t>(std::move(target), std::move(options));
}

}  // namespace encode
