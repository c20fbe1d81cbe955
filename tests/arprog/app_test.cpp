// The application and main frame: menu, check mark, resources, routing, exit; the real file
// dialog; the scene model.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <set>
#include <stdexcept>

#include "decode/decode.h"
#include "support.h"

namespace fs = std::filesystem;

// Walks the live bar in step with the expected table. An entry with no items must be a plain
// action without a pop-up; the others have their pop-ups compared item by item, separators
// included.
TEST_F(windowTest, MenuBarLayoutAndTexts) {
  struct item_t {
    QString text;
    std::vector<QString> items;  // "-" a separator; empty: an item on the bar itself
  };
  const std::vector<item_t> expected = {
      {"&File", {"Open &Picture", "-", "E&xit"}},
      {"&View", {"&Fit to window"}},
      {"&Execute", {}},
  };
  const QList<QAction*> bar = platform::gui::menuBarOf(*App->MainWindow)->actions();
  // An assertion that ends the test, because the loop below indexes the bar by the table's length;
  // the same holds for the item count of each pop-up.
  ASSERT_EQ(bar.size(), static_cast<qsizetype>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    QAction* top = bar[static_cast<qsizetype>(i)];
    EXPECT_EQ(top->text(), expected[i].text);
    EXPECT_TRUE(top->isEnabled());
    if (expected[i].items.empty()) {
      EXPECT_EQ(top->menu(), nullptr) << "on the bar, not in a pop-up";
      continue;
    }
    ASSERT_NE(top->menu(), nullptr);
    const QList<QAction*> items = top->menu()->actions();
    ASSERT_EQ(items.size(), static_cast<qsizetype>(expected[i].items.size()));
    for (std::size_t j = 0; j < expected[i].items.size(); ++j) {
      QAction* a = items[static_cast<qsizetype>(j)];
      if (expected[i].items[j] == "-") {
        EXPECT_TRUE(a->isSeparator());
        continue;
      }
      EXPECT_EQ(a->text(), expected[i].items[j]);
      EXPECT_TRUE(a->isEnabled());
      // No item starts with a check mark, the fit command included, so a fresh window has fitting
      // off.
      EXPECT_FALSE(a->isChecked());
    }
  }
}

// Chooses the same command four times and expects on, off, on, off. The second round shows that
// switching off leaves a state from which it can be switched on again, and the window's flag and
// the menu's mark are compared after each step so that they cannot drift apart.
TEST_F(windowTest, FitCarriesTheCheckMarkWhileOn) {
  QAction* fit = action(CM_FIT);
  ASSERT_NE(fit, nullptr);
  for (int fitAfter : {1, 0, 1, 0}) {
    choose(CM_FIT);
    EXPECT_EQ(Win->Fit, fitAfter);
    EXPECT_EQ(fit->isChecked(), fitAfter == 1);
  }
}

TEST_F(windowTest, FrameHasTheIconAndResourcesAreFoundIgnoringCase) {
  for (const char* name : {"Vantoril", "VANTORIL", "vantoril"}) {
    EXPECT_NE(FindResource(RT_MENU, name), nullptr) << name;
    EXPECT_NE(FindResource(RT_GROUP_ICON, name), nullptr) << name;
  }
  // One letter short of the real name, so a lookup that accepted a mere prefix would be caught
  // here.
  EXPECT_EQ(FindResource(RT_MENU, "Vantori"), nullptr);
  const QImage icon(FindResource(RT_GROUP_ICON, "Vantoril")->Icon);
  EXPECT_EQ(icon.size(), QSize(32, 32));
  EXPECT_LE(icon.colorCount(), 16);
  EXPECT_FALSE(platform::gui::widgetOf(*App->MainWindow)->windowIcon().isNull());
}

