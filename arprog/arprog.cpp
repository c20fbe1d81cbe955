// The entry function, the application and the picture window's operations.
#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>

#include "arprog/arprcls.h"
#include "arprog/resources.h"
#include "balance/balance.h"
#include "bmpwin/bmpw.h"
#include "decode/decode.h"
#include "pool/pool.h"

namespace {
const bool resourcesRegistered = RegisterResources(ArenaResources);

// The hourglass shows while any guard lives; the last one to go puts back the cursor the
// first replaced, whatever order they end in (a load may end under Execute's box).
int waiting = 0;
HCURSOR cursorBeforeWait = IDC_ARROW;
}  // namespace

void beginWaitCursor() {
  if (waiting++ == 0) cursorBeforeWait = SetCursor(LoadCursor(nullptr, IDC_WAIT));
}
void endWaitCursor() {
  if (waiting > 0 && --waiting == 0) SetCursor(cursorBeforeWait);
}

namespace {
class waitCursor_t {
 public:
  waitCursor_t() { beginWaitCursor(); }
  waitCursor_t(const waitCursor_t&) = delete;
  waitCursor_t& operator=(const waitCursor_t&) = delete;
  ~waitCursor_t() { endWaitCursor(); }
};

// The display copy's pixels: the analysis copy's rows, converted where they are painted, so
// what is shown is what is measured (rows an incomplete file lacks as the analysis copy holds
// them).
class bmpRows_t final : public TDibSource {
 public:
  explicit bmpRows_t(const bmp_t& pict) : Pict(&pict) {
    const palette_t& pal = pict.BmpHdr->palet;
    for (unsigned i = 0; i < pal.lenLUT && i < Colours.size(); ++i)
      Colours[i] = 0xFF000000u | (static_cast<std::uint32_t>(pal.LUT[i]) & 0xFFFFFFu);
  }
  std::int32_t Width() const override { return static_cast<std::int32_t>(Pict->xSize()); }
  std::int32_t Height() const override { return static_cast<std::int32_t>(Pict->ySize()); }
  void ReadRow(std::int32_t y, std::int32_t x, std::int32_t n, std::uint32_t* out) const override {
    const rowLock_t lock(*Pict, static_cast<std::uint32_t>(y));
    const std::uint8_t* in = lock.data();
    const unsigned bits = Pict->bits();
    const auto x0 = static_cast<std::uint32_t>(x);
    if (bits == 24) {
      for (std::int32_t i = 0; i < n; ++i) {
        const std::uint8_t* p = in + 3 * (x0 + static_cast<std::uint32_t>(i));
        out[i] = 0xFF000000u | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
      }
    } else {
      for (std::int32_t i = 0; i < n; ++i)
        out[i] = Colours[pixelIndex(in, x0 + static_cast<std::uint32_t>(i), bits)];
    }
  }
  const bmp_t* Of() const { return Pict; }
  // Takes over the picture these rows come from (its analysis copy was replaced alone).
  void Keep(bmp_t* pict) { Kept.reset(pict); }

 private:
  const bmp_t* Pict;
  std::unique_ptr<bmp_t> Kept;
  std::array<std::uint32_t, 256> Colours{};
};

}  // namespace

std::string openPictureFilter() {
  std::string all;
  for (const decode::formatInfo_t& f : decode::formats())
    for (const char* ext : f.extensions) all += std::string(all.empty() ? "" : ";") + "*." + ext;
  return "Bitmap Files (*.BMP,*.DIB)|*.bmp;*.dib|All Pictures|" + all + "|All Files (*)|*";
}

namespace {
TOpenSaveDialog::TData& openData() {
  static TOpenSaveDialog::TData data(OFN_HIDEREADONLY | OFN_FILEMUSTEXIST | OFN_NOREADONLYRETURN,
                                     openPictureFilter().c_str(), nullptr, "", "BMP", 0);
  return data;
}

TFrameWindow* frameOf(TWindow* parent) {
  return dynamic_cast<TFrameWindow*>(parent);
}
}  // namespace

// One picture read on a worker thread. The worker touches only the picture and the figures;
// everything else belongs to the user-interface thread.
struct loadJob_t {
  std::string title;
  std::string path;
  pool::crew_t reader;
  std::unique_ptr<bmp_t> pict;
  std::string failure;  // why pict is null
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint32_t> rowsRead{0};
  std::atomic<std::uint32_t> rowsTotal{0};
  std::atomic<bool> progressPosted{false};
  TArenaWindow* owner = nullptr;
  std::unique_ptr<waitCursor_t> wait;
};

