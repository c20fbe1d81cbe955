/*
 * Pictures of noise or flat colour go through the BMP, PNG and JPEG writers, into memory or a
 * scratch folder, and the bytes are compared or decoded again. A writer is driven in a fixed
 * sequence: begin with the layout and the order promised for the rows, then row, then commit. The
 * helper written runs that sequence for tests that compare whole files. The others step through it
 * themselves, to look at faults, at what is left on disk or at the heap in between.
 */
#include "encode/encode.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "decode/decode.h"

namespace {

namespace fs = std::filesystem;
using bytes_t = std::vector<std::uint8_t>;
using encode::order_t;
using encode::pixfmt_t;

// A fresh folder per object, removed with its contents when the object goes. A copy would remove
// the same folder again, so copying is off.
class tempDir_t {
 public:
  tempDir_t() {
    // mkdtemp replaces the six X in place, so it needs a writable string.
    std::string t = (fs::temp_directory_path() / "vantoril-encode-XXXXXX").string();
    Path = ::mkdtemp(t.data());
  }
  tempDir_t(const tempDir_t&) = delete;
  tempDir_t& operator=(const tempDir_t&) = delete;
  ~tempDir_t() {
    std::error_code ec;
    // Removing entries needs write and search permission on the folder, so the owner's rights come
    // back first. The error_code forms report failure without throwing from the destructor.
    fs::permissions(Path, fs::perms::owner_all, ec);
    fs::remove_all(Path, ec);
  }
  std::string operator/(const std::string& name) const { return (fs::path(Path) / name).string(); }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(Path), {}));
  }

 private:
  std::string Path;
};

