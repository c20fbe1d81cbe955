// Windows, frames, the scroller, routing of commands and events, the application object, the
// wait cursor and resources. Everything the toolkit does sits behind pointers to
// implementation, so no GUI toolkit header is seen through this file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/gdi.h"

// Messages a routing table answers.
inline constexpr unsigned WM_DESTROY = 0x0002;
inline constexpr unsigned WM_SIZE = 0x0005;
inline constexpr unsigned WM_KEYDOWN = 0x0100;
inline constexpr unsigned WM_DROPFILES = 0x0233;
inline constexpr unsigned WM_COMMAND = 0x0111;
inline constexpr unsigned WM_COMMAND_ENABLE = 0x7F00;

// Kinds of size event.
inline constexpr unsigned SIZE_RESTORED = 0;
inline constexpr unsigned SIZE_MINIMIZED = 1;
inline constexpr unsigned SIZE_MAXIMIZED = 2;

// Virtual keys a key-down event names. Keys that scroll are taken by the window layer.
inline constexpr unsigned VK_ESCAPE = 0x1B;
inline constexpr unsigned VK_RETURN = 0x0D;
inline constexpr unsigned VK_OTHER = 0xFFFF;  // any key without a name of its own here

// Window style bits.
inline constexpr std::uint32_t WS_CHILD = 0x40000000;
inline constexpr std::uint32_t WS_VISIBLE = 0x10000000;
inline constexpr std::uint32_t WS_VSCROLL = 0x00200000;
inline constexpr std::uint32_t WS_HSCROLL = 0x00100000;

// Message-box types and dialog results.
inline constexpr unsigned MB_OK = 0x0000;
inline constexpr unsigned MB_ICONSTOP = 0x0010;
inline constexpr unsigned MB_ICONEXCLAMATION = 0x0030;
inline constexpr unsigned MB_ICONINFORMATION = 0x0040;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// The class library's exit command.
inline constexpr unsigned CM_EXIT = 24310;

// Cursors: the current one is process-wide; SetCursor returns the one it replaces.
using HCURSOR = std::uintptr_t;
using HINSTANCE = void*;
inline constexpr int IDC_ARROW = 32512;
inline constexpr int IDC_WAIT = 32514;
HCURSOR LoadCursor(HINSTANCE instance, int id);
HCURSOR SetCursor(HCURSOR cursor);

// ---------------------------------------------------------------------------------------------
// Routing

class TEventHandler;

// Answers a handler may give: the enabler of a command, or the size event's arguments.
class TCommandEnabler {
 public:
  explicit TCommandEnabler(unsigned id) : Id(id) {}
  virtual ~TCommandEnabler() = default;
  unsigned GetId() const { return Id; }
  virtual void Enable(bool enable = true) { Enabled = enable, Handled = true; }
  // 1 shows a check mark on the command's menu item, 0 shows none.
  virtual void SetCheck(int check) { Check = check, Handled = true; }

  const unsigned Id;
  bool Enabled = true;
  int Check = -1;  // -1: nobody said
  bool Handled = false;
};

// The files dropped onto a window, as full paths.
struct TDropInfo {
  std::vector<std::string> Files;
};

struct TEventArgs {
  TCommandEnabler* Enabler = nullptr;
  unsigned SizeType = 0;
  TSize* Size = nullptr;
  unsigned Key = 0;
  TDropInfo* Drop = nullptr;
};

// One line of a routing table. Msg 0 ends a table.
struct TResponseTableEntry {
  using TDispatch = void (*)(TEventHandler& object, TEventArgs& args);
  unsigned Msg = 0;
  unsigned Id = 0;
  TDispatch Dispatch = nullptr;

  template <auto Pmf>
  static constexpr TResponseTableEntry Command(unsigned id);
  template <auto Pmf>
  static constexpr TResponseTableEntry CommandEnable(unsigned id);
  template <auto Pmf>
  static constexpr TResponseTableEntry Size();
  template <auto Pmf>
  static constexpr TResponseTableEntry Destroy();
  template <auto Pmf>
  static constexpr TResponseTableEntry KeyDown();
  template <auto Pmf>
  static constexpr TResponseTableEntry DropFiles();
  static constexpr TResponseTableEntry End() { return {}; }
};

class TEventHandler {
 public:
  class TEventInfo {
   public:
    explicit TEventInfo(unsigned msg, unsigned id = 0) : Msg(msg), Id(id) {}
    const unsigned Msg;
    const unsigned Id;
    TEventHandler* Object = nullptr;  // whose entry answers
    const TResponseTableEntry* Entry = nullptr;
  };
  using TEqualOperator = bool (*)(const TResponseTableEntry&, const TEventInfo&);

  virtual ~TEventHandler() = default;
  // Finds the entry answering the event; false when there is none.
  virtual bool Find(TEventInfo& eventInfo, TEqualOperator equal = nullptr);
  // Finds and runs the entry; false when nothing answered.
  bool Dispatch(unsigned msg, unsigned id, TEventArgs& args);

