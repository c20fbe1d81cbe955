/*
 * Gives each test a running application in a scratch folder of its own, answers the application's
 * dialogs from a queue, and writes the bitmaps the tests open. SetUp makes the folder current,
 * then installs the seam, then starts the application; TearDown undoes these in reverse order.
 * openPicture queues the answer before choose triggers the menu action, because the dialog takes
 * its answer while the command runs. settle then turns the event loop until the window has
 * finished reading, so callers see the final state.
 */
#include "support.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <chrono>
#include <thread>

#include "../support/bmpfixture.h"

namespace fs = std::filesystem;

// Bitmap rows are stored bottom up, so picture row y goes to rows[h - 1 - y]: with h = 20, row 0
// is stored last, as rows[19].
void writeBmp(const fs::path& path, int w, int h, const pixelFn_t& pixel) {
  std::vector<std::vector<std::uint32_t>> rows(static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const rgb_t c = pixel(x, y);
      rows[static_cast<std::size_t>(h - 1 - y)].push_back(std::uint32_t{c.r} << 16 |
                                                          std::uint32_t{c.g} << 8 | c.b);
    }
  bmpfix::save(path.string(),
               bmpfix::build({.width = w, .height = h, .pixels = bmpfix::rows(24, rows)}));
}

int fakeSeam_t::messageBox(TWindow*, const std::string& text, const std::string& caption,
                           unsigned type) {
  // The cursor is noted during the call, since the command takes the hourglass away before the
  // test can look.
  boxes.push_back({text, caption, type, waitCursorShown()});
  return IDOK;
}

std::optional<std::string> fakeSeam_t::fileName(TWindow*, platform::gui::fileRequest_t& r) {
  requests.push_back(r);
  // An empty queue and a queued nullopt both cancel the dialog. The request is recorded in either
  // case.
  if (answers.empty()) return std::nullopt;
  std::optional<std::string> a = answers.front();
  answers.pop_front();
  return a;
}

bool waitCursorShown() {
  const QCursor* c = QGuiApplication::overrideCursor();
  return c && c->shape() == Qt::WaitCursor;
}

rgb_t rgbAt(const QImage& image, int x, int y) {
  const QRgb p = image.pixel(x, y);
  return {static_cast<std::uint8_t>(qRed(p)), static_cast<std::uint8_t>(qGreen(p)),
          static_cast<std::uint8_t>(qBlue(p))};
}

fs::path scratchDir(const std::string& name) {
  // Other checkouts run the same tests at the same time: the process's id keeps them apart.
  return fs::temp_directory_path() /
         ("vantoril-" + name + "-" + std::to_string(static_cast<long>(::getpid())));
}

void windowTest::SetUp() {
  OldDir = fs::current_path();
  std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
  // Names of parameterised tests contain slashes, which would make nested folders.
  for (char& c : name)
    if (c == '/') c = '_';
  Dir = scratchDir(name);
  fs::remove_all(Dir);
  fs::create_directories(Dir);
  fs::current_path(Dir);
  OldSeam = platform::gui::setModal(&Seam);
  App = std::make_unique<TArenaApp>("Vantoril");
  App->InitInstance();
  Win = dynamic_cast<TArenaWindow*>(App->MainWindow->GetClientWindow());
  ASSERT_NE(Win, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(platform::gui::widgetOf(*App->MainWindow)));
  resizeClient(640, 480);
}

void windowTest::TearDown() {
  App.reset();
  // No event loop runs between tests, so objects waiting on deleteLater are destroyed here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  platform::gui::setModal(OldSeam);
  fs::current_path(OldDir);
  std::error_code ec;
  // Tests may take write permission from folders, whose entries could then not be removed. The
  // error code keeps a failure here from throwing.
  fs::permissions(Dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (const auto& e : fs::recursive_directory_iterator(Dir, ec))
    fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(Dir, ec);
}

// The frame is resized until the client has the size: a resize and the layout it brings come
// back in events of their own, which a loaded machine may take a while to deliver.
void windowTest::resizeClient(int w, int h) {
  QWidget* frame = platform::gui::widgetOf(*App->MainWindow);
  for (int i = 0; i < 400; ++i) {
    QCoreApplication::processEvents();
    const TRect r = Win->GetClientRect();
    const QSize d(w - r.Width(), h - r.Height());
    if (d.isNull()) break;
    // One round in ten resizes and the others wait 5 ms, so late layout events are not answered by
    // a pile of further resizes. The loop gives up after 400 rounds without failing the test.
    if (i % 10 == 0) {
      frame->resize(frame->size() + d);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  QCoreApplication::processEvents();
}

QAction* windowTest::action(unsigned id) {
  for (QAction* top : platform::gui::menuBarOf(*App->MainWindow)->actions()) {
    const QList<QAction*> items = top->menu() ? top->menu()->actions() : QList<QAction*>{top};
    for (QAction* a : items)
      if (!a->isSeparator() && !a->menu()) {
        // Our actions fire PostCommand with their id; find it by the menu's layout.
        static const std::vector<std::pair<QString, unsigned>> ids = {
            {"Open &Picture", CM_PICTOPEN},
            {"E&xit", CM_EXIT},
            {"&Fit to window", CM_FIT},
            {"&Execute", CM_EXECUTE}};
        // The match is on the whole menu text with its ampersand, so a renamed menu item makes
        // this return null and choose fail.
        for (const auto& [text, i] : ids)
          if (i == id && a->text() == text) return a;
      }
  }
  return nullptr;
}

void windowTest::choose(unsigned id) {
  QAction* a = action(id);
  ASSERT_NE(a, nullptr);
  a->trigger();
  settle();
}

void windowTest::settle() {
  EXPECT_TRUE(QTest::qWaitFor([&] { return !Win->Loading(); }, 20000)) << "still reading";
  QCoreApplication::processEvents();
}

void windowTest::openPicture(const std::optional<std::string>& answer) {
  Seam.answers.push_back(answer);
  choose(CM_PICTOPEN);
}

QImage windowTest::grabClient() {
  QCoreApplication::processEvents();
  return platform::gui::clientAreaOf(*Win)->grab().toImage();
}

void writeIndexedBmp(const fs::path& path, int w, int h, int bits,
                     const std::vector<rgb_t>& palette, const std::function<int(int, int)>& index) {
  bmpfix::bmpShape_t s{.width = w,
                       .height = h,
                       .bits = static_cast<std::uint16_t>(bits),
                       .colorsUsed = static_cast<std::uint32_t>(palette.size())};
  // The palette entries are given blue first.
  for (const rgb_t& c : palette) s.palette.push_back({c.b, c.g, c.r});
  std::vector<std::vector<std::uint32_t>> rows(static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      rows[static_cast<std::size_t>(h - 1 - y)].push_back(static_cast<std::uint32_t>(index(x, y)));
  s.pixels = bmpfix::rows(static_cast<unsigned>(bits), rows);
  bmpfix::save(path.string(), bmpfix::build(s));
}
