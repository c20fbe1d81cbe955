// Folders swapped and removed by the names given, on folders made here.
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vantoril-folders-XXXXXX").string();
    // mkdtemp writes the chosen name over the Xs in the buffer it is given, so Root can be set
    // only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    Root = tmpl;
  }
  void TearDown() override { fs::remove_all(Root); }
  // Each file holds its own relative name; the folders above it are made as needed.
  void put(const std::string& rel) {
    fs::create_directories((Root / rel).parent_path());
    std::ofstream(Root / rel) << rel;
  }
  // Every entry under `rel`, relative to it.
  std::set<std::string> tree(const std::string& rel) const {
    // Folders are entries as well as files, so put("old/b/c") makes tree("old") give both "b" and
    // "b/c".
    std::set<std::string> t;
    for (const auto& e : fs::recursive_directory_iterator(Root / rel))
      t.insert(fs::relative(e.path(), Root / rel).string());
    return t;
  }
  fs::path Root;
};

// Runs them one after the other.
int inTurn(std::size_t n, const std::function<int(std::size_t)>& each, std::size_t& failed) {
  for (std::size_t k = 0; k < n; ++k)
    if (const int err = each(k)) {
      // Set only on a failure; the items after k are then never run.
      failed = k;
      return err;
    }
  return 0;
}

TEST_F(Folders, SwappedWhole) {
  put("new/a");
  put("old/b/c");
  const platform::folderSwap_t s = platform::swapFolders(
      (Root / "new").string(), (Root / "old").string(), (Root / ".old-XXXXXX").string());
  ASSERT_EQ(s.err, 0);
  EXPECT_EQ(tree("old"), std::set<std::string>{"a"});
  // tree() takes names under Root, so the path in s.old is made relative first. The former
  // contents must be found there complete, not merged with the new ones.
  EXPECT_EQ(tree(fs::relative(s.old, Root)), (std::set<std::string>{"b", "b/c"}));
}

TEST_F(Folders, RemovesWhatIsNamedAndStopsAtWhatIsNot) {
  struct case_t {
    const char* name;
    std::vector<std::string> unnamed;  // files made besides those named
    std::string stopsAt;               // under the test's folder; empty: all removed
    std::set<std::string> left;
  };
  // In the second case the stranger keeps d from being removed, so r/list must remain. In the
  // third everything named can go, the list too, and only r itself is held back by the stranger.
  const std::vector<case_t> cases = {
      {"all named", {}, "", {}},
      // The list goes last: a removal stopped midway still says what is left.
      {"a stranger in a folder", {"d/stranger"}, "r/d", {"d", "d/stranger", "list"}},
      {"a stranger at the top", {"stranger"}, "r", {"stranger"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one Root, so what the case before left, such as a stranger, has to go first.
    fs::remove_all(Root / "r");
    fs::remove(Root / "other");
    for (const char* f : {"r/list", "r/a", "r/d/b", "r/d/e/c", "r/shared"}) put(f);
    // A second name for the same file, outside r. Removing r/shared must not take it away, which
    // is checked at the end of every case.
    fs::create_hard_link(Root / "r/shared", Root / "other");
    for (const std::string& f : c.unnamed) put("r/" + f);
    // Folders come before their contents here, though a folder can be removed only once it is
    // empty, so removeFolder cannot simply work through the entries in this order. The list is not
    // an entry; its name is passed separately.
    const std::vector<platform::folderEntry_t> entries = {
        {"a"}, {"d", true}, {"d/b"}, {"d/e", true}, {"d/e/c"}, {"shared", false, true}};
    std::string where;
    const int err = platform::removeFolder((Root / "r").string(), entries, "list", inTurn, where);
    if (c.stopsAt.empty()) {
      EXPECT_EQ(err, 0);
      EXPECT_FALSE(fs::exists(Root / "r"));
    } else {
      // This is the error for removing a folder that still has something in it, and `where` must
      // name that folder, not the stranger inside.
      EXPECT_EQ(err, ENOTEMPTY);
      EXPECT_EQ(where, (Root / c.stopsAt).string());
      EXPECT_EQ(tree("r"), c.left);
    }
    EXPECT_TRUE(fs::exists(Root / "other"));
  }
}

}  // namespace