 protected:
  static bool SearchEntries(const TResponseTableEntry* entries, TEventInfo& eventInfo,
                            TEqualOperator equal);
};

namespace platform::gui::detail {
template <class F>
struct memberOf;
template <class T, class F>
struct memberOf<F T::*> {
  using type = T;
};
template <auto Pmf>
using classOf = typename memberOf<decltype(Pmf)>::type;
}  // namespace platform::gui::detail

template <auto Pmf>
constexpr TResponseTableEntry TResponseTableEntry::Command(unsigned id) {
  using T = platform::gui::detail::classOf<Pmf>;
  return {WM_COMMAND, id, [](TEventHandler& h, TEventArgs&) { (dynamic_cast<T&>(h).*Pmf)(); }};
}
template <auto Pmf>
constexpr TResponseTableEntry TResponseTableEntry::CommandEnable(unsigned id) {
  using T = platform::gui::detail::classOf<Pmf>;
  return {WM_COMMAND_ENABLE, id,
          [](TEventHandler& h, TEventArgs& a) { (dynamic_cast<T&>(h).*Pmf)(*a.Enabler); }};
}
template <auto Pmf>
constexpr TResponseTableEntry TResponseTableEntry::Size() {
  using T = platform::gui::detail::classOf<Pmf>;
  return {WM_SIZE, 0,
          [](TEventHandler& h, TEventArgs& a) { (dynamic_cast<T&>(h).*Pmf)(a.SizeType, *a.Size); }};
}
template <auto Pmf>
constexpr TResponseTableEntry TResponseTableEntry::Destroy() {
  using T = platform::gui::detail::classOf<Pmf>;
  return {WM_DESTROY, 0, [](TEventHandler& h, TEventArgs&) { (dynamic_cast<T&>(h).*Pmf)(); }};
}

template <auto Pmf>
constexpr TResponseTableEntry TResponseTableEntry::KeyDown() {
  using T = platform::gui::detail::classOf<Pmf>;
  return {WM_KEYDOWN, 0,
          [](TEventHandler& h, TEventArgs& a) { (dynamic_cast<T&>(h).*Pmf)(a.Key, 1u, 0u); }};
}
template <auto Pmf>
constexpr TResponseTableEntry TResponseTableEntry::DropFiles() {
  using T = platform::gui::detail::classOf<Pmf>;
  return {WM_DROPFILES, 0,
          [](TEventHandler& h, TEventArgs& a) { (dynamic_cast<T&>(h).*Pmf)(*a.Drop); }};
}

// ---------------------------------------------------------------------------------------------
// Modules, resources, the application

// A program's module: its name and the resources found by it.
class TModule {
 public:
  explicit TModule(const char* name) : Name(name ? name : "") {}
  TModule(const TModule&) = delete;
  TModule& operator=(const TModule&) = delete;
  virtual ~TModule() = default;
  const char* GetName() const { return Name.c_str(); }

 private:
  std::string Name;
};

// The process-wide module pointer; the application points it at itself.
extern TModule* Module;

// Resources, as a program's resource file would hold them. Names match ignoring case.
inline constexpr unsigned RT_MENU = 4;
inline constexpr unsigned RT_GROUP_ICON = 14;

struct TMenuItem {
  enum kind_e : std::uint8_t { item_e, separator_e, popup_e, endPopup_e, end_e };
  kind_e Kind;
  const char* Text = nullptr;  // "&" marks the mnemonic
  unsigned Id = 0;
};

struct TResource {
  unsigned Type;  // RT_MENU: Menu; RT_GROUP_ICON: Icon, an image in the text image format
  const char* Name;
  const TMenuItem* Menu = nullptr;
  const char* const* Icon = nullptr;
};

// Makes a table ending with a null Name findable; returns true so it can start a static.
bool RegisterResources(const TResource* table);
const TResource* FindResource(unsigned type, const char* name);

class TFrameWindow;
class TWindow;

class TApplication : public TModule {
 public:
  TApplication(const char* name, TModule*& gModule = ::Module, void* appDictionary = nullptr);
  ~TApplication() override;

  // Makes and shows the main window, runs the message loop; returns the loop's result.
  int Run();
  // Makes the main window and shows it (the part of Run before the loop).
  virtual void InitInstance();
  virtual void InitMainWindow();
  TFrameWindow* GetMainWindow() const { return MainWindow; }

  TFrameWindow* MainWindow = nullptr;

 private:
  TModule*& GModule;
};

// The application the running program made.
TApplication* GetApplicationObject();

// The program's entry, called by the start-up below.
int OwlMain(int argc, char* argv[]);

