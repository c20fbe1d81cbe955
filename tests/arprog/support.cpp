#include "support.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <fstream>

namespace fs = std::filesystem;

void writeBmp(const fs::path& path, int w, int h, const pixelFn_t& pixel) {
  const std::uint32_t row = (static_cast<std::uint32_t>(w) * 3 + 3) / 4 * 4;
  const std::uint32_t size = 54 + row * static_cast<std::uint32_t>(h);
  std::vector<std::uint8_t> f(size, 0);
  auto put = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
      f[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  f[0] = 'B', f[1] = 'M';
  put(2, size, 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, static_cast<std::uint32_t>(w), 4);
  put(22, static_cast<std::uint32_t>(h), 4);
  put(26, 1, 2);
  put(28, 24, 2);
  put(34, row * static_cast<std::uint32_t>(h), 4);
  for (int y = 0; y < h; ++y) {
    std::size_t at = 54 + static_cast<std::size_t>(h - 1 - y) * row;
    for (int x = 0; x < w; ++x, at += 3) {
      const rgb_t c = pixel(x, y);
      f[at] = c.b, f[at + 1] = c.g, f[at + 2] = c.r;
    }
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
}

int fakeSeam_t::messageBox(TWindow*, const std::string& text, const std::string& caption,
                           unsigned type) {
  boxes.push_back({text, caption, type, waitCursorShown()});
  return IDOK;
}

std::optional<std::string> fakeSeam_t::fileName(TWindow*, const platform::gui::fileRequest_t& r) {
  requests.push_back(r);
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
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  platform::gui::setModal(OldSeam);
  fs::current_path(OldDir);
  std::error_code ec;
  fs::permissions(Dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (const auto& e : fs::recursive_directory_iterator(Dir, ec))
    fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(Dir, ec);
}

void windowTest::resizeClient(int w, int h) {
  QWidget* frame = platform::gui::widgetOf(*App->MainWindow);
  for (int i = 0; i < 6; ++i) {
    QCoreApplication::processEvents();
    const TRect r = Win->GetClientRect();
    const QSize d(w - r.Width(), h - r.Height());
    if (d.isNull()) return;
    frame->resize(frame->size() + d);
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
  const auto row = static_cast<std::size_t>((w * bits + 31) / 32 * 4);
  const std::size_t offset = 54 + 4 * palette.size();
  std::vector<std::uint8_t> f(offset + row * static_cast<std::size_t>(h), 0);
  auto put = [&](std::size_t at, std::size_t v, int n) {
    for (int i = 0; i < n; ++i)
      f[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  f[0] = 'B', f[1] = 'M';
  put(2, f.size(), 4);
  put(10, offset, 4);
  put(14, 40, 4);
  put(18, static_cast<std::size_t>(w), 4);
  put(22, static_cast<std::size_t>(h), 4);
  put(26, 1, 2);
  put(28, static_cast<std::size_t>(bits), 2);
  put(46, palette.size(), 4);
  for (std::size_t i = 0; i < palette.size(); ++i)
    f[54 + 4 * i] = palette[i].b, f[55 + 4 * i] = palette[i].g, f[56 + 4 * i] = palette[i].r;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* line = f.data() + offset + static_cast<std::size_t>(h - 1 - y) * row;
    for (int x = 0; x < w; ++x) {
      const auto bit = static_cast<std::size_t>(x * bits);
      line[bit / 8] = static_cast<std::uint8_t>(
          line[bit / 8] | index(x, y) << (8 - bits - static_cast<int>(bit % 8)));
    }
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
}