// What reading a picture into the window may cost.
const decode::limits_t windowLimits;

std::unique_ptr<bmp_t> readPicture(const std::string& path, const loadProgress_t& progress) {
  // The rows are counted as the decoder hands them; a stop asked for ends the read there.
  return std::make_unique<bmp_t>(path, bmp_t::in_e, 8, readProgress_t(progress), windowLimits);
}

pictureReader_t pictureReader = readPicture;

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
  // The empty client area says nothing, so the status bar says how to begin.
  frame->SetStatusText("File > Open Picture opens a picture");
  // Wide enough for a report and where out.bmp went, as long as the current folder's path.
  std::error_code ec;
  frame->SetStatusWidthHint(reportText(-0.0570853, -0.0808053, 0.658536, 0.474324) +
                            "  out.bmp written to " +
                            (std::filesystem::current_path(ec) / "out.bmp").string());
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
    TResponseTableEntry::KeyDown<&TArenaWindow::EvKeyDown>(),
    TResponseTableEntry::DropFiles<&TArenaWindow::EvDropFiles>(),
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
  DragAcceptFiles(true);
}

TArenaWindow::~TArenaWindow() {
  for (const std::shared_ptr<loadJob_t>& job : Readers) {
    job->cancelled = true;
    job->reader.join();
    job->owner = nullptr;
    job->wait.reset();
  }
  Readers.clear();
  Load = nullptr;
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
  if (Crossed) DrawCross(dc, imageRect, clientRect);
}

namespace {
// The first destination pixel whose stretched source pixel is at or after x.
std::int32_t stretchedEdge(std::int64_t x, std::int64_t from, std::int64_t to) {
  return static_cast<std::int32_t>(from == 0 ? 0 : (x * to + from - 1) / from);
}
}  // namespace

// The result picture's cross, over the picture as it is shown: at natural size pixel for
// pixel, stretched with the picture in fit mode (never thinner than a pixel).
void TArenaWindow::DrawCross(TDC& dc, const TRect& imageRect, const TRect& clientRect) {
  const TBrush red(TColor(255, 0, 0));
  const TRect bars[] = {TRect(CrossClm - crossReach, CrossRow - crossHalfWidth,
                              CrossClm + crossReach + 1, CrossRow + crossHalfWidth + 1),
                        TRect(CrossClm - crossHalfWidth, CrossRow - crossReach,
                              CrossClm + crossHalfWidth + 1, CrossRow + crossReach + 1)};
  for (const TRect& bar : bars) {
    const TRect in = bar & imageRect;
    if (in.IsEmpty()) continue;
    if (!Fit) {
      dc.FillRect(in, red);
      continue;
    }
    const std::int32_t w = clientRect.Width(), h = clientRect.Height();
    if (w <= 0 || h <= 0) continue;
    std::int32_t l = std::min(stretchedEdge(in.left, PixelWidth, w), w - 1);
    std::int32_t t = std::min(stretchedEdge(in.top, PixelHeight, h), h - 1);
    std::int32_t r = std::max(stretchedEdge(in.right, PixelWidth, w), l + 1);
    std::int32_t b = std::max(stretchedEdge(in.bottom, PixelHeight, h), t + 1);
    dc.FillRect(TRect(l, t, r, b).Offset(clientRect.left, clientRect.top), red);
  }
}

void TArenaWindow::ShowResult(bool crossed, std::int32_t ic, std::int32_t jc,
                              const std::string& status, const std::string& path) {
  Crossed = crossed;
  CrossRow = ic;
  CrossClm = jc;
  SetStatus(status, path);
  Invalidate(false);
}

void TArenaWindow::SetStatus(const std::string& text, const std::string& path) {
  if (auto* frame = dynamic_cast<TFrameWindow*>(Parent)) frame->SetStatusText(text, path);
}

