#include "execute.h"

#include <memory>

#include "balance.h"
#include "bmpwin/bmpw.h"

std::int32_t Ic = 0;
std::int32_t Jc = 0;

namespace {

// Holds the wait cursor; every way out of the command puts the previous one back.
class waitCursor_t {
 public:
  explicit waitCursor_t(executeUi_t& ui) : ui_(ui) { ui_.beginWait(); }
  waitCursor_t(const waitCursor_t&) = delete;
  waitCursor_t& operator=(const waitCursor_t&) = delete;
  ~waitCursor_t() { ui_.endWait(); }

 private:
  executeUi_t& ui_;
};

}  // namespace

void execute(const bmp_t* VirtPict, executeUi_t& ui, const char* outPath) {
  if (VirtPict == nullptr) return;
  if (outPath == nullptr) outPath = "out.bmp";
  const waitCursor_t wait(ui);

  // A picture that cannot be measured leaves the previous result picture alone.
  const std::string why = unusableReason(*VirtPict);
  if (!why.empty()) {
    ui.messageBox(unusableText(why), balanceCaption);
    return;
  }

  // The result picture holds to the limits its picture was read within.
  auto OutVirtPict =
      std::make_unique<bmp_t>(outPath, bmp_t::out_e, 24, readProgress_t{}, VirtPict->limits());
  // A result picture that cannot be created or sized is not used; releasing it says why.
  if (OutVirtPict->fault() == fault_t::none_e)
    OutVirtPict->sizes(VirtPict->ySize(), VirtPict->xSize());

  const balance_t m = measure(*VirtPict);
  if (m.status != balanceStatus_t::measured_e) {
    const std::string failure = releaseResult(*OutVirtPict);
    ui.result(m, outPath, failure);
    ui.messageBox(reportText(m), balanceCaption);
    if (!failure.empty()) ui.messageBox(resultFailureText(outPath, failure), balanceCaption);
    return;
  }

  // The window's copy holds at most 2 GiB of pixels, so its centre fits these.
  Ic = static_cast<std::int32_t>(m.Ic);
  Jc = static_cast<std::int32_t>(m.Jc);
  fillResult(*VirtPict, *OutVirtPict, m.Ic, m.Jc);
  const std::string failure = releaseResult(*OutVirtPict);
  OutVirtPict.reset();
  ui.result(m, outPath, failure);
  ui.messageBox(reportText(m), balanceCaption);
  if (!failure.empty()) ui.messageBox(resultFailureText(outPath, failure), balanceCaption);
}