// First compares the window's own table, entry by entry, with the expected order, then asks Find
// for a command which that table lacks and for one that nothing answers.
TEST(routing, TableAnswersInItsOrderAndPassesTheRestOn) {
  const std::vector<std::pair<unsigned, unsigned>> expected = {{WM_COMMAND, CM_PICTOPEN},
                                                               {WM_COMMAND, CM_EXECUTE},
                                                               {WM_COMMAND, CM_FIT},
                                                               {WM_COMMAND_ENABLE, CM_FIT},
                                                               {WM_SIZE, 0},
                                                               {WM_DESTROY, 0},
                                                               {WM_KEYDOWN, 0},
                                                               {WM_DROPFILES, 0}};
  std::size_t n = 0;
  // The table has no stored length: an entry whose Msg is 0 ends it.
  for (const TResponseTableEntry* e = TArenaWindow::ResponseTable; e->Msg; ++e, ++n) {
    // Stops before expected[n] is read out of range when the table is the longer one; the
    // comparison after the loop catches a table that is too short.
    ASSERT_LT(n, expected.size());
    EXPECT_EQ(std::pair(e->Msg, e->Id), expected[n]) << "entry " << n;
  }
  EXPECT_EQ(n, expected.size());

  TArenaWindow w;
  TEventHandler::TEventInfo exitInfo(WM_COMMAND, CM_EXIT);
  EXPECT_TRUE(w.Find(exitInfo)) << "the exit command reaches the base window's table";
  // Find also fills in the object that is to handle the event. It must be this window, though the
  // matching entry comes from its base class.
  EXPECT_EQ(exitInfo.Object, static_cast<TEventHandler*>(&w));
  TEventHandler::TEventInfo unknown(WM_COMMAND, 999);
  EXPECT_FALSE(w.Find(unknown));
}

// The frame opens wide enough for a report and where out.bmp went, where the screen allows.
TEST(startUp, FrameOpensWideEnoughForTheStatusLine) {
  // The folder name of 80 letters makes the path of out.bmp, and so the report below, long on
  // purpose.
  const fs::path dir = scratchDir("wide") / std::string(80, 'w');
  fs::create_directories(dir);
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  TArenaApp app("Vantoril");
  app.InitInstance();
  QWidget* frame = platform::gui::widgetOf(*app.MainWindow);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(frame));
  auto* line = frame->findChild<QLabel*>("statusLine");
  ASSERT_NE(line, nullptr);
  const QString report =
      "X_Balance = -0.0570853, Y_Balance = -0.0808053;   Rect_Balance = 0.658536   |   "
      "Average_Br-s = 0.474324   out.bmp written to " +
      QString::fromStdString((fs::current_path() / "out.bmp").string());
  // With 1920 pixels available the frame must be from 800 to 1920 wide. With 640 it must be at
  // least 640, window borders counted, while the upper limit stays at 800 for the width without
  // borders.
  const int room = frame->screen()->availableGeometry().width();
  EXPECT_GE(frame->frameGeometry().width(), std::min(800, room));
  EXPECT_LE(frame->width(), std::max(800, room));
  // The whole report has to be visible only where the screen could hold it with 60 pixels to
  // spare; on a narrower screen the width limits above are the whole demand.
  if (line->fontMetrics().horizontalAdvance(report) + 60 < room) {
    EXPECT_GE(line->contentsRect().width(), line->fontMetrics().horizontalAdvance(report));
  }
  // The process must leave the folder before it is removed, or later tests would run in a working
  // directory that no longer exists.
  fs::current_path(old);
  fs::remove_all(dir.parent_path());
}

// The first window, its frame included, lies within the screen's available area, also at a
// display scale that leaves less room than 800 x 600 (run again with QT_SCALE_FACTOR=2).
TEST(startUp, FirstWindowFitsTheScreen) {
  TArenaApp app("Vantoril");
  app.InitInstance();
  QWidget* frame = platform::gui::widgetOf(*app.MainWindow);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(frame));
  // A window can be exposed before the window manager has finished placing and decorating it, so
  // events are handled for another 300 ms before its geometry is read.
  QTest::qWait(300);
  const QRect room = frame->screen()->availableGeometry();
  EXPECT_TRUE(room.contains(frame->frameGeometry()))
      << frame->frameGeometry().width() << " x " << frame->frameGeometry().height() << " in "
      << room.width() << " x " << room.height();
  auto* bar = frame->findChild<QStatusBar*>();
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  // The status bar's lower edge, taken in the frame's coordinates, must not fall below the frame's
  // client area, which isVisible alone would not show.
  EXPECT_LE(bar->mapTo(frame, QPoint(0, bar->height())).y(), frame->height());
}