bool TArenaWindow::GetOpenBmpTitle(std::string& fileTitle) {
  TOpenSaveDialog::TData& data = openData();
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

// Starts reading the picture on a worker thread, under the hourglass; FinishLoad shows it
// (or says why not) once it is read. The picture shown until then stays.
bool TArenaWindow::LoadBitmapFile(const char* name) {
  CancelLoad();
  auto job = std::make_shared<loadJob_t>();
  job->title = name ? name : "";
  std::error_code ec;
  // The worker must not depend on the current folder, which the dialog may change meanwhile.
  job->path = std::filesystem::absolute(job->title, ec).string();
  job->owner = this;
  job->wait = std::make_unique<waitCursor_t>();
  Load = job;
  Readers.push_back(job);
  SetStatus("Reading " + job->title + " ...");
  if (TFrameWindow* frame = frameOf(Parent)) frame->SetStatusProgress(0, -1);

  std::weak_ptr<loadJob_t> weak = job;
  const auto readPicture = [job, weak] {
    loadJob_t& j = *job;
    const loadProgress_t progress = [&j, weak](std::uint32_t read, std::uint32_t total) {
      j.rowsRead = read;
      j.rowsTotal = total;
      // At most one update waits in the queue; it shows the latest figures.
      if (!j.progressPosted.exchange(true))
        platform::gui::runOnGuiThread([weak] {
          const std::shared_ptr<loadJob_t> k = weak.lock();
          if (!k) return;
          k->progressPosted = false;
          if (k->owner && k->owner->Load == k)
            if (TFrameWindow* frame = frameOf(k->owner->Parent))
              frame->SetStatusProgress(k->rowsRead, k->rowsTotal ? long{k->rowsTotal} : -1L);
        });
      return !j.cancelled;
    };
    // Nothing may escape a worker thread: a failure is a picture that was not read.
    try {
      j.pict = pictureReader(j.path, progress);
    } catch (const std::exception& e) {
      j.pict.reset();
      j.failure = e.what();
    }
    platform::gui::runOnGuiThread([job] {
      if (job->owner) job->owner->FinishLoad(job);
    });
  };
  // Without a thread to spare the picture is read here, the window waiting.
  if (job->reader.always(1, [readPicture](unsigned) { readPicture(); }) == 0) readPicture();
  return true;
}

void TArenaWindow::FinishLoad(const std::shared_ptr<loadJob_t>& job) {
  job->reader.join();
  std::erase(Readers, job);
  if (job != Load) return;  // cancelled, or another picture was chosen since
  Load = nullptr;
  if (TFrameWindow* frame = frameOf(Parent)) frame->SetStatusProgress(0, 0);
  std::unique_ptr<bmp_t> pict = std::move(job->pict);
  if (!pict || !*pict) {
    // A picture we cannot show is not measured either: everything stays as it was.
    SetStatus("Cannot open " + job->title + ": " +
              (pict ? pict->faultText() : "it could not be read (" + job->failure + ")"));
    MessageBox("Cannot open bitmap file", GetApplication()->GetName(), MB_OK);
    job->wait.reset();
    return;
  }
  SetupFromDib(new TDib(std::make_unique<bmpRows_t>(*pict)));
  delete VirtPict;
  VirtPict = pict.release();
  Crossed = false;
  SetCaption(job->title.c_str());
  VPictName = job->title;
  const bmp_t& p = *VirtPict;
  if (p.incomplete())
    SetStatus(job->title + ": " + p.incompleteText());
  else
    SetStatus(job->title + ": " + std::to_string(p.xSize()) + " x " + std::to_string(p.ySize()) +
              " pixels, " + std::to_string(p.bits()) + " bits per pixel");
  job->wait.reset();
}

void TArenaWindow::CancelLoad() {
  if (!Load) return;
  const std::shared_ptr<loadJob_t> job = std::move(Load);
  job->cancelled = true;
  job->wait.reset();
  if (TFrameWindow* frame = frameOf(Parent)) frame->SetStatusProgress(0, 0);
  SetStatus("Opening " + job->title + " was cancelled");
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
  LoadBitmapFile(fileTitle.c_str());
}

void TArenaWindow::OpenChosen(const std::string& path) {
  TOpenSaveDialog::TData& data = openData();
  if (TFileOpenDialog(this, data).Choose(path) != IDOK) return;
  LoadBitmapFile(GetFileTitle(data.FileName.c_str()).c_str());
}

void TArenaWindow::EvKeyDown(unsigned key, unsigned, unsigned) {
  if (key == VK_ESCAPE) CancelLoad();
}

void TArenaWindow::EvDropFiles(TDropInfo& drop) {
  if (!drop.Files.empty()) OpenChosen(drop.Files.front());
}

void TArenaWindow::CmVirtOpen() {
  std::string fileTitle;
  if (!GetOpenBmpTitle(fileTitle)) return;
  waitCursor_t wait;
  // The display copy is drawn from the analysis copy's rows: it keeps them when that copy is
  // replaced alone.
  auto* rows = Dib ? dynamic_cast<bmpRows_t*>(&Dib->Source()) : nullptr;
  if (rows && rows->Of() == VirtPict)
    rows->Keep(VirtPict);
  else
    delete VirtPict;
  VirtPict = nullptr;
  VirtPict = new bmp_t(fileTitle.c_str(), bmp_t::in_e, 8, {}, windowLimits);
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
