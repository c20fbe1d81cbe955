/*
 * Puts a message-driven window class library on top of Qt widgets. Widget events (paint, size,
 * keys, drops, menu choices) reach the owning window object, which looks them up in a response
 * table and runs the matching member, or has its Paint called with a device context. Each window
 * keeps its widgets in guarded pointers behind Impl, so code here tests them for null before
 * Create and after Qt has deleted them. Scrolling runs in a loop: a bar moves the scroller, the
 * scroller writes back to the bars with signals blocked, then the area is repainted. Titles,
 * menus, icons and status text may be set before Create, which applies what was remembered.
 */
#include "platform/gui/window.h"

#include <strings.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPaintEvent>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/gui/impl.h"
#include "platform/gui/modal.h"
#include "platform/gui/qtwidgets.h"

using platform::gui::clientArea_t;
using platform::gui::frame_t;
using platform::gui::host_t;

// ---------------------------------------------------------------------------------------------
// Routing

bool TEventHandler::Find(TEventInfo&, TEqualOperator) {
  // The base has no table, so Dispatch finds nothing until a derived class overrides this.
  return false;
}

// Walks the table up to the entry whose Msg is 0; a table without that end would be read past its
// last entry. The first match wins. A caller's `equal` replaces the comparison of Msg and Id
// altogether. Only Entry is filled in: the Find that called this has to set Object.
bool TEventHandler::SearchEntries(const TResponseTableEntry* entries, TEventInfo& eventInfo,
                                  TEqualOperator equal) {
  for (const TResponseTableEntry* e = entries; e->Msg != 0; ++e) {
    const bool match =
        equal ? equal(*e, eventInfo) : e->Msg == eventInfo.Msg && e->Id == eventInfo.Id;
    if (match) {
      eventInfo.Entry = e;
      return true;
    }
  }
  return false;
}

// True means that an entry was found and run, not that its handler succeeded. Callers rely on this
// to offer the message elsewhere, as PostCommand does from client to frame, or to ignore the key
// event.
bool TEventHandler::Dispatch(unsigned msg, unsigned id, TEventArgs& args) {
  TEventInfo info(msg, id);
  if (!Find(info) || !info.Entry || !info.Object) return false;
  info.Entry->Dispatch(*info.Object, args);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Cursors

namespace {
HCURSOR currentCursor = IDC_ARROW;
}

HCURSOR LoadCursor(HINSTANCE, int id) {
  return static_cast<HCURSOR>(id);
}

// Qt keeps override cursors on a stack, while callers here expect one current cursor. So the wait
// cursor replaces an override already there instead of stacking a second, and any other cursor
// empties the stack. Without a GUI application only the value is remembered, and the previous one
// is still returned.
HCURSOR SetCursor(HCURSOR cursor) {
  const HCURSOR previous = currentCursor;
  currentCursor = cursor;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    if (cursor == IDC_WAIT) {
      if (QGuiApplication::overrideCursor())
        QGuiApplication::changeOverrideCursor(Qt::WaitCursor);
      else
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
      while (QGuiApplication::overrideCursor()) QGuiApplication::restoreOverrideCursor();
    }
  }
  return previous;
}

// ---------------------------------------------------------------------------------------------
// Resources

namespace {
// A static inside the function exists from its first use on, so tables can be registered from the
// initialisers of other files, whatever order those run in.
std::vector<const TResource*>& resourceTables() {
  static std::vector<const TResource*> tables;
  return tables;
}
}  // namespace

// Keeps the pointer, not a copy: the table must outlive every lookup and end with an entry whose
// Name is null. The constant result lets a registration serve as the initialiser of a static
// variable.
bool RegisterResources(const TResource* table) {
  resourceTables().push_back(table);
  return true;
}