// The zero timer fires once Run has entered the event loop, so the exit command is posted to a
// running application and not to one still being set up.
TEST(exitStatus, RunReturnsTheLoopsResultAfterExit) {
  TArenaApp app("Vantoril");
  bool destroyed = false;
  QTimer::singleShot(0, [&] {
    TArenaWindow* w = dynamic_cast<TArenaWindow*>(app.MainWindow->GetClientWindow());
    // Records that the timer ran and found a TArenaWindow as the client window. That the frame is
    // gone is shown by MainWindow being null after Run.
    destroyed = w != nullptr;
    app.MainWindow->PostCommand(CM_EXIT);
  });
  EXPECT_EQ(app.Run(), 0);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(app.MainWindow, nullptr);
}

// Ends the program by closing the frame's widget instead of by the exit command. The application
// object exists only inside OwlMain, so it is looked up in the timer's callback and must be gone
// again after the return.
TEST(exitStatus, OwlMainReturnsRunsResultWhenTheFrameIsClosed) {
  QTimer::singleShot(0, [] {
    ASSERT_NE(GetApplicationObject(), nullptr);
    EXPECT_STREQ(GetApplicationObject()->GetName(), "Vantoril");
    platform::gui::widgetOf(*GetApplicationObject()->MainWindow)->close();
  });
  EXPECT_EQ(OwlMain(0, nullptr), 0);
  EXPECT_EQ(GetApplicationObject(), nullptr);
}

TEST(startUp, StandardExceptionFromTheEntryIsReportedAndGivesMinusOne) {
  // Stands in for the modal boxes, so that the error text is recorded in the seam and no box waits
  // for a user.
  fakeSeam_t seam;
  platform::gui::modalSeam_t* old = platform::gui::setModal(&seam);
  char name[] = "vantoril";
  char* argv[] = {name, nullptr};
  const int status = platform::gui::StartUp(
      1, argv, [](int, char*[]) -> int { throw std::runtime_error("no memory for the frame"); });
  // Put back before the checks: the seam is a local object, and an assertion that left the test
  // early would otherwise leave a pointer to it behind.
  platform::gui::setModal(old);
  EXPECT_EQ(status, -1);
  ASSERT_EQ(seam.boxes.size(), 1u);
  EXPECT_EQ(seam.boxes[0].text, "no memory for the frame");
}

// The toolkit's own dialog: the filter shows its text only, and the chosen file comes back.
TEST(toolkitDialog, ShowsTheFilterTextAndReturnsTheChosenFile) {
  const fs::path dir = scratchDir("toolkit-dialog");
  fs::create_directories(dir);
  writeBmp(dir / "A.BMP", 2, 2, [](int, int) { return rgb_t{9, 9, 9}; });
  TOpenSaveDialog::TData data(OFN_HIDEREADONLY | OFN_FILEMUSTEXIST | OFN_NOREADONLYRETURN,
                              "Bitmap Files (*.BMP,*.DIB)|*.bmp;*.dib", nullptr, dir.c_str(), "BMP",
                              0);
  QStringList shown;
  // Execute does not return until the dialog is closed, so the answer has to come from a timer
  // that ticks inside the dialog's own event loop.
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    // A tick may come before the dialog is up; it does nothing and the next one, 20 ms later,
    // tries again.
    if (!d) return;
    for (QComboBox* c : d->findChildren<QComboBox*>("fileTypeCombo"))
      for (int i = 0; i < c->count(); ++i) shown << c->itemText(i);
    // selectFile leaves the name alone while the name field has the focus: type it there.
    auto* name = d->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText((dir / "A.BMP").c_str());
    // QFileDialog declares accept as protected, while in QDialog it is public; the call is
    // virtual, so the file dialog's own version still runs.
    static_cast<QDialog*>(d)->accept();
  });
  answer.start(20);
  const fs::path old = fs::current_path();
  EXPECT_EQ(TFileOpenDialog(nullptr, data).Execute(), IDOK);
  answer.stop();
  EXPECT_EQ(data.FileName, (dir / "A.BMP").string());
  // Accepting a file moves the process into that file's folder, which is why the old directory is
  // saved before and restored after. The expected path is made canonical because the working
  // directory is reported with symbolic links resolved.
  EXPECT_EQ(fs::current_path(), fs::canonical(dir));
  EXPECT_EQ(shown, QStringList{"Bitmap Files (*.BMP,*.DIB)"});
  fs::current_path(old);
  fs::remove_all(dir);
}