bytes_t readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void writeAll(const std::string& path, const bytes_t& b) {
  // The temporary stream closes at the end of the statement, so the bytes are handed to the file
  // before the caller goes on.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Rows of noise for a layout, row y at y * rowBytes.
bytes_t rowsOf(const encode::layout_t& l) {
  bytes_t px(static_cast<std::size_t>(encode::packedBytes(l.width, l.format)) * l.height);
  // Seeded by the size alone, so a layout gives the same rows on each call; 37 x 23 is seeded with
  // 1170.
  std::mt19937 noise(l.width * 31 + l.height);
  for (auto& b : px) b = static_cast<std::uint8_t>(noise());
  return px;
}

enum class kind_t { bmp_e, png_e, jpeg_e };

std::unique_ptr<encode::writer_t> writerOf(kind_t k, std::unique_ptr<encode::target_t> t) {
  switch (k) {
    case kind_t::bmp_e:
      return encode::bmpWriter(std::move(t));
    case kind_t::png_e:
      return encode::pngWriter(std::move(t));
    case kind_t::jpeg_e:
      break;
  }
  return encode::jpegWriter(std::move(t), 85, false);
}

// The file made of px's rows handed in the order `ys`; empty when the writer refused.
bytes_t written(kind_t k, const encode::layout_t& l, const bytes_t& px, order_t said,
                const std::vector<std::uint32_t>& ys) {
  bytes_t out;
  const auto w = writerOf(k, encode::memory(out));
  const auto n = static_cast<std::size_t>(encode::packedBytes(l.width, l.format));
  bool ok = w->begin(l, said);
  // px holds the top row first whatever ys says, so y both names the row and finds its bytes.
  // After a refusal no further row is handed and commit is skipped.
  for (std::uint32_t y : ys) ok = ok && w->row(y, px.data() + n * y);
  if (!ok || !w->commit()) return {};
  return out;
}

std::vector<std::uint32_t> topFirst(std::uint32_t h) {
  std::vector<std::uint32_t> ys(h);
  std::iota(ys.begin(), ys.end(), 0u);
  return ys;
}

// Every writer makes the same file whichever order the rows come in: its own, the other, or
// shuffled (through the scratch file).
TEST(RowWriter, RowsInAnyOrderMakeTheSameFile) {
  // 37 pixels of 4 bits take 18.5 bytes, so a row ends in a half-used byte.
  encode::layout_t index4 = encode::picture(37, 23, pixfmt_t::index4_e);
  for (unsigned i = 0; i < 16; ++i)
    index4.palette.push_back(
        {static_cast<std::uint8_t>(i * 16), 7, static_cast<std::uint8_t>(i), 0});
  const struct {
    kind_t kind;
    encode::layout_t layout;
  } cases[] = {
      {kind_t::bmp_e, encode::picture(33, 21, pixfmt_t::bgr24_e)},
      {kind_t::bmp_e, index4},
      {kind_t::bmp_e, encode::picture(1000, 3000, pixfmt_t::bgr24_e)},  // runs of the scratch file
      {kind_t::png_e, encode::picture(33, 21, pixfmt_t::rgb24_e)},
      {kind_t::png_e, encode::picture(5, 300, pixfmt_t::grey8_e)},
      {kind_t::jpeg_e, encode::picture(40, 19, pixfmt_t::rgb24_e)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const encode::layout_t& l = c.layout;
    const bytes_t px = rowsOf(l);
    std::vector<std::uint32_t> down = topFirst(l.height), up(down.rbegin(), down.rend());
    std::vector<std::uint32_t> shuffled = down;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    // Bitmaps store the bottom row first, PNG and JPEG the top one; this picks the kind's own
    // order for the reference file.
    const bool bottom = c.kind == kind_t::bmp_e;
    const bytes_t straight = written(
        c.kind, l, px, bottom ? order_t::bottomFirst_e : order_t::topFirst_e, bottom ? up : down);
    // A refusal gives an empty result, so without this check two refusals would pass as the same
    // file.
    ASSERT_FALSE(straight.empty());
    EXPECT_EQ(written(c.kind, l, px, bottom ? order_t::topFirst_e : order_t::bottomFirst_e,
                      bottom ? down : up),
              straight);
    EXPECT_EQ(written(c.kind, l, px, order_t::any_e, shuffled), straight);
  }
}

// A bitmap as the decoding layer reads it back: size, palette and every pixel; the header is
// the one bmpHeader makes and the file ends on a multiple of 4 bytes.
TEST(BmpWriter, ReadsBackThroughTheDecoder) {
  tempDir_t dir;
  for (const pixfmt_t f : {pixfmt_t::index1_e, pixfmt_t::index8_e, pixfmt_t::bgr24_e}) {
    SCOPED_TRACE(static_cast<int>(f));
    // Rows of 13 pixels take 2, 13 or 39 bytes here, none a multiple of 4, so the padding of
    // bitmap rows comes into play.
    encode::layout_t l = encode::picture(13, 6, f);
    const unsigned bits = encode::bitsPerPixel(f);
    // Noise can hit any index, so the palette is full: 2 or 256 colours. Entry 1 is 1, 254, 3, so
    // swapped channels would show.
    if (bits < 24)
      for (unsigned i = 0; i < (1u << bits); ++i)
        l.palette.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                             static_cast<std::uint8_t>(i * 3), 0});
    const bytes_t px = rowsOf(l);
    const std::string path = dir / "b.bmp";
    const auto w = encode::bmpWriter(encode::replacingFile(path));
    ASSERT_TRUE(w->begin(l, order_t::topFirst_e));
    const auto n = static_cast<std::size_t>(encode::packedBytes(l.width, f));
    for (std::uint32_t y = 0; y < l.height; ++y) ASSERT_TRUE(w->row(y, px.data() + n * y));
    ASSERT_TRUE(w->commit());

    const bytes_t file = readAll(path);
    EXPECT_EQ(file.size(), encode::bmpFileBytes(l.width, l.height, bits, l.palette.size()));
    EXPECT_EQ(file.size() % 4, 0u);
    const auto h = encode::bmpHeader(l.width, l.height, bits, l.palette.size());
    EXPECT_TRUE(std::equal(h.begin(), h.end(), file.begin()));

    decode::problem_t why;
    const auto dec = decode::open(path, why, decode::limits_t{});
    ASSERT_TRUE(dec) << why.text;
    const decode::header_t& got = dec->header();
    EXPECT_EQ(got.width, l.width);
    EXPECT_EQ(got.height, l.height);
    ASSERT_EQ(got.palette.size(), l.palette.size());
    for (std::size_t i = 0; i < l.palette.size(); ++i) {
      EXPECT_EQ(got.palette[i].blu, l.palette[i].blu);
      EXPECT_EQ(got.palette[i].red, l.palette[i].red);
    }
    struct sink_t : decode::rowSink_t {
      std::size_t n;
      bytes_t rows;
      bool begin(const decode::header_t&) override { return true; }
      bool row(std::uint32_t y, const std::uint8_t* p) override {
        // Placed by y and not by arrival, so the decoder may hand the bottom row first.
        std::copy(p, p + n, rows.begin() + static_cast<std::ptrdiff_t>(n * y));
        return true;
      }
    } sink;
    sink.n = n;
    sink.rows.assign(px.size(), 0);
    ASSERT_TRUE(dec->rows(sink));
    EXPECT_EQ(sink.rows, px);
  }
}