// Tables are searched in the order they were registered, so the earlier of two resources with the
// same type and name hides the later. Names match without regard to case.
const TResource* FindResource(unsigned type, const char* name) {
  if (!name) return nullptr;
  for (const TResource* table : resourceTables())
    for (const TResource* r = table; r->Name; ++r)
      if (r->Type == type && strcasecmp(r->Name, name) == 0) return r;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Application

TModule* Module = nullptr;

namespace {
TApplication* theApplication = nullptr;
}

TApplication* GetApplicationObject() {
  return theApplication;
}

// GModule is a reference to the caller's variable, so the destructor can clear that same variable
// later.
TApplication::TApplication(const char* name, TModule*& gModule, void*)
    : TModule(name), GModule(gModule) {
  gModule = this;
  theApplication = this;
}

// The main window goes first, while both globals still lead to this object, since window code asks
// for the application. Each global is cleared only if it still points here; another application
// may have taken it over.
TApplication::~TApplication() {
  delete MainWindow;
  MainWindow = nullptr;
  if (GModule == this) GModule = nullptr;
  if (theApplication == this) theApplication = nullptr;
}

// Derived applications put their own frame in MainWindow here. The application owns it and deletes
// it in Run or in the destructor.
void TApplication::InitMainWindow() {
  MainWindow = new TFrameWindow(nullptr, GetName());
}

void TApplication::InitInstance() {
  InitMainWindow();
  if (MainWindow) {
    MainWindow->Create();
    MainWindow->Show();
  }
}

// Blocks until the event loop ends, which EvDestroy of the main window brings about. The pointer
// is nulled after the delete so that the destructor does not delete the window a second time.
int TApplication::Run() {
  InitInstance();
  const int status = QApplication::exec();
  delete MainWindow;
  MainWindow = nullptr;
  return status;
}

// Makes a QApplication only where none exists yet, so a caller that already has one can use this
// too. `app` is declared outside the try block because the box in the handler still needs it.
// Exceptions not derived from std::exception pass through.
int platform::gui::StartUp(int argc, char* argv[], int (*entry)(int, char*[])) {
  std::optional<QApplication> app;
  if (!QCoreApplication::instance()) app.emplace(argc, argv);
  try {
    return entry(argc, argv);
  } catch (const std::exception& e) {
    modal().messageBox(nullptr, e.what(), "Unhandled exception", MB_OK | MB_ICONSTOP);
    return -1;
  }
}

// The job is queued even when the caller is on the GUI thread, so it has not run when this
// returns. Whatever it captures must stay valid until the event loop reaches it. With no
// application the job is dropped.
void platform::gui::runOnGuiThread(std::function<void()> job) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(job), Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------
// Widgets

namespace {
std::map<std::string, WNDCLASS>& windowClasses() {
  static std::map<std::string, WNDCLASS> classes;
  return classes;
}
}  // namespace

clientArea_t::clientArea_t(TWindow& window, QWidget* parent) : QWidget(parent), Window(window) {
  // The background is painted with the window class's brush, not the toolkit's.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Takes the focus by click as well as by Tab; without it keyPressEvent would get no keys.
  setFocusPolicy(Qt::StrongFocus);
}

void clientArea_t::paintEvent(QPaintEvent* event) {
  Window.Impl->paint(*this, event->rect());
}
void clientArea_t::resizeEvent(QResizeEvent*) {
  Window.Impl->sizeEvent(SIZE_RESTORED);
}

// The wheel is handed to a scroll bar, whose value change then moves the scroller. With both bars
// shown it scrolls vertically, or sideways with Shift; with only the horizontal bar it scrolls
// sideways either way. With Shift and only a vertical bar there is nothing to move, and the event
// is left to the parent.
void clientArea_t::wheelEvent(QWheelEvent* event) {
  const TWindow::TImpl& w = *Window.Impl;
  const bool sideways = event->modifiers() & Qt::ShiftModifier;
  QScrollBar* bar = w.ShowV && !sideways ? w.VBar.data() : w.ShowH ? w.HBar.data() : nullptr;
  if (bar)
    QCoreApplication::sendEvent(bar, event);
  else
    event->ignore();
}

// The keys scroll as the scroll bars do: arrows by a line, Page Up and Down by a page, Home
// and End to the ends. Every other key goes to the window's key-down entry.
void clientArea_t::keyPressEvent(QKeyEvent* event) {
  const TWindow::TImpl& w = *Window.Impl;
  // A bar that is hidden counts as absent. An arrow key for such a direction does nothing and is
  // not passed on to the window's key-down entry either.
  QScrollBar* const h = w.ShowH ? w.HBar.data() : nullptr;
  QScrollBar* const v = w.ShowV ? w.VBar.data() : nullptr;
  QScrollBar* bar = nullptr;
  QAbstractSlider::SliderAction step = QAbstractSlider::SliderNoAction;
  switch (event->key()) {
    case Qt::Key_Left:
      bar = h, step = QAbstractSlider::SliderSingleStepSub;
      break;
    case Qt::Key_Right:
      bar = h, step = QAbstractSlider::SliderSingleStepAdd;
      break;
    case Qt::Key_Up:
      bar = v, step = QAbstractSlider::SliderSingleStepSub;
      break;
    case Qt::Key_Down:
      bar = v, step = QAbstractSlider::SliderSingleStepAdd;
      break;
    case Qt::Key_PageUp:
      // The page keys, Home and End prefer the vertical bar and fall back to the horizontal one
      // when a picture is too wide but not too high.
      bar = v ? v : h, step = QAbstractSlider::SliderPageStepSub;
      break;
    case Qt::Key_PageDown:
      bar = v ? v : h, step = QAbstractSlider::SliderPageStepAdd;
      break;
    case Qt::Key_Home:
      bar = v ? v : h, step = QAbstractSlider::SliderToMinimum;
      break;
    case Qt::Key_End:
      bar = v ? v : h, step = QAbstractSlider::SliderToMaximum;
      break;
    default: {
      TEventArgs args;
      args.Key = event->key() == Qt::Key_Escape   ? VK_ESCAPE
                 : event->key() == Qt::Key_Return ? VK_RETURN
                                                  : VK_OTHER;
      if (!Window.Dispatch(WM_KEYDOWN, 0, args)) event->ignore();
      return;
    }
  }
  // triggerAction changes the bar's value, and the valueChanged connection made in Create then
  // calls ScrollTo.
  if (bar) bar->triggerAction(step);
}

host_t::host_t(TWindow& window, QWidget* parent) : QWidget(parent), Window(window) {}
// layout gives the client area its new geometry, and the area's own resize event in turn sends
// WM_SIZE to the window.
void host_t::resizeEvent(QResizeEvent*) {
  Window.Impl->layout();
}

namespace {
// Links that are not local files are skipped, so a drop of web addresses alone gives an empty
// list, which both drag handlers treat as nothing to accept. Names are converted to the local
// 8-bit encoding.
std::vector<std::string> droppedFiles(const QMimeData* data) {
  std::vector<std::string> files;
  if (data)
    for (const QUrl& url : data->urls())
      if (url.isLocalFile()) files.push_back(url.toLocalFile().toLocal8Bit().toStdString());
  return files;
}
}  // namespace

void host_t::dragEnterEvent(QDragEnterEvent* event) {
  if (!droppedFiles(event->mimeData()).empty()) event->acceptProposedAction();
}

void host_t::dropEvent(QDropEvent* event) {
  TDropInfo drop{droppedFiles(event->mimeData())};
  if (drop.Files.empty()) return;
  event->acceptProposedAction();
  TEventArgs args;
  // Points at a local: a handler that needs the names after it returns must copy them.
  args.Drop = &drop;
  Window.Dispatch(WM_DROPFILES, 0, args);
}

frame_t::frame_t(TFrameWindow& frame) : Frame(frame) {}

void frame_t::closeEvent(QCloseEvent* event) {
  event->ignore();  // the frame decides, and destroys itself when it closes
  Frame.CloseWindow();
}

void frame_t::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Only the first show fits the window, so hiding and showing it again leaves the user's size and
  // place alone.
  if (Shown) return;
  Shown = true;
  // Where the frame is known at once (no window manager, or one that has answered), the window
  // is fitted before it is first painted; a window manager may give the frame its title bar
  // and borders only once the window is mapped.
  fitScreen();
  ShownSize = size();
  // The second fit is for frames whose borders became known late. It is skipped if the size
  // changed meanwhile, so a user's resize is not undone. With `this` as context the timer does not
  // fire once the frame is deleted.
  QTimer::singleShot(200, this, [this] {
    if (size() == ShownSize) fitScreen();
  });
}