namespace {
// Runs the real open dialog on `data`: `answer` acts on it the first time it shows; when it
// shows again (the name was refused) it is cancelled. The words of a refusal are kept.
struct dialogRun_t {
  int result;
  // Stays empty when no refusal box came up.
  std::string refusal;
};
// Each tick looks at the modal widget of the moment. A file dialog is answered the first time and
// cancelled after that; any other modal widget is taken for a refusal box, whose words are copied
// before it is closed.
dialogRun_t runOpenDialog(TOpenSaveDialog::TData& data,
                          const std::function<void(QFileDialog*)>& answer) {
  dialogRun_t run{IDCANCEL, {}};
  bool answered = false;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    QWidget* w = QApplication::activeModalWidget();
    auto* d = qobject_cast<QFileDialog*>(w);
    if (!d) {
      if (w) {
        if (auto* text = w->findChild<QLabel*>("boxText")) run.refusal = text->text().toStdString();
        // Closing the box lets the file dialog carry on, so that a later tick can find it and
        // cancel it.
        w->close();
      }
      return;
    }
    if (answered) {
      d->reject();
      return;
    }
    // From here on a file dialog found at a later tick is cancelled, so the run ends with IDCANCEL
    // instead of waiting forever when the name was refused.
    answered = true;
    answer(d);
  });
  timer.start(20);
  run.result = TFileOpenDialog(nullptr, data).Execute();
  return run;
}

// Puts the name into the field exactly as given, with or without an extension, so that completing
// it is left to the dialog under test.
void typeAndAccept(QFileDialog* d, const std::string& name) {
  d->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(name));
  static_cast<QDialog*>(d)->accept();
}

// Each call gives a request with filter index 0 and no file name. A test of what the dialog
// remembers must therefore pass the same object twice instead of calling this again.
TOpenSaveDialog::TData windowsOpenData(const fs::path& dir) {
  return TOpenSaveDialog::TData(OFN_HIDEREADONLY | OFN_FILEMUSTEXIST | OFN_NOREADONLYRETURN,
                                openPictureFilter().c_str(), nullptr, dir.c_str(), "BMP", 0);
}
}  // namespace

// A name typed without its extension opens NAME.BMP if there is one, else the first picture
// of that name over the extensions of "All Pictures", in their order, whatever their case.
TEST(toolkitDialog, TypedNameWithoutExtensionOpensThePictureOfThatName) {
  const fs::path dir = scratchDir("toolkit-typed");
  // Files left by a run that broke off could change which name is found first, so the folder
  // starts empty.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<std::string> files = {"shapes.bmp", "LOUD.BMP", "both.png", "both.BMP", "two.jpg",
                                    "two.png",    "scan.TIF", "plain",    "p0001.jpg"};
  // One file for each known extension, with the extension in its base name: for png it is
  // each_png.png, which typing each_png must find. The distinct base names keep the extensions
  // from competing with each other.
  for (const decode::formatInfo_t& f : decode::formats())
    for (const char* ext : f.extensions) files.push_back(std::string("each_") + ext + "." + ext);
  // One letter is content enough, as the dialog goes by names and does not read the pictures.
  for (const std::string& f : files) std::ofstream(dir / f) << "x";
  struct case_t {
    std::string typed, opens;
  };
  // The pairs fix the order of the search: "both" gives both.BMP over both.png because the default
  // extension is tried first, and "two" gives two.png over two.jpg because png comes earlier in
  // the list. "plain" exists as typed, and "two.jpg" keeps the extension it was given.
  std::vector<case_t> cases = {{"shapes", "shapes.bmp"}, {"LOUD", "LOUD.BMP"},
                               {"both", "both.BMP"},     {"two", "two.png"},
                               {"scan", "scan.TIF"},     {"plain", "plain"},
                               {"p0001", "p0001.jpg"},   {"two.jpg", "two.jpg"}};
  for (const decode::formatInfo_t& f : decode::formats())
    for (const char* ext : f.extensions)
      cases.push_back({std::string("each_") + ext, std::string("each_") + ext + "." + ext});
  const fs::path old = fs::current_path();
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.typed);
    // New data for each case, so that neither the file name nor the filter of the case before
    // carries over.
    TOpenSaveDialog::TData data = windowsOpenData(dir);
    const dialogRun_t run = runOpenDialog(data, [&](QFileDialog* d) { typeAndAccept(d, c.typed); });
    EXPECT_EQ(run.result, IDOK) << run.refusal;
    EXPECT_EQ(fs::path(data.FileName).filename(), c.opens);
  }
  // Nothing of that name: the refusal names the file with the default extension.
  TOpenSaveDialog::TData data = windowsOpenData(dir);
  const dialogRun_t run = runOpenDialog(data, [&](QFileDialog* d) { typeAndAccept(d, "none"); });
  EXPECT_EQ(run.result, IDCANCEL);
  // The name typed was "none", so the default extension must show in the message, after the
  // folder's resolved path.
  EXPECT_EQ(run.refusal, (fs::canonical(dir) / "none.BMP").string() +
                             "\nFile not found.\nCheck the file name and try again.");
  fs::current_path(old);
  fs::remove_all(dir);
}

