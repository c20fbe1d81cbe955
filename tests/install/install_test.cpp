// cmake --install into a folder of the test's own: the programs, README, the man page, the
// desktop entry and the icons of every size, each scaled from the window's own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Inside single quotes the shell expands nothing, so a path with spaces or a dollar sign stays one
// word. A quote within the text has to close the string, add an escaped quote and open it again:
// it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command; its exit status and what it printed.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  // With stderr sent into the same pipe, a failing command's message ends up in the text that the
  // tests print.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose waits for the shell and gives a wait status, not an exit code: an exit with 3 has to be
  // unpacked to 3, and an end by a signal becomes -1, which no exit status can equal.
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A file that cannot be opened reads as an empty string, so the searches made in it afterwards
// fail.
std::string text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The install runs once for the whole suite and its result is kept in static members. The tests
// share that one tree, so they must only read it.
class installTree : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs going on at the same time out of each other's folder; what an
    // earlier process with the same id left there is removed before the install.
    Prefix = fs::temp_directory_path() / ("vantoril-install-" + std::to_string(::getpid()));
    fs::remove_all(Prefix);
    const auto [status, out] = run(quoted(VANTORIL_CMAKE) + " --install " +
                                   quoted(VANTORIL_BUILD_DIR) + " --prefix " + quoted(Prefix));
    Installed = status == 0;
    Log = out;
  }
  static void TearDownTestSuite() { fs::remove_all(Prefix); }
  // A fatal failure here keeps the test's body from running, so a failed install shows its own
  // output in place of a string of missing files.
  void SetUp() override { ASSERT_TRUE(Installed) << Log; }

  static inline fs::path Prefix;
  static inline bool Installed = false;
  static inline std::string Log;
};

TEST_F(installTree, ProgramsAndReadmeWhereHelpSaysItIs) {
  // The decoding helper where the programs look for it from bin/.
  for (const char* p : {"bin/vantoril", "bin/vantoril-balance", "libexec/vantoril/vantoril-decode"})
    EXPECT_EQ(::access((Prefix / p).c_str(), X_OK), 0) << p;
  const fs::path readme = Prefix / "share/doc/vantoril/README.md";
  EXPECT_EQ(text(readme), text(fs::path(VANTORIL_SOURCE_DIR) / "README.md"));
  const auto [status, help] = run(quoted((Prefix / "bin/vantoril-balance").string()) + " --help");
  EXPECT_EQ(status, 0);
  // The path is looked for with symbolic links resolved, so this holds for a temporary folder
  // reached through a link only if the help prints the resolved path too.
  EXPECT_NE(help.find(fs::canonical(readme).string()), std::string::npos) << help;
}

TEST_F(installTree, ManPageIsWrittenFromTheHelp) {
  const fs::path man = Prefix / "share/man/man1/vantoril-balance.1";
  // A build configured without the page must not install one either, which is checked before the
  // test is skipped.
  if (!VANTORIL_MAN_PAGE) {
    EXPECT_FALSE(fs::exists(man));
    GTEST_SKIP() << "help2man was not found when the build was configured";
  }
  const std::string page = text(man);
  EXPECT_NE(page.find("\n.TH VANTORIL-BALANCE \"1\""), std::string::npos) << page.substr(0, 200);
  // The page's source holds each option hyphen as a backslash and a hyphen, so --csv is searched
  // for as \-\-csv.
  for (const char* option : {"\\-\\-csv", "\\-\\-json", "\\-\\-report", "\\-\\-files\\-from"})
    EXPECT_NE(page.find(option), std::string::npos) << option;
}

TEST_F(installTree, DesktopEntryIsValidAndNamesTheIcon) {
  const fs::path entry = Prefix / "share/applications/vantoril.desktop";
  const std::string e = text(entry);
  // The newlines on both sides make this match the whole line; Exec below has none at its end, so
  // arguments may follow the program.
  EXPECT_NE(e.find("\nIcon=vantoril\n"), std::string::npos);
  EXPECT_NE(e.find("\nExec=vantoril"), std::string::npos);
  const auto [found, where] = run("command -v desktop-file-validate");
  if (found != 0) GTEST_SKIP() << "desktop-file-validate is not installed (desktop-file-utils)";
  const auto [status, out] = run("desktop-file-validate " + quoted(entry.string()));
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
}

// Each size's icon is the window's 32 x 32 icon with every pixel copied into a square of a
// whole factor; 48 is the icon itself, centred on a transparent square.
TEST_F(installTree, IconsOfEverySizeAreTheWindowsIconScaledWhole) {
  const QImage base =
      QImage(QString::fromStdString(std::string(VANTORIL_SOURCE_DIR) + "/arprog/vantoril.xpm"))
          .convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(base.size(), QSize(32, 32));
  for (int size : {32, 48, 64, 128, 256}) {
    SCOPED_TRACE(size);
    const std::string side = std::to_string(size);
    const fs::path p = Prefix / ("share/icons/hicolor/" + side + "x" + side + "/apps/vantoril.png");
    const QImage icon =
        QImage(QString::fromStdString(p.string())).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(icon.size(), QSize(size, size)) << p;
    // Integer division gives the factor, and half of what is left over is the margin: 48 gives f =
    // 1 and at = 8, 128 gives f = 4 and at = 0.
    const int f = size / 32, at = (size - 32 * f) / 2;
    int wrong = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const bool inside = x >= at && y >= at && x < at + 32 * f && y < at + 32 * f;
        // Dividing maps each f x f block back to one source pixel: at size 64, x = 10 and x = 11
        // both read column 5.
        const QRgb want = inside ? base.pixel((x - at) / f, (y - at) / f) : qRgba(0, 0, 0, 0);
        const QRgb got = icon.pixel(x, y);
        // Where the source is fully transparent only the alpha is compared, as the colour under it
        // cannot be seen. Mismatches are counted, so a bad icon gives one failure and not
        // thousands.
        wrong += qAlpha(want) == 0 ? qAlpha(got) != 0 : got != want;
      }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