void frame_t::fitScreen() {
  const QScreen* screen = this->screen();
  if (!screen || isMaximized() || isFullScreen()) return;
  const QRect room = screen->availableGeometry();
  const QRect outer = frameGeometry();
  // A window already inside the available area keeps its size and place.
  if (room.contains(outer)) return;
  // Takes off only the excess of the outer frame, borders included, but stops at the minimum size.
  // With 1024 pixels of room, an outer width of 1100 and an inner width of 1092, the excess is 76
  // and the new inner width 1016.
  const int w =
      std::max(minimumSizeHint().width(), width() - std::max(0, outer.width() - room.width()));
  const int h =
      std::max(minimumSizeHint().height(), height() - std::max(0, outer.height() - room.height()));
  resize(w, h);
  const QRect now = frameGeometry();
  // QRect::right() is the last pixel inside, hence the + 1. The inner max keeps the upper bound
  // from falling below the lower one, which std::clamp does not allow, when the frame is still
  // larger than the room; it then sits at the left or top edge.
  move(std::clamp(now.x(), room.left(), std::max(room.left(), room.right() + 1 - now.width())),
       std::clamp(now.y(), room.top(), std::max(room.top(), room.bottom() + 1 - now.height())));
}

void frame_t::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && isMinimized())
    if (TWindow* client = Frame.GetClientWindow(); client && client->Impl->Area)
      client->Impl->sizeEvent(SIZE_MINIMIZED);
}

// Bars that are not shown take no space. In a host of 400 x 300 with both bars shown, each 16
// thick, the area gets 384 x 284, the vertical bar starts at x = 384 and is 284 high, and the
// corner stays free. Before Create there are no widgets and nothing happens.
void TWindow::TImpl::layout() {
  QWidget* const widget = Widget;
  QWidget* const area = Area;
  QScrollBar* const hbar = HBar;
  QScrollBar* const vbar = VBar;
  if (!widget || !area) return;
  const int w = widget->width(), h = widget->height();
  const int bw = ShowV && vbar ? vbar->sizeHint().width() : 0;
  const int bh = ShowH && hbar ? hbar->sizeHint().height() : 0;
  if (vbar) {
    vbar->setVisible(ShowV);
    vbar->setGeometry(w - bw, 0, bw, std::max(0, h - bh));
  }
  if (hbar) {
    hbar->setVisible(ShowH);
    hbar->setGeometry(0, h - bh, std::max(0, w - bw), bh);
  }
  area->setGeometry(0, 0, std::max(0, w - bw), std::max(0, h - bh));
}