// The dialog opens on the bitmap filter the first time and keeps the filter chosen last.
TEST(toolkitDialog, OpensOnBitmapsAndKeepsTheFilterChosenLast) {
  const fs::path dir = scratchDir("toolkit-filter");
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "p.jpg") << "x";
  const fs::path old = fs::current_path();
  TOpenSaveDialog::TData data = windowsOpenData(dir);
  std::vector<std::string> shownFirst;  // as the filter box shows it
  // Notes the filter the dialog came up with, so it has to be called before the answer selects
  // another.
  auto shown = [&](QFileDialog* d) {
    shownFirst.push_back(d->findChild<QComboBox*>("fileTypeCombo")->currentText().toStdString());
  };
  auto chooseAllPictures = [&](QFileDialog* d) {
    shown(d);
    // Index 1 in Qt's list is the second filter. The dialog data counts from 1, so the same choice
    // comes back as FilterIndex 2.
    d->selectNameFilter(d->nameFilters().value(1));
    typeAndAccept(d, "p");
  };
  EXPECT_EQ(runOpenDialog(data, chooseAllPictures).result, IDOK);
  EXPECT_EQ(data.FilterIndex, 2);
  auto cancel = [&](QFileDialog* d) {
    shown(d);
    d->reject();
  };
  // Same data as in the first run: the filter index stored there is what makes the dialog open on
  // the second filter this time.
  EXPECT_EQ(runOpenDialog(data, cancel).result, IDCANCEL);
  EXPECT_EQ(shownFirst, (std::vector<std::string>{"Bitmap Files (*.BMP,*.DIB)", "All Pictures"}));
  fs::current_path(old);
  fs::remove_all(dir);
}

// The dialog opens with its columns whole, and keeps nothing in the user's settings.
TEST(toolkitDialog, ShowsItsColumnsWholeAndWritesNoSettings) {
  const fs::path dir = scratchDir("toolkit-columns");
  fs::create_directories(dir);
  writeBmp(dir / "a rather long name of a picture, as people give them.bmp", 2, 2, [](int, int) {
    return rgb_t{9, 9, 9};
  });
  // Qt keeps the file dialog's state, such as its column widths, in this file under the user's
  // home.
  const fs::path settings = fs::path(qgetenv("HOME").toStdString()) / ".config/QtProject.conf";
  std::error_code ec;
  const auto before = fs::last_write_time(settings, ec);
  // The call sets an error when the file is not there. Its absence is remembered as well, since a
  // dialog that created the file would also have written settings.
  const bool existed = !ec;
  platform::gui::fileRequest_t request;
  request.title = "Open";
  request.nameFilters = "Bitmap Files (*.BMP,*.DIB) (*.bmp *.dib)";
  request.startDir = dir.string();
  {
    // The dialog lives in a block of its own because QFileDialog saves its state when it is
    // destroyed; the settings file may be looked at again only after that.
    const std::unique_ptr<QFileDialog> d = platform::gui::makeFileDialog(nullptr, request);
    d->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d.get()));
    auto* view = d->findChild<QTreeView*>("treeView");
    ASSERT_NE(view, nullptr);
    QAbstractItemModel* model = view->model();
    // The file system model lists a folder in the background, so the columns cannot be judged
    // until a first row has arrived, for which 5 seconds are allowed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount(view->rootIndex()) > 0; }, 5000));
    // The columns together must not be wider than the view, or the last would be reached only by
    // scrolling.
    EXPECT_LE(view->header()->length(), view->viewport()->width());
    // Size, type and date are wider than what they show of the file, with room for the
    // margins; names of 36 letters show whole.
    EXPECT_GE(view->header()->sectionSize(0),
              view->fontMetrics().horizontalAdvance(QString(36, 'n')));
    // Starts at 1 because column 0, the name, has its own measure above: a long file name may be
    // cut, the other columns may not.
    for (int c = 1; c < view->header()->count(); ++c) {
      const QString shown = model->index(0, c, view->rootIndex()).data().toString();
      EXPECT_GE(view->header()->sectionSize(c), view->fontMetrics().horizontalAdvance(shown) + 8)
          << c << ": " << shown.toStdString();
    }
    d->reject();
  }
  const auto after = fs::last_write_time(settings, ec);
  EXPECT_EQ(!ec, existed);
  if (existed && !ec) {
    EXPECT_EQ(after, before);
  }
  fs::remove_all(dir);
}