// What cannot be written is told by its kind, and the file already there stays as it was.
TEST(RowWriter, FailuresLeaveTheOldFileAsItWas) {
  const bytes_t old = {'o', 'l', 'd'};
  // 64 rows of 192 bytes make 12288, far beyond the 1000-byte limit that stands in for a full disk
  // below.
  const encode::layout_t l = encode::picture(64, 64, pixfmt_t::bgr24_e);
  const bytes_t px = rowsOf(l);
  const struct {
    const char* name;
    bool newFile;
    bool rowsOutOfOrder;
    rlim_t sizeLimit;  // 0: none
    fault_t fault;
    int err;
  } cases[] = {
      {"rows out of the order said", false, true, 0, fault_t::writeFailed_e, 0},
      {"a full disk", false, false, 1000, fault_t::writeFailed_e, EFBIG},
      {"a new file over one there", true, false, 0, fault_t::cannotOpen_e, EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir_t dir;
    const std::string path = dir / "p.bmp";
    writeAll(path, old);
    // The size limit and the signal action belong to the whole process, so both are saved and put
    // back in each round.
    rlimit was{};
    ::getrlimit(RLIMIT_FSIZE, &was);
    // Writing past the limit raises SIGXFSZ, which ends the process by default; once it is
    // ignored, the write fails with EFBIG instead.
    const auto handler = std::signal(SIGXFSZ, SIG_IGN);
    if (c.sizeLimit) {
      // Just the soft limit drops. The hard one stays, so the old value can be restored without
      // privileges.
      rlimit small = was;
      small.rlim_cur = c.sizeLimit;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    {
      // The writer lives in an inner scope, so its clean-up is over when the folder is looked at
      // below.
      const auto w =
          encode::bmpWriter(c.newFile ? encode::newFile(path) : encode::replacingFile(path));
      bool ok = w->begin(l, order_t::bottomFirst_e);
      for (std::uint32_t k = 0; ok && k < l.height; ++k) {
        // With the bottom row promised first, row 63 is due; counting up from 0 breaks the promise
        // at once.
        const std::uint32_t y = c.rowsOutOfOrder ? k : l.height - 1 - k;
        ok = w->row(y, px.data() + 3 * l.width * y);
      }
      ok = ok && w->commit();
      ::setrlimit(RLIMIT_FSIZE, &was);
      // Limit and handler are back before the checks, so a failure message going to a file is not
      // held to 1000 bytes.
      std::signal(SIGXFSZ, handler);
      EXPECT_FALSE(ok);
      EXPECT_EQ(w->problem().fault, c.fault);
      EXPECT_EQ(w->problem().err, c.err);
      // A broken row order is no system error: err is 0 and the text is the writer's own. The
      // other cases take their words from errno.
      if (c.rowsOutOfOrder) {
        EXPECT_EQ(w->problem().text, "the picture's rows came out of order");
      } else {
        EXPECT_EQ(w->problem().text, systemText(c.fault, c.err));
      }
    }
    EXPECT_EQ(readAll(path), old);
    EXPECT_EQ(dir.entries(), 1u);  // no temporary file left
  }
  tempDir_t dir;
  fs::create_directory(dir / "folder");
  const auto w = encode::pngWriter(encode::replacingFile(dir / "folder"));
  EXPECT_FALSE(w->begin(l, order_t::topFirst_e));
  EXPECT_EQ(w->problem().fault, fault_t::notRegular_e);
  EXPECT_EQ(w->problem().text, notRegularText(true));
}

// A new file not written whole is removed; rows never handed are black.
TEST(RowWriter, AnUnfinishedNewFileGoesAndMissingRowsAreBlack) {
  tempDir_t dir;
  const encode::layout_t l = encode::picture(8, 4, pixfmt_t::grey8_e);
  {
    // One row of four is handed and commit is not called, so dropping the writer has to remove the
    // file.
    const auto w = encode::pngWriter(encode::newFile(dir / "gone.png"));
    ASSERT_TRUE(w->begin(l, order_t::topFirst_e));
    const bytes_t row(8, 200);
    ASSERT_TRUE(w->row(0, row.data()));
  }
  EXPECT_FALSE(fs::exists(dir / "gone.png"));

  const bytes_t zeros(8 * 4, 0);
  const bytes_t black = written(kind_t::png_e, l, zeros, order_t::topFirst_e, topFirst(4));
  // Rows 1 to 3 are missing here, and rows 0, 1 and 3 in the next call, so gaps before and after
  // the handed row are both covered.
  EXPECT_EQ(written(kind_t::png_e, l, zeros, order_t::topFirst_e, {0}), black);
  EXPECT_EQ(written(kind_t::png_e, l, zeros, order_t::any_e, {2}), black);
}

// What a JPEG writer is said to hold is what the heap holds for it while it writes (callers
// count it in their memory budgets): no more, and not far less.
TEST(JpegWriter, HoldsWhatItSays) {
  const auto heap = [] {
    const struct mallinfo2 m = mallinfo2();
    // glibc counts blocks from its arenas in uordblks and large ones, mapped on their own, in
    // hblkhd; the sum covers both.
    return m.uordblks + m.hblkhd;
  };
  {
    const std::size_t was = heap();
    // Another allocator in place of malloc may leave these figures unmoved, so a 64 KiB block
    // tries them first. The volatile pointer keeps the compiler from dropping the allocation.
    void* volatile probe = std::malloc(std::size_t{64} << 10);
    const bool counted = heap() >= was + (std::size_t{64} << 10);
    std::free(probe);
    if (!counted) GTEST_SKIP() << "no heap figures here";
  }
  const struct {
    std::uint32_t width;
    bool grey, subsample;
  } cases[] = {{8, false, false},
               {256, false, false},
               {4000, false, false},
               {4000, true, false},
               {4000, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + (c.grey ? " grey" : "") + (c.subsample ? " 2x2" : ""));
    // 32 rows are four bands of 8 or, with 2x2 subsampling, two of 16, so the peak spans more than
    // one band.
    const encode::layout_t l =
        encode::picture(c.width, 32, c.grey ? pixfmt_t::grey8_e : pixfmt_t::rgb24_e);
    const bytes_t row(static_cast<std::size_t>(encode::packedBytes(c.width, l.format)), 77);
    bytes_t out;
    // The finished file must not count as the writer's memory, so its room is taken before the
    // first measurement.
    out.reserve(std::size_t{8} << 20);
    const std::size_t before = heap();
    std::size_t peak = before;
    {
      const auto w = encode::jpegWriter(encode::memory(out), 85, c.subsample);
      ASSERT_TRUE(w->begin(l, order_t::topFirst_e));
      for (std::uint32_t y = 0; y < l.height; ++y) {
        ASSERT_TRUE(w->row(y, row.data()));
        peak = std::max(peak, heap());
      }
      ASSERT_TRUE(w->commit());
      peak = std::max(peak, heap());
    }
    const std::uint64_t said = encode::jpegWriterBytes(c.width, c.grey, c.subsample);
    // peak starts at before and does not fall, so the difference cannot wrap. If 400000 bytes are
    // said, 300000 to 400000 pass.
    EXPECT_LE(peak - before, said);
    EXPECT_GE(peak - before, said * 3 / 4);
  }
}

}  // namespace