void TWindow::TImpl::syncScrollBars() {
  TScroller* s = Self.Scroller;
  QWidget* const area = Area;
  if (!s || !area) return;
  // A bar needs both the window style that created it and a range above 0.
  const bool showH = HBar && s->XRange > 0, showV = VBar && s->YRange > 0;
  for (auto [bar, range, pos, page] :
       {std::tuple{HBar.data(), s->XRange, s->XPos, area->width()},
        std::tuple{VBar.data(), s->YRange, s->YPos, area->height()}}) {
    if (!bar) continue;
    // setRange and setValue would otherwise emit valueChanged and call ScrollTo while the bars are
    // only partly updated.
    const QSignalBlocker block(bar);
    bar->setRange(0, static_cast<int>(range));
    bar->setPageStep(std::max(1, page));
    bar->setValue(static_cast<int>(pos));
  }
  if (showH != ShowH || showV != ShowV) {
    // The new state is stored before layout runs: resizing the area can send WM_SIZE, whose
    // handler may set the range again and come back here. Seeing the stored state, that inner call
    // does not lay out again without a further change.
    ShowH = showH, ShowV = showV;
    layout();
  }
}

namespace {
// Fills `r` less the rectangles from covered[from] on, each pixel once.
void fillUncovered(QPainter& p, const TRect& r, const std::vector<TRect>& covered, std::size_t from,
                   const QColor& colour) {
  if (r.IsEmpty()) return;
  // The first covered rectangle that meets r splits it into up to four separate parts, which go on
  // with the rectangles after it. For r = (0, 0, 100, 100) and c = (20, 30, 60, 70) the parts hold
  // 3000, 3000, 800 and 1600 pixels: 8400, which is 10000 less the 1600 of c. Empty parts return
  // at once.
  for (std::size_t i = from; i < covered.size(); ++i) {
    const TRect c = r & covered[i];
    if (c.IsEmpty()) continue;
    // What lies above and below c, then left and right of it.
    fillUncovered(p, TRect(r.left, r.top, r.right, c.top), covered, i + 1, colour);
    fillUncovered(p, TRect(r.left, c.bottom, r.right, r.bottom), covered, i + 1, colour);
    fillUncovered(p, TRect(r.left, c.top, c.left, c.bottom), covered, i + 1, colour);
    fillUncovered(p, TRect(c.right, c.top, r.right, c.bottom), covered, i + 1, colour);
    return;
  }
  // Reached only when none of the remaining rectangles meets r.
  p.fillRect(QRect(r.left, r.top, r.Width(), r.Height()), colour);
}
}  // namespace

void TWindow::TImpl::paint(QWidget& area, const QRect& rect) {
  QPainter p(&area);
  // Cleared before Paint runs, so that an invalidation made while painting stays pending for the
  // next paint.
  Pending = false;
  long ox = 0, oy = 0;
  if (TScroller* s = Self.Scroller) ox = s->XPos * s->XUnit, oy = s->YPos * s->YUnit;
  // Shifts the origin by the scroll position, so Paint draws in unscrolled coordinates. The update
  // rectangle and the view get the same shift the other way round. With XPos 50 and XUnit 1, an
  // event rectangle at x = 10 and 100 wide has right() 109 and becomes 10 to 110, then 60 to 160.
  p.translate(-static_cast<qreal>(ox), -static_cast<qreal>(oy));
  const auto dx = static_cast<std::int32_t>(ox), dy = static_cast<std::int32_t>(oy);
  TRect update(rect.left(), rect.top(), rect.right() + 1, rect.bottom() + 1);
  update.Offset(dx, dy);
  TDC dc(std::make_unique<TDC::TImpl>(p, update,
                                      TRect(0, 0, area.width(), area.height()).Offset(dx, dy)));
  // The background comes after Paint, and only where nothing opaque was drawn, so no pixel is
  // first erased and then drawn over, which would flicker.
  Self.Paint(dc, true, update);
  // The class background shows wherever Paint drew nothing.
  fillUncovered(p, update, dc.Impl->Covered, 0,
                QColor(Background.Red(), Background.Green(), Background.Blue()));
}

void TWindow::TImpl::sizeEvent(unsigned sizeType) {
  const QWidget* area = Area;
  // Once the window is destroyed its handlers get no more sizes, though the widget lives on until
  // the event loop deletes it.
  if (Destroyed || !area) return;
  TSize size(area->width(), area->height());
  TEventArgs args;
  args.SizeType = sizeType;
  // A pointer to a local, valid only while the handler runs.
  args.Size = &size;
  Self.Dispatch(WM_SIZE, 0, args);
}

