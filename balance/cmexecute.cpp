// The Execute command of the picture window: the measurement, with the window's message box
// and wait cursor.
#include <filesystem>

#include "arprog/arprcls.h"
#include "balance/balance.h"
#include "balance/execute.h"

namespace {
class windowUi_t final : public executeUi_t {
 public:
  explicit windowUi_t(TArenaWindow& window) : Window(window) {}
  void messageBox(const std::string& text, const std::string& caption) override {
    Window.MessageBox(text.c_str(), caption.c_str(), MB_OK);
  }
  void beginWait() override { beginWaitCursor(); }
  void endWait() override { endWaitCursor(); }
  // The figures and where out.bmp went, in the status bar; the cross over the picture.
  void result(const balance_t& m, const std::string& outPath, const std::string& failure) override {
    std::error_code ec;
    const std::string where = std::filesystem::absolute(outPath, ec).string();
    // The window's copy holds at most 2 GiB of pixels, so its centre fits 32 bits.
    const bool crossed = m.status == balanceStatus_t::measured_e;
    const auto ic = static_cast<std::int32_t>(m.Ic), jc = static_cast<std::int32_t>(m.Jc);
    if (failure.empty())
      Window.ShowResult(crossed, ic, jc, reportText(m) + "  " + outPath + " written to ", where);
    else
      Window.ShowResult(crossed, ic, jc,
                        reportText(m) + "  " + outPath + " could not be written: " + failure);
  }

 private:
  TArenaWindow& Window;
};
}  // namespace

void TArenaWindow::CmExecute() {
  windowUi_t ui(*this);
  execute(VirtPict, ui, "out.bmp");
}
