/*
 * Decides whether a loaded picture can be measured, measures it, and puts the outcome into words.
 * A measurement ends at once with the fault the check finds; otherwise threads lock rows and add
 * them to one shared accumulator, each through its own slot, and the result is taken after the
 * split returns. The report functions then turn the figures, or a bare reason, into sentences.
 */
#include "balance.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "accumulate.h"
#include "bmpwin/bmpw.h"
#include "rowsplit.h"

using namespace balance_detail;

namespace {

problem_t failed(fault_t f, std::string text) {
  problem_t p;
  p.fault = f;
  p.text = std::move(text);
  return p;
}

}  // namespace

problem_t unusable(const bmp_t& pict) {
  if (pict.fault() != fault_t::none_e) return failed(pict.fault(), pict.faultText());
  if (!pict.BmpHdr) return failed(fault_t::cannotOpen_e, unreadText);
  const std::uint32_t rows = pict.ySize();
  const std::uint32_t clms = pict.xSize();
  if (pict.incomplete()) {
    // The decoder's words where it found the end, else the raster library's.
    const decode::problem_t& p = pict.readProblem();
    if (p.fault == fault_t::truncated_e && !p.text.empty()) return failed(p.fault, p.text);
    return failed(fault_t::truncated_e, pict.incompleteText());
  }
  // Settled before the storage test, so an empty picture is not reported as short of memory.
  if (rows == 0 || clms == 0) return {};
  // Rows shorter than the width and depth call for would be read past their end while summing.
  if (!pict || pict.rows != rows || pict.rowBytes() < rowLength(clms, pict.bits()))
    return failed(fault_t::noMemory_e, rowsUnreadText);
  return {};
}

std::string unusableReason(const bmp_t& pict) {
  return unusable(pict).text;
}

balance_t measure(const bmp_t& pict, unsigned threads) {
  balance_t m;
  problem_t why = unusable(pict);
  if (why) {
    m.fault = why.fault;
    m.problem = std::move(why.text);
    return m;
  }
  const std::uint32_t rows = pict.ySize();
  // The same sums as for rows streamed from a file, the rows split among threads here.
  const unsigned n = threadCount(threads, rows, std::uint64_t{rows} * pict.rowBytes());
  balanceSink_t sums(n);
  if (!sums.begin(pict.rowFormat())) return sums.result();
  if (pict.xSize() == 0) return sums.result();
  splitRows(rows, n, [&](unsigned slot, std::uint32_t i0, std::uint32_t i1) {
    for (std::uint32_t i = i0; i < i1; ++i) {
      // Held for one pass only: add must be done with the pixels before the next row.
      const rowLock_t lock(pict, i);
      sums.add(slot, i, lock.data());
    }
  });
  return sums.result();
}

std::string reportText(double xBalance, double yBalance, double rectBalance, double averageBr) {
  // The fixed text takes 68 characters and a %g at most 13, as in -1.23457e-308, so 121 bytes with
  // the terminator suffice.
  char messer[160];
  std::snprintf(messer, sizeof messer,
                "X_Balance = %g, Y_Balance = %g;   Rect_Balance = %g   |   Average_Br-s = %g ",
                xBalance, yBalance, rectBalance, averageBr);
  return messer;
}

std::string reportText(const balance_t& m) {
  switch (m.status) {
    case balanceStatus_t::measured_e:
      return reportText(m.xBalance, m.yBalance, m.rectBalance, m.averageBr);
    case balanceStatus_t::undefined_e:
      return notDefinedText;
    case balanceStatus_t::unusable_e:
      break;
  }
  return unusableText(m.problem);
}

std::string unusableText(const std::string& reason) {
  return "The picture cannot be measured: " + reason + ".";
}

std::string resultFailureText(const std::string& path, const std::string& reason) {
  return "The result picture could not be written to \"" + path + "\": " + reason + ".";
}