QWidget* platform::gui::widgetOf(const TWindow& window) {
  return window.Impl->Widget;
}
QWidget* platform::gui::clientAreaOf(const TWindow& window) {
  return window.Impl->Area;
}
QScrollBar* platform::gui::scrollBarOf(const TWindow& window, Qt::Orientation orientation) {
  return orientation == Qt::Horizontal ? window.Impl->HBar : window.Impl->VBar;
}
QMenuBar* platform::gui::menuBarOf(const TFrameWindow& frame) {
  // Null before the frame is created; the cast passes a null pointer through.
  auto* main = qobject_cast<QMainWindow*>(frame.Impl->Widget);
  return main ? main->menuBar() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// TWindow

const TResponseTableEntry TWindow::ResponseTable[] = {
    TResponseTableEntry::Command<&TWindow::CmExit>(CM_EXIT),
    TResponseTableEntry::Size<&TWindow::EvSize>(),
    TResponseTableEntry::Destroy<&TWindow::EvDestroy>(),
    TResponseTableEntry::End(),
};

TWindow::TWindow(TWindow* parent, const char* title, TModule*)
    : Parent(parent), Impl(std::make_unique<TImpl>(*this)) {
  Impl->Title = title ? title : "";
}

// The scroller goes first and is nulled, so a late value change of a bar finds none and returns.
// Widget is a guarded pointer: if Qt has already deleted the widget, through its parent or
// deleteLater, this deletes null. The area and the bars are its children and go with it.
TWindow::~TWindow() {
  delete Scroller;
  Scroller = nullptr;
  delete Impl->Widget.data();
}

const char* TWindow::GetClassName() {
  return "Window";
}

void TWindow::GetWindowClass(WNDCLASS& wndClass) {
  wndClass.style = 0;
  wndClass.lpszClassName = GetClassName();
  wndClass.hbrBackground = CreateSolidBrush(GetSysColor(COLOR_WINDOW));
  wndClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
}

bool TWindow::CanClose() {
  return true;
}
void TWindow::Paint(TDC&, bool, TRect&) {}

// Object is set even when no entry matches, so callers must go by the result.
bool TWindow::Find(TEventInfo& eventInfo, TEqualOperator equal) {
  eventInfo.Object = this;
  return SearchEntries(ResponseTable, eventInfo, equal);
}

bool TWindow::Create() {
  // Creating twice is harmless: the widgets already there are kept.
  if (Impl->Widget) return true;
  const std::string name = GetClassName();
  auto found = windowClasses().find(name);
  // GetWindowClass is asked once per class name, and later windows of that name reuse the answer.
  // A derived class that wants another background therefore has to return a name of its own from
  // GetClassName.
  if (found == windowClasses().end()) {
    WNDCLASS wc;
    GetWindowClass(wc);
    found = windowClasses().emplace(name, wc).first;
  }
  Impl->Background = GetBrushColor(found->second.hbrBackground);
  // A parent that has not been created yet gives null, and the host then becomes a top-level
  // widget. Parents are therefore created first.
  QWidget* parentWidget = Parent ? Parent->Impl->Widget.data() : nullptr;
  auto* host = new host_t(*this, parentWidget);
  Impl->Widget = host;
  Impl->Area = new clientArea_t(*this, host);
  if (Attr.Style & WS_HSCROLL) Impl->HBar = new QScrollBar(Qt::Horizontal, host);
  if (Attr.Style & WS_VSCROLL) Impl->VBar = new QScrollBar(Qt::Vertical, host);
  for (QScrollBar* bar : {Impl->HBar.data(), Impl->VBar.data()}) {
    if (!bar) continue;
    bar->setSingleStep(16);
    // Bars start hidden; syncScrollBars shows them once the scroller has a range.
    bar->hide();
    // Each bar changes its own axis and passes the other position on unchanged. The echo from
    // ScrollTo back to the bars is blocked in syncScrollBars, so the two do not call each other
    // endlessly. The connection ends with the host.
    QObject::connect(bar, &QScrollBar::valueChanged, host, [this, bar](int value) {
      if (!Scroller) return;
      if (bar == Impl->HBar)
        Scroller->ScrollTo(value, Scroller->YPos);
      else
        Scroller->ScrollTo(Scroller->XPos, value);
    });
  }
  HWindow = reinterpret_cast<HWND>(host);
  host->setAcceptDrops(Impl->AcceptDrops);
  Impl->syncScrollBars();
  // syncScrollBars lays out only when a bar appears or disappears, so a window without scrolling
  // needs this call for its area to get a size.
  Impl->layout();
  return true;
}

// The WM_DESTROY handlers run while the widgets still exist. The widget itself is deleted later by
// the event loop, because this may be called from inside one of its own events. The window object
// stays and belongs to its owner; a second call does nothing.
void TWindow::Destroy() {
  QWidget* const widget = Impl->Widget;
  if (!widget || Impl->Destroyed) return;
  TEventArgs args;
  Dispatch(WM_DESTROY, 0, args);
  Impl->Destroyed = true;
  widget->hide();
  widget->deleteLater();
  HWindow = nullptr;
}

void TWindow::Show(bool show) {
  if (QWidget* const widget = Impl->Widget) widget->setVisible(show);
}

int TWindow::MessageBox(const char* text, const char* caption, unsigned type) {
  const TApplication* app = GetApplication();
  // A null caption falls back to the application's name, and to an empty title when there is no
  // application.
  const std::string title = caption ? caption : app ? app->GetName() : "";
  return platform::gui::modal().messageBox(this, text ? text : "", title, type);
}

void TWindow::SetCaption(const char* title) {
  Impl->Title = title ? title : "";
  if (QWidget* const widget = Impl->Widget)
    widget->setWindowTitle(QString::fromLocal8Bit(Impl->Title.c_str()));
}

std::string TWindow::GetCaption() const {
  return Impl->Title;
}

void TWindow::DragAcceptFiles(bool accept) {
  Impl->AcceptDrops = accept;
  if (QWidget* const widget = Impl->Widget) widget->setAcceptDrops(accept);
}

TRect TWindow::GetClientRect() const {
  const QWidget* area = Impl->Area;
  return area ? TRect(0, 0, area->width(), area->height()) : TRect();
}

bool TWindow::GetUpdateRect(TRect& rect, bool) const {
  // When nothing is pending, `rect` is left as the caller had it.
  if (!Impl->Pending) return false;
  rect = Impl->PendingRect;
  return true;
}

void TWindow::InvalidateRect(const TRect& rect, bool) {
  QWidget* const area = Impl->Area;
  if (!area || rect.IsEmpty()) return;
  if (Impl->Pending) {
    TRect& p = Impl->PendingRect;
    // Keeps one rectangle around all pending ones, which may cover more than was asked for: (0, 0,
    // 10, 10) and (50, 50, 60, 60) give (0, 0, 60, 60). Coordinates are those of the client area,
    // without the scroll offset.
    p = TRect(std::min(p.left, rect.left), std::min(p.top, rect.top), std::max(p.right, rect.right),
              std::max(p.bottom, rect.bottom));
  } else {
    Impl->PendingRect = rect;
  }
  // Nothing is painted while the area is hidden, so nothing stays pending then.
  Impl->Pending = area->isVisible();
  area->update(rect.left, rect.top, rect.Width(), rect.Height());
}

void TWindow::Invalidate(bool erase) {
  InvalidateRect(GetClientRect(), erase);
}

void TWindow::EvSize(unsigned, TSize&) {}

// Only the main window ends the event loop; other windows can be destroyed while the program goes
// on.
void TWindow::EvDestroy() {
  const TApplication* app = GetApplication();
  if (app && static_cast<const TWindow*>(app->MainWindow) == this) QCoreApplication::exit(0);
}

// Goes through CloseWindow and not Destroy, so that CanClose can still refuse.
void TWindow::CmExit() {
  TApplication* app = GetApplication();
  if (app && app->MainWindow) app->MainWindow->CloseWindow();
}

// ---------------------------------------------------------------------------------------------
// TScroller

TScroller::TScroller(TWindow* window, int xUnit, int yUnit, long xRange, long yRange)
    : Window(window),
      XUnit(xUnit),
      YUnit(yUnit),
      XRange(std::max(0L, xRange)),
      YRange(std::max(0L, yRange)) {}

// Negative ranges count as 0. A position beyond the new range is pulled back to its end: at XPos
// 300 a range of 200 gives 200, and the window is repainted. The bars are updated even when the
// position holds, since the range alone can show or hide them.
void TScroller::SetRange(long xRange, long yRange) {
  XRange = std::max(0L, xRange);
  YRange = std::max(0L, yRange);
  const long x = std::min(XPos, XRange), y = std::min(YPos, YRange);
  if (x != XPos || y != YPos) {
    XPos = x, YPos = y;
    if (Window) Window->Invalidate(true);
  }
  if (Window) Window->Impl->syncScrollBars();
}

void TScroller::ScrollTo(long x, long y) {
  x = std::clamp(x, 0L, XRange);
  y = std::clamp(y, 0L, YRange);
  // Scrolling against an end changes nothing after clamping, so it causes no repaint.
  if (x == XPos && y == YPos) return;
  XPos = x, YPos = y;
  if (Window) {
    Window->Impl->syncScrollBars();
    Window->Invalidate(true);
  }
}

// ---------------------------------------------------------------------------------------------
// TFrameWindow

TFrameWindow::TFrameWindow(TWindow* parent, const char* title, TWindow* clientWnd,
                           bool shrinkToClient, TModule* module)
    : TWindow(parent, title, module), ClientWnd(clientWnd), ShrinkToClient(shrinkToClient) {
  // With Parent set, the client's Create finds the frame's widget to live in. From here on the
  // frame owns the client.
  if (ClientWnd) ClientWnd->Parent = this;
}

TFrameWindow::~TFrameWindow() {
  // Must come before the base destructor, which deletes the frame's widget together with the child
  // widgets in it.
  delete ClientWnd;
  ClientWnd = nullptr;
}

namespace {
QString menuText(const char* text) {
  return QString::fromLocal8Bit(text ? text : "");
}

// The status line: the bar gives it its width, and what does not fit is elided, the tail's
// middle first.
class statusLine_t final : public QLabel {
 public:
  explicit statusLine_t(QWidget* parent) : QLabel(parent) {
    setObjectName("statusLine");
    // With an ignored width the text does not set a minimum for the frame, so a long path cannot
    // keep the window from being made narrower.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
  }
  void setLine(const QString& head, const QString& tail) {
    Head = head;
    Tail = tail;
    setToolTip(head + tail);
    fit();
  }
  // Width that shows a line whole.
  int widthFor(const QString& line) const {
    // Adds to the text what the label spends around it: the frame on both sides and the margin
    // twice.
    return fontMetrics().horizontalAdvance(line) + width() - contentsRect().width() + 2 * margin();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    fit();
  }

 private:
  // With room for 300, a head of 120 and a tail of 400, the tail is elided to 180 and the head
  // stays whole. If the head alone fills the room, or the tail would shrink to a bare ellipsis,
  // the whole line is cut at its right end instead.
  void fit() {
    const QFontMetrics fm = fontMetrics();
    const int room = contentsRect().width();
    const QString whole = Head + Tail;
    if (fm.horizontalAdvance(whole) <= room) {
      setText(whole);
      return;
    }
    const int head = fm.horizontalAdvance(Head);
    const QString tail = Tail.isEmpty() || head >= room
                             ? QString()
                             : fm.elidedText(Tail, Qt::ElideMiddle, room - head);
    setText(tail.size() > 1 ? Head + tail : fm.elidedText(whole, Qt::ElideRight, room));
  }

  QString Head, Tail;
};
}  // namespace

bool TFrameWindow::Create() {
  if (Impl->Widget) return true;
  auto* main = new frame_t(*this);
  // Has to be set before the client is created, which takes this widget as its parent.
  Impl->Widget = main;
  HWindow = reinterpret_cast<HWND>(main);
  main->setWindowTitle(QString::fromLocal8Bit(Impl->Title.c_str()));
  if (ClientWnd && ClientWnd->Create()) {
    main->setCentralWidget(ClientWnd->Impl->Widget);
    // The frame's area is the client's host widget, scroll bars included, so GetClientRect and
    // InvalidateRect on the frame refer to that.
    Impl->Area = ClientWnd->Impl->Widget;
    if (QWidget* area = ClientWnd->Impl->Area) area->setFocus();
  }
  auto* text = new statusLine_t(main->statusBar());
  text->setLine(QString::fromLocal8Bit(Impl->Status.c_str()),
                QString::fromLocal8Bit(Impl->StatusTail.c_str()));
  auto* progress = new QProgressBar(main->statusBar());
  progress->setMaximumWidth(200);
  progress->setTextVisible(false);
  progress->hide();
  main->statusBar()->addWidget(text, 1);
  main->statusBar()->addPermanentWidget(progress);
  Impl->StatusText = text;
  Impl->StatusProgress = progress;
  // 800 x 600, or wider for the status line where the screen has room.
  int wide = 800;
  if (!Impl->StatusWidthHint.empty()) {
    // The bar's margins and its size grip.
    wide =
        std::max(wide, text->widthFor(QString::fromLocal8Bit(Impl->StatusWidthHint.c_str())) + 40);
    // The hint may widen the window up to the screen's width but does not bring it under 800 here;
    // a line that needs 990 gets 990 on a 1920 screen and 900 on a 900 one.
    if (const QScreen* screen = main->screen())
      wide = std::min(wide, std::max(800, screen->availableGeometry().width()));
  }
  QSize size(wide, 600);
  // Where the screen is smaller (or the display scale large), the window starts within it.
  if (const QScreen* screen = main->screen())
    size = size.boundedTo(screen->availableGeometry().size());
  main->resize(size);
  // A menu or icon assigned before this point was only remembered; a second call, now that the
  // main window exists, puts it in place.
  if (Impl->Menu) AssignMenu(Impl->Menu->Name);
  if (Impl->Icon) SetIcon(GetApplication(), Impl->Icon->Name);
  return true;
}

// The frame's handlers hear of the end first, then the client's, while both still have their
// widgets. Destroyed then stops later menu updates and a second close.
void TFrameWindow::Destroy() {
  QWidget* const widget = Impl->Widget;
  if (!widget || Impl->Destroyed) return;
  TEventArgs args;
  Dispatch(WM_DESTROY, 0, args);
  if (ClientWnd) ClientWnd->Destroy();
  Impl->Destroyed = true;
  widget->hide();
  widget->deleteLater();
  HWindow = nullptr;
}

bool TFrameWindow::CanClose() {
  // The client is asked first, and if it refuses the frame is not asked.
  return (!ClientWnd || ClientWnd->CanClose()) && TWindow::CanClose();
}

void TFrameWindow::CloseWindow() {
  if (Impl->Destroyed || !CanClose()) return;
  Destroy();
}

bool TFrameWindow::AssignMenu(const char* menuResId) {
  const TResource* res = FindResource(RT_MENU, menuResId);
  if (!res || !res->Menu) return false;
  Impl->Menu = res;
  auto* main = qobject_cast<QMainWindow*>(Impl->Widget);
  if (!main) return true;  // built when the frame is created
  QMenuBar* bar = main->menuBar();
  bar->clear();
  // Holds plain pointers to the actions of the menu just cleared, so it must be emptied with it.
  Impl->Actions.clear();
  // The resource is a flat list, and this stack holds the popups still open at the current entry.
  // A popup adds its menu to the innermost open one, or to the bar, and endPopup returns to the
  // level above.
  std::vector<QMenu*> open;
  for (const TMenuItem* m = res->Menu; m->Kind != TMenuItem::end_e; ++m) {
    switch (m->Kind) {
      case TMenuItem::popup_e: {
        QMenu* menu = open.empty() ? bar->addMenu(menuText(m->Text))
                                   : open.back()->addMenu(menuText(m->Text));
        // States are refreshed each time a popup is about to open, so they need not be right in
        // between.
        QObject::connect(menu, &QMenu::aboutToShow, main, [this] { UpdateMenuItems(); });
        open.push_back(menu);
        break;
      }
      case TMenuItem::endPopup_e:
        if (!open.empty()) open.pop_back();
        break;
      case TMenuItem::separator_e:
        if (!open.empty()) open.back()->addSeparator();
        break;
      case TMenuItem::item_e: {
        QAction* action = open.empty() ? bar->addAction(menuText(m->Text))
                                       : open.back()->addAction(menuText(m->Text));
        const unsigned id = m->Id;
        QObject::connect(action, &QAction::triggered, main, [this, id] { PostCommand(id); });
        Impl->Actions.emplace_back(action, id);
        break;
      }
      case TMenuItem::end_e:
        break;
    }
  }
  UpdateMenuItems();
  return true;
}

bool TFrameWindow::SetIcon(TModule*, const char* iconResId) {
  const TResource* res = FindResource(RT_GROUP_ICON, iconResId);
  if (!res || !res->Icon) return false;
  Impl->Icon = res;
  if (QWidget* const widget = Impl->Widget)
    widget->setWindowIcon(QIcon(QPixmap::fromImage(QImage(res->Icon))));
  return true;
}

// Runs the command at once, despite the name: the client gets it first, and the frame only if the
// client has no entry. The menu is refreshed afterwards because the command may have changed what
// is possible.
bool TFrameWindow::PostCommand(unsigned id) {
  TEventArgs args;
  bool done = ClientWnd && ClientWnd->Dispatch(WM_COMMAND, id, args);
  if (!done) done = Dispatch(WM_COMMAND, id, args);
  UpdateMenuItems();
  return done;
}

void TFrameWindow::UpdateMenuItems() {
  // The command just run may have closed the frame, as CM_EXIT does.
  if (Impl->Destroyed) return;
  for (auto& [action, id] : Impl->Actions) {
    TCommandEnabler ce(id);
    TEventArgs args;
    args.Enabler = &ce;
    if (!(ClientWnd && ClientWnd->Dispatch(WM_COMMAND_ENABLE, id, args)))
      Dispatch(WM_COMMAND_ENABLE, id, args);
    if (!ce.Handled) {
      // A command nobody answers cannot be chosen.
      TEventInfo a(WM_COMMAND, id), b(WM_COMMAND, id);
      // Only looks for a handler and does not run it. Two infos are used because Find writes into
      // the one it is given.
      ce.Enabled = (ClientWnd && ClientWnd->Find(a)) || Find(b);
    }
    action->setEnabled(ce.Enabled);
    // A negative Check means an item without a check mark; otherwise 1 is checked and other values
    // are not.
    action->setCheckable(ce.Check >= 0);
    if (ce.Check >= 0) action->setChecked(ce.Check == 1);
  }
}

void TFrameWindow::SetStatusText(const std::string& text, const std::string& tail) {
  Impl->Status = text;
  Impl->StatusTail = tail;
  // The cast holds because Create puts nothing but a statusLine_t in StatusText. Before Create the
  // text is only stored.
  if (auto* const label = static_cast<statusLine_t*>(Impl->StatusText.data()))
    label->setLine(QString::fromLocal8Bit(text.c_str()), QString::fromLocal8Bit(tail.c_str()));
}

std::string TFrameWindow::GetStatusText() const {
  return Impl->Status + Impl->StatusTail;
}

void TFrameWindow::SetStatusWidthHint(const std::string& line) {
  // Read once, in Create; setting it later does not resize the window.
  Impl->StatusWidthHint = line;
}

void TFrameWindow::SetStatusProgress(long done, long total) {
  QProgressBar* const bar = Impl->StatusProgress;
  if (!bar) return;
  // A total of 0 hides the bar, and a negative one means the amount is unknown: the range 0 to 0
  // makes Qt show a busy indicator.
  if (total == 0) {
    bar->hide();
    return;
  }
  if (total < 0) {
    bar->setRange(0, 0);
  } else {
    // The bar counts in ints: large totals are shown in thousandths.
    bar->setRange(0, 1000);
    // `done` is first held within 0 and total, then multiplied before dividing so that the
    // fraction is not lost: 5000000 of 20000000 gives 250.
    bar->setValue(static_cast<int>(std::clamp(done, 0L, total) * 1000 / total));
  }
  bar->show();
}
