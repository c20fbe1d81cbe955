// The entry function, the application and the picture window's operations.
#include <algorithm>
#include <memory>

#include "arprog/arprcls.h"
#include "arprog/resources.h"
#include "bmpwin/bmpw.h"
#include "decode/decode.h"

namespace {
const bool resourcesRegistered = RegisterResources(ArenaResources);

// Shows the hourglass for its lifetime and puts back the cursor it replaced, on every path.
class waitCursor_t {
 public:
  waitCursor_t() : OldCursor(SetCursor(LoadCursor(nullptr, IDC_WAIT))) {}
  waitCursor_t(const waitCursor_t&) = delete;
  waitCursor_t& operator=(const waitCursor_t&) = delete;
  ~waitCursor_t() { SetCursor(OldCursor); }

 private:
  HCURSOR OldCursor;
};

// Bitmaps first, then every picture the decoding layer reads, then anything.
std::string openFilter() {
  std::string all;
  for (const decode::formatInfo_t& f : decode::formats())
    for (const char* ext : f.extensions) all += std::string(all.empty() ? "" : ";") + "*." + ext;
  return "Bitmap Files (*.BMP,*.DIB)|*.bmp;*.dib|All Pictures|" + all + "|All Files (*)|*";
}
}  // namespace

int OwlMain(int, char*[]) {
  TArenaApp app("Vantoril");
  return app.Run();
}

// ---------------------------------------------------------------------------------------------
// Application

TArenaApp::TArenaApp(const char* name) : TApplication(name, ::Module, nullptr) {}

void TArenaApp::InitMainWindow() {
  (void)resourcesRegistered;
  TArenaWindow* client = new TArenaWindow;
  TFrameWindow* frame = new TFrameWindow(nullptr, GetName(), client, false, nullptr);
  MainWindow = frame;
  frame->AssignMenu(GetName());
  frame->SetIcon(this, GetName());
}

// ---------------------------------------------------------------------------------------------
// Picture window

const TResponseTableEntry TArenaWindow::ResponseTable[] = {
    TResponseTableEntry::Command<&TArenaWindow::CmPictOpen>(CM_PICTOPEN),
    TResponseTableEntry::Command<&TArenaWindow::CmExecute>(CM_EXECUTE),
    TResponseTableEntry::Command<&TArenaWindow::CmFit>(CM_FIT),
    TResponseTableEntry::CommandEnable<&TArenaWindow::CeFit>(CM_FIT),
    TResponseTableEntry::Size<&TArenaWindow::EvSize>(),
    TResponseTableEntry::Destroy<&TArenaWindow::EvDestroy>(),
    TResponseTableEntry::End(),
};

TArenaWindow::TArenaWindow()
    : TWindow(nullptr, nullptr, nullptr),
      WinArena(nullptr),
      Dib(nullptr),
      VirtPict(nullptr),
      OutArena(nullptr),
      OutDib(nullptr),
      OutVirtPict(nullptr),
      BkgndBrush(nullptr),
      Rop(0),
      PixelWidth(0),
      PixelHeight(0),
      Fit(0) {
  Attr.Style |= WS_HSCROLL | WS_VSCROLL;
  BkgndBrush = new TBrush(GetSysColor(COLOR_WINDOW));
  Scroller = new TScroller(this, 1, 1, 200, 200);
}

TArenaWindow::~TArenaWindow() {
  delete Dib;
  delete OutDib;
  delete WinArena;
  delete OutArena;
  delete VirtPict;
  delete OutVirtPict;
  delete BkgndBrush;
}

const char* TArenaWindow::GetClassName() {
  return "Picture";
}

void TArenaWindow::GetWindowClass(WNDCLASS& wndClass) {
  TWindow::GetWindowClass(wndClass);
  wndClass.hbrBackground = CreateSolidBrush(TColor(81, 255, 255));
}

bool TArenaWindow::CanClose() {
  return TWindow::CanClose();
}

bool TArenaWindow::Find(TEventInfo& eventInfo, TEqualOperator equal) {
  eventInfo.Object = this;
  return SearchEntries(ResponseTable, eventInfo, equal) || TWindow::Find(eventInfo, equal);
}

