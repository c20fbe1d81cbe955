// The measurement and the Execute command over whatever the bytes open as: the same figures on
// one thread or several and measured while decoding, every box captioned and under the wait cursor,
// the previous result picture left alone when the picture cannot be measured, and otherwise a
// result picture of the picture's size.
#include "balance/balance.h"

#include <cmath>
#include <string>
#include <vector>

#include "balance/accumulate.h"
#include "balance/execute.h"
#include "bmpwin/bmpw.h"
#include "fuzz_file.h"

namespace {

struct ui_t : executeUi_t {
  void messageBox(const std::string& text, const std::string& caption) override {
    if (waiting != 1) fuzz::fail("a box without the wait cursor");
    if (caption != balanceCaption) fuzz::fail("a box with another caption");
    boxes.push_back(text);
  }
  void beginWait() override { ++waiting; }
  void endWait() override { --waiting; }
  int waiting = 0;
  std::vector<std::string> boxes;
};

bool same(const balance_t& a, const balance_t& b) {
  return a.status == b.status && a.problem == b.problem && a.bright_sum == b.bright_sum &&
         a.view_sum == b.view_sum && a.xview_c == b.xview_c && a.yview_c == b.yview_c &&
         a.quadr_top == b.quadr_top && a.quadr_hi == b.quadr_hi && a.quadr_lo == b.quadr_lo &&
         a.Ic == b.Ic && a.Jc == b.Jc && a.xBalance == b.xBalance && a.yBalance == b.yBalance &&
         a.rectBalance == b.rectBalance && a.averageBr == b.averageBr;
}

bool within(double v, double lo, double hi) {
  return std::isfinite(v) && v >= lo && v <= hi;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (fuzz::holdsTooMuch(data, size) || fuzz::costsTooMuch(data, size)) return 0;
  const std::string path = fuzz::scratch("picture.bmp");
  const std::string out = fuzz::scratch("out.bmp");
  fuzz::writeFile(path, data, size);
  static constexpr std::uint8_t previous[] = "the previous result";
  fuzz::writeFile(out, previous, sizeof previous);
  {
    bmp_t pict(path, bmp_t::in_e, 8, {}, fuzz::limits);
    const balance_t m = measure(pict, 1);
    if (!same(m, measure(pict, 3))) fuzz::fail("threads change the figures");
    // Measured while decoding, rows not kept: the same figures as the whole picture's. Only
    // where the whole picture could be held, which bounds the time a tiny input can cost.
    decode::problem_t why;
    if (m.status != balanceStatus_t::unusable_e) {
      if (const auto decoder = decode::openMemory(data, size, why, fuzz::limits)) {
        const balance_t streamed = measure(*decoder, 2);
        if (streamed.status != balanceStatus_t::unusable_e && !same(m, streamed))
          fuzz::fail("measuring while decoding gives other figures");
      }
    }
    if (m.status == balanceStatus_t::measured_e &&
        (!within(m.xBalance, -1, 1) || !within(m.yBalance, -1, 1) || !within(m.rectBalance, 0, 1) ||
         !within(m.averageBr, 0, 1) || m.Ic < 0 || static_cast<std::uint32_t>(m.Ic) >= m.rows ||
         m.Jc < 0 || static_cast<std::uint32_t>(m.Jc) >= m.clms))
      fuzz::fail("a figure or the centre out of its range");

    ui_t ui;
    execute(&pict, ui, out.c_str());
    if (ui.waiting != 0) fuzz::fail("the wait cursor stayed");
    if (ui.boxes.empty() || ui.boxes[0] != reportText(m))
      fuzz::fail("the first box is not the report");
    if (m.status == balanceStatus_t::unusable_e) {
      if (ui.boxes.size() != 1) fuzz::fail("more than one box for an unusable picture");
      if (fuzz::readFile(out) !=
          std::string(reinterpret_cast<const char*>(previous), sizeof previous))
        fuzz::fail("an unusable picture touched the result picture");
    } else {
      if (ui.boxes.size() != 1) fuzz::fail("the result picture was not written");
      bmp_t result(out, bmp_t::in_e, 8, {}, fuzz::limits);
      if (result.fault() != fault_t::none_e || result.xSize() != pict.xSize() ||
          result.ySize() != pict.ySize() || result.bits() != 24)
        fuzz::fail("the result picture is not the picture's size at 24 bits");
      fuzz::digest(result);
    }
  }
  fuzz::checkNoRows();
  fuzz::removeFile(path);
  fuzz::removeFile(out);
  return 0;
}