namespace platform::gui {
// The start-up: makes the toolkit's application object from the command line, calls the
// program's entry (OwlMain) and returns its result as the exit status; a standard exception
// escaping it is reported in a box and gives -1.
int StartUp(int argc, char* argv[], int (*entry)(int, char*[]) = OwlMain);

// Runs `job` on the user-interface thread, from its message loop; callable from any thread.
// A job still waiting when the application ends is dropped without being run.
void runOnGuiThread(std::function<void()> job);
}  // namespace platform::gui

// ---------------------------------------------------------------------------------------------
// Windows

// Registration data of a window class.
struct WNDCLASS {
  std::uint32_t style = 0;
  const char* lpszClassName = nullptr;
  HBRUSH hbrBackground = 0;
  HCURSOR hCursor = 0;
};

class TScroller;

using HWND = struct HWND__*;

class TWindow : virtual public TEventHandler {
 public:
  struct TWindowAttr {
    std::uint32_t Style = WS_CHILD | WS_VISIBLE;
  };

  explicit TWindow(TWindow* parent = nullptr, const char* title = nullptr,
                   TModule* module = nullptr);
  TWindow(const TWindow&) = delete;
  TWindow& operator=(const TWindow&) = delete;
  ~TWindow() override;

  virtual const char* GetClassName();
  virtual void GetWindowClass(WNDCLASS& wndClass);
  virtual bool CanClose();
  virtual void Paint(TDC& dc, bool erase, TRect& rect);
  bool Find(TEventInfo& eventInfo, TEqualOperator equal = nullptr) override;

  // Makes the window on the screen (children with it); true when it exists.
  virtual bool Create();
  // Sends the destroy event to the children and this window, then takes it off the screen.
  virtual void Destroy();
  void Show(bool show = true);

  int MessageBox(const char* text, const char* caption = nullptr, unsigned type = MB_OK);
  void SetCaption(const char* title);
  std::string GetCaption() const;
  // Files dropped onto the window reach its WM_DROPFILES entry while this is on.
  void DragAcceptFiles(bool accept);
  TApplication* GetApplication() const { return GetApplicationObject(); }

  TRect GetClientRect() const;
  // True, with the rectangle, when part of the window waits to be painted.
  bool GetUpdateRect(TRect& rect, bool erase = true) const;
  void InvalidateRect(const TRect& rect, bool erase = true);
  void Invalidate(bool erase = true);

  // Base handlers.
  void EvSize(unsigned sizeType, TSize& size);
  void EvDestroy();
  void CmExit();

  HWND HWindow = nullptr;
  TWindow* Parent = nullptr;
  TWindowAttr Attr;
  TScroller* Scroller = nullptr;  // owned

  struct TImpl;
  std::unique_ptr<TImpl> Impl;

 protected:
  static const TResponseTableEntry ResponseTable[];
};

// Scrolls a window's contents in units of pixels; the window's scroll bars follow.
class TScroller {
 public:
  TScroller(TWindow* window, int xUnit, int yUnit, long xRange, long yRange);
  TScroller(const TScroller&) = delete;
  TScroller& operator=(const TScroller&) = delete;
  virtual ~TScroller() = default;

  // The largest positions; the current position is kept within them.
  void SetRange(long xRange, long yRange);
  // Makes (x, y) the view's top-left corner (kept within the ranges).
  void ScrollTo(long x, long y);
  void ScrollBy(long dx, long dy) { ScrollTo(XPos + dx, YPos + dy); }

  TWindow* Window;
  int XUnit;
  int YUnit;
  long XRange;
  long YRange;
  long XPos = 0;
  long YPos = 0;
};

class TFrameWindow : virtual public TWindow {
 public:
  TFrameWindow(TWindow* parent, const char* title = nullptr, TWindow* clientWnd = nullptr,
               bool shrinkToClient = false, TModule* module = nullptr);
  ~TFrameWindow() override;

  bool Create() override;
  void Destroy() override;
  bool CanClose() override;
  // Asks CanClose, then destroys the window; the main window's closing ends the message loop.
  void CloseWindow();

  // Menu and icon from the resources, by name (case ignored). False when not found.
  bool AssignMenu(const char* menuResId);
  bool SetIcon(TModule* iconModule, const char* iconResId);
  TWindow* GetClientWindow() const { return ClientWnd; }

  // Routes a command as the menu does: the client first, then the frame.
  bool PostCommand(unsigned id);
  // Asks the enablers of every menu item and updates their check marks.
  void UpdateMenuItems();

  // The status bar under the client area: a line of text, and a progress bar shown while
  // total is not 0 (done of total; total below 0: busy, with no figure). A line too long for
  // the bar is shortened: the tail (a path, shown after text) in its middle, so that its end
  // shows; the whole line is the tooltip. GetStatusText gives text and tail.
  void SetStatusText(const std::string& text, const std::string& tail = {});
  std::string GetStatusText() const;
  // The frame opens wide enough for this status line, where the screen allows.
  void SetStatusWidthHint(const std::string& line);
  void SetStatusProgress(long done, long total);

 private:
  TWindow* ClientWnd;
  bool ShrinkToClient;
};