void TArenaWindow::Paint(TDC& dc, bool, TRect&) {
  TRect clientRect = GetClientRect();
  dc.SelectObject(*BkgndBrush);
  if (!Dib) return;
  const TRect imageRect(0, 0, PixelWidth, PixelHeight);
  clientRect.Offset(static_cast<std::int32_t>(Scroller->XPos),
                    static_cast<std::int32_t>(Scroller->YPos));
  if (Fit)
    dc.StretchDIBits(clientRect, imageRect, *Dib, SRCCOPY);
  else
    dc.SetDIBitsToDevice(imageRect, TPoint(0, 0), 0, static_cast<unsigned>(Dib->Height()), *Dib);
}

bool TArenaWindow::GetOpenBmpTitle(std::string& fileTitle) {
  static TOpenSaveDialog::TData data(OFN_HIDEREADONLY | OFN_FILEMUSTEXIST | OFN_NOREADONLYRETURN,
                                     openFilter().c_str(), nullptr, "", "BMP", 0);
  if (TFileOpenDialog(this, data).Execute() != IDOK) return false;
  fileTitle = GetFileTitle(data.FileName.c_str());
  return true;
}

bool TArenaWindow::GetSaveBmpTitle(std::string& fileTitle) {
  static TOpenSaveDialog::TData data(OFN_HIDEREADONLY | OFN_FILEMUSTEXIST | OFN_NOREADONLYRETURN,
                                     "Bitmap Files (*.BMP,*.DIB)|*.bmp;*.dib", nullptr, "", "BMP",
                                     0);
  if (TFileSaveDialog(this, data).Execute() != IDOK) return false;
  fileTitle = GetFileTitle(data.FileName.c_str());
  return true;
}

bool TArenaWindow::LoadBitmapFile(const char* name) {
  TDib* dib = nullptr;
  {
    waitCursor_t wait;
    try {
      dib = new TDib(name);
    } catch (const TGdiBase::TXGdi&) {
      MessageBox("Cannot open bitmap file", GetApplication()->GetName(), MB_OK);
      return false;
    }
  }
  SetupFromDib(dib);
  return true;
}

void TArenaWindow::SetupFromDib(TDib* dib) {
  delete Dib;
  Dib = dib;
  PixelWidth = Dib->Width();
  PixelHeight = Dib->Height();
  AdjustScroller();
}

void TArenaWindow::CmPictOpen() {
  std::string fileTitle;
  if (!GetOpenBmpTitle(fileTitle)) return;
  waitCursor_t wait;
  // A picture we cannot show is not measured either: everything stays as it was.
  if (!LoadBitmapFile(fileTitle.c_str())) return;
  delete VirtPict;
  VirtPict = nullptr;
  VirtPict = new bmp_t(fileTitle.c_str(), bmp_t::in_e, 8);
  SetCaption(fileTitle.c_str());
  VPictName = fileTitle;
}

void TArenaWindow::CmVirtOpen() {
  std::string fileTitle;
  if (!GetOpenBmpTitle(fileTitle)) return;
  waitCursor_t wait;
  delete VirtPict;
  VirtPict = nullptr;
  VirtPict = new bmp_t(fileTitle.c_str(), bmp_t::in_e, 8);
  VPictName = fileTitle;
}

void TArenaWindow::SetCaption(const char* name) {
  PictName = name ? name : "(Untitled)";
  const std::string caption = std::string(GetApplication()->GetName()) + " - " + PictName;
  if (Parent) Parent->SetCaption(caption.c_str());
}

void TArenaWindow::AdjustScroller() {
  const TRect clientRect = GetClientRect();
  const long cw = clientRect.Width(), ch = clientRect.Height();
  if (Fit)
    Scroller->SetRange(0, 0);
  else
    Scroller->SetRange(std::max(0L, PixelWidth - cw), std::max(0L, PixelHeight - ch));
  Scroller->ScrollTo(0, 0);
  TRect pending;
  if (!GetUpdateRect(pending, false)) Invalidate(false);
}

void TArenaWindow::CmFit() {
  Fit = Fit ? 0 : 1;
  AdjustScroller();
}

void TArenaWindow::CeFit(TCommandEnabler& ce) {
  ce.SetCheck(Fit ? 1 : 0);
}

void TArenaWindow::EvSize(unsigned SizeType, TSize& Size) {
  TWindow::EvSize(SizeType, Size);
  if (SizeType != SIZE_MINIMIZED) {
    AdjustScroller();
    Invalidate(false);
  }
}

void TArenaWindow::EvDestroy() {
  TWindow::EvDestroy();
}