// The report's box: no icon, its text whole on one line, selectable, and Ctrl+C copies it.
TEST(toolkitBox, ReportIsOneSelectableLineThatCtrlCCopies) {
  const std::string report =
      "X_Balance = -0.0570853, Y_Balance = -0.0808053;   Rect_Balance = 0.658536   |   "
      "Average_Br-s = 0.474324 ";
  // Built but not run as a modal dialog, so the test can show it, inspect it and send keys from
  // plain code without a timer.
  const std::unique_ptr<QDialog> box =
      platform::gui::makeBox(nullptr, report, "Blackness Balance", MB_OK);
  box->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
  EXPECT_EQ(box->windowTitle(), "Blackness Balance");
  const QList<QLabel*> labels = box->findChildren<QLabel*>();
  // An icon would be a second label in the box, so exactly one label means text alone.
  ASSERT_EQ(labels.size(), 1) << "no icon";
  QLabel* text = labels[0];
  EXPECT_EQ(text->text().toStdString(), report);
  EXPECT_FALSE(text->wordWrap());
  EXPECT_GE(text->contentsRect().width(),
            text->fontMetrics().horizontalAdvance(QString::fromStdString(report)));
  EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
  // Emptied first, so that text left by something else cannot pass for the copy.
  QGuiApplication::clipboard()->clear();
  // The key goes to the box and not to the label: copying must work without the text being
  // selected or clicked first.
  QTest::keyClick(box.get(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), report);
  // Return is sent where a user's key would land, on the widget with the focus, or on the box
  // itself when none has it.
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : box.get(),
                  Qt::Key_Return);
  EXPECT_FALSE(box->isVisible());
}

