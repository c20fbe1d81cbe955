// The result picture: a 24-bit copy of the picture with a red cross on the centre of
// blackness.
#include <algorithm>
#include <array>
#include <cstring>

#include "balance.h"
#include "bmpwin/bmpw.h"
#include "decode/pixels.h"
#include "encode/encode.h"
#include "rowsplit.h"

using namespace balance_detail;

namespace {

// Half the length of a bar, and half its thickness.
constexpr std::int64_t barReach = crossReach;
constexpr std::int64_t barHalfWidth = crossHalfWidth;
// In bitmap byte order, blue, green, red, because paint copies these three bytes as they lie.
constexpr pixRGB_t red = {0, 0, 255};

void paint(std::uint8_t* row, std::int64_t clms, std::int64_t j0, std::int64_t j1) {
  j0 = std::max<std::int64_t>(j0, 0);
  j1 = std::min<std::int64_t>(j1, clms - 1);
  for (std::int64_t j = j0; j <= j1; ++j) std::memcpy(row + 3 * j, &red, 3);
}

}  // namespace

void paintCross(std::uint8_t* bgr, std::uint32_t i, std::uint32_t clms, std::int64_t Ic,
                std::int64_t Jc) {
  // Signed, so that a row above the centre gives a negative distance instead of wrapping. Rows
  // near the centre pass both tests and get both bars.
  const std::int64_t di = std::int64_t{i} - Ic;
  if (di >= -barHalfWidth && di <= barHalfWidth) paint(bgr, clms, Jc - barReach, Jc + barReach);
  if (di >= -barReach && di <= barReach) paint(bgr, clms, Jc - barHalfWidth, Jc + barHalfWidth);
}

resultSink_t::resultSink_t(const balance_t& m, put_t put)
    : Rows(m.rows),
      Clms(m.clms),
      Ic(m.Ic),
      Jc(m.Jc),
      Crossed(m.status == balanceStatus_t::measured_e),
      Put(std::move(put)) {}

// The lambda holds a reference to out, so the writer must outlive this sink.
resultSink_t::resultSink_t(const balance_t& m, encode::writer_t& out)
    : resultSink_t(m,
                   [&out](std::uint32_t y, const std::uint8_t* bgr) { return out.row(y, bgr); }) {}

resultSink_t::~resultSink_t() = default;

// Has to succeed before paint or row is called, since it makes Convert and Row.
bool resultSink_t::begin(const decode::header_t& h) {
  if (h.width != Clms || h.height != Rows) return false;  // the file changed
  Convert = std::make_unique<decode::toBgr_t>(h);
  Row.assign(std::size_t{Clms} * 3, 0);
  return true;
}

// Writes to the caller's buffer and not to Row, so fillResult's threads can each paint a different
// row.
void resultSink_t::paint(std::uint32_t y, const std::uint8_t* pixels, std::uint8_t* bgr) const {
  (*Convert)(pixels, bgr, Clms);
  if (Crossed) paintCross(bgr, y, Clms, Ic, Jc);
}

bool resultSink_t::row(std::uint32_t y, const std::uint8_t* pixels) {
  paint(y, pixels, Row.data());
  // Row is overwritten by the next call, so Put must be done with the bytes when it returns.
  return Put(y, Row.data());
}

void fillResult(const bmp_t& pict, bmp_t& out, std::int64_t Ic, std::int64_t Jc, unsigned threads) {
  const std::uint32_t rows = pict.ySize();
  const std::uint32_t clms = pict.xSize();
  // An out of another shape is left as it is, with no error reported from here.
  if (!out || out.ySize() != rows || out.xSize() != clms || out.bits() != 24 || out.rows != rows ||
      out.rowBytes() < rowLength(clms, 24))
    return;
  if (rows == 0 || clms == 0 || !unusableReason(pict).empty()) return;

  balance_t at;
  at.status = balanceStatus_t::measured_e;
  at.rows = rows;
  at.clms = clms;
  at.Ic = Ic;
  at.Jc = Jc;
  // Each row straight into the held copy, the rows split over threads.
  resultSink_t sink(at, [](std::uint32_t, const std::uint8_t*) { return true; });
  sink.begin(pict.rowFormat());
  // For example, 2000 rows of 3000 bytes make 6000000 bytes, 5 whole shares of 1 MiB, so at most 5
  // threads run however many were wanted.
  const unsigned n = threadCount(threads, rows, std::uint64_t{rows} * out.rowBytes());
  splitRows(rows, n, [&](unsigned, std::uint32_t i0, std::uint32_t i1) {
    for (std::uint32_t i = i0; i < i1; ++i) {
      const rowLock_t row_o(out, i);
      const rowLock_t row_i(pict, i);
      sink.paint(i, row_i.data(), row_o.data());
    }
  });
}

// An empty string means success. The fault text is taken before close(), so an earlier failure is
// the one told, and close() runs either way.
std::string releaseResult(bmp_t& out) {
  // A picture that could not be created or sized already says why.
  std::string why = out.fault() != fault_t::none_e ? out.faultText() : std::string();
  const bool written = out.close();
  if (!written && why.empty())
    why = out.fault() != fault_t::none_e ? out.faultText() : "writing the file failed";
  return why;
}

std::string writeResult(const bmp_t& pict, const balance_t& m, const char* path, unsigned threads) {
  // Returns before out is constructed, so an unusable measurement leaves path alone.
  if (m.status == balanceStatus_t::unusable_e) return m.problem;
  bmp_t out(path, bmp_t::out_e, 24, readProgress_t{}, pict.limits());
  if (out.fault() == fault_t::none_e) out.sizes(pict.ySize(), pict.xSize());
  if (m.status == balanceStatus_t::measured_e) fillResult(pict, out, m.Ic, m.Jc, threads);
  return releaseResult(out);
}