// The refusal names the real reason: only a file nobody may write is read-only.
TEST(writeRefusal, SaysWhyTheFileCannotBeWritten) {
  struct case_t {
    const char* label;
    // The file's or folder's permission bits, its owner's user id, and the id of the user who
    // wants to write.
    unsigned mode, owner, uid;
    // The errno value handed to the function, 0 where there is none.
    int error;
    bool folder;
    const char* says;  // empty: no refusal
    // Words that would give a wrong reason and must not appear; empty where nothing is ruled out.
    const char* never;
  };
  // Mode 0444 counts as read-only even for user 0, whom permission bits do not stop. Mode 0644
  // owned by user 0 does have a write bit, but not for user 1000, so the reason must be the owner
  // and not "read-only". With EROFS the mount is to blame although bits and owner would both allow
  // writing.
  const case_t cases[] = {
      {"writable", 0644, 1000, 1000, 0, false, "", ""},
      {"read-only", 0444, 1000, 1000, 0, false, "read-only", ""},
      {"read-only even for root", 0444, 1000, 0, 0, false, "read-only", ""},
      {"another user's", 0644, 0, 1000, EACCES, false, "belongs to root", "read-only"},
      {"another user's folder", 0755, 0, 1000, EACCES, true, "folder belongs to root",
       "write-protected"},
      {"write-protected folder", 0555, 1000, 1000, EACCES, true, "write-protected", ""},
      {"read-only mount", 0644, 1000, 1000, EROFS, false, "mounted read-only", "belongs"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string why =
        platform::gui::notWritableReason(c.mode, c.owner, c.uid, c.error, c.folder);
    if (!*c.says) {
      EXPECT_EQ(why, "");
      continue;
    }
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    if (*c.never) {
      EXPECT_EQ(why.find(c.never), std::string::npos) << why;
    }
  }
}

// Cuts at the last slash and keeps the case of the name; a bare name comes back as it is, and a
// null pointer gives an empty string.
TEST(fileTitle, IsTheLastComponent) {
  EXPECT_EQ(GetFileTitle("/a/b/CAT.BMP"), "CAT.BMP");
  EXPECT_EQ(GetFileTitle("cat.bmp"), "cat.bmp");
  EXPECT_EQ(GetFileTitle(nullptr), "");
}

// ---------------------------------------------------------------------------------------------
// Scene model: an arena releases the arrays it has and nothing else.

namespace {
// The arrays made by new[] on this thread while a count is open, each until its delete[], and
// the deletes of arrays the count did not see made.
thread_local std::set<void*>* liveArrays = nullptr;
thread_local int strayArrayDeletes = 0;

// Opens a count on this thread for its lifetime.
struct arrayCount_t {
  arrayCount_t() {
    // The global operators below record into this object's set for as long as the pointer is set.
    // Counts do not nest: the destructor sets the pointer to null, not to an earlier count.
    liveArrays = &live;
    strayArrayDeletes = 0;
  }
  // The thread's pointer leads to this object's own set, and a copy's destructor would close the
  // count while the first object still needed it.
  arrayCount_t(const arrayCount_t&) = delete;
  arrayCount_t& operator=(const arrayCount_t&) = delete;
  ~arrayCount_t() { liveArrays = nullptr; }
  std::set<void*> live;
};
}  // namespace

// Replaces the array allocator for the whole program, but records only on a thread with an open
// count. The address noted is the one operator delete[] gets back, even where the compiler stores
// an element count ahead of the array.
void* operator new[](std::size_t n) {
  // malloc may return null for a size of 0, which would look like a lack of memory, so at least
  // one byte is asked for.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (std::set<void*>* counted = liveArrays) {
    liveArrays = nullptr;  // the set's own cells are not arrays, but hold off all the same
    counted->insert(p);
    liveArrays = counted;
  }
  return p;
}
void operator delete[](void* p) noexcept {
  // Deleting a null pointer is allowed and must not count as a stray delete, so the bookkeeping is
  // skipped for it.
  if (std::set<void*>* counted = p ? liveArrays : nullptr) {
    liveArrays = nullptr;
    // erase returns 0 for an address that is not in the set: an array made before the count was
    // opened, or one already deleted.
    if (counted->erase(p) == 0) ++strayArrayDeletes;
    liveArrays = counted;
  }
  std::free(p);
}
// The compiler may call this form when it knows the size; passing it on keeps such deletes in the
// same count.
void operator delete[](void* p, std::size_t) noexcept {
  operator delete[](p);
}
// Every form that pairs with those, so that no array is made by one allocator and freed by
// another (the sanitizer's own).
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  // Goes through the throwing form so that these arrays are counted too, and turns its exception
  // into the null pointer this form promises.
  try {
    return operator new[](n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  operator delete[](p);
}

TEST(arena, ReleasesOnlyTheArraysItHas) {
  struct case_t {
    const char* name;
    std::function<void(Arena&)> give;
  };
  const case_t cases[] = {
      {"none", [](Arena&) {}},
      {"textures",
       [](Arena& a) {
         a.TextureArray = new Texture[3];
         // Only this case sets a count beside its array; the last one gives arrays without any and
         // expects the same release.
         a.NumberOfTextures = 3;
       }},
      {"all four",
       [](Arena& a) {
         a.NodeArray = new Node[2];
         a.EdgeArray = new Edge[1];
         a.CurveArray = new Curve[4];
         a.TextureArray = new Texture[1];
       }},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened before the arena is made, so that arrays from its constructor would be counted as
    // well. The arena itself comes from plain new and is not in the set.
    arrayCount_t count;
    Arena* a = new Arena;
    c.give(*a);
    // Read before the delete empties the set, because the failure message reports how many arrays
    // there were.
    const std::size_t given = count.live.size();
    delete a;
    EXPECT_TRUE(count.live.empty()) << count.live.size() << " of " << given << " arrays left";
    EXPECT_EQ(strayArrayDeletes, 0);
  }
}

// A window made on its own, without a frame or a picture, has no arena, has fitting off and starts
// with a scroll range of 200 by 200.
TEST(arena, PictureWindowHoldsNone) {
  TArenaWindow w;
  EXPECT_EQ(w.WinArena, nullptr);
  EXPECT_EQ(w.OutArena, nullptr);
  EXPECT_EQ(w.Fit, 0);
  EXPECT_EQ(w.Scroller->XRange, 200);
  EXPECT_EQ(w.Scroller->YRange, 200);
  EXPECT_STREQ(w.GetClassName(), "Picture");
}
