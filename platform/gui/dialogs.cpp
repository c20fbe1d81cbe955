/*
 * Builds a modal file request from the caller's TData and repeats it until the user cancels or
 * picks a name that passes every check. A picked name first goes through WithExtension, then is
 * made absolute, then is judged by Refusal; Choose sends one given name down the same path without
 * asking again. TData is held by reference and written only once a name is accepted, so a
 * cancelled or refused choice leaves it as it was. The free functions turn filter strings into the
 * toolkit's form and word the reasons why a place cannot be written.
 */
#include "platform/gui/dialogs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/gui/modal.h"
#include "platform/gui/window.h"

namespace fs = std::filesystem;

// Null strings become empty ones, which later code reads as "not given". The custom filter
// argument is accepted but ignored.
TOpenSaveDialog::TData::TData(std::uint32_t flags, const char* filter, char*,
                              const char* initialDir, const char* defExt, int maxPath)
    : Flags(flags),
      Filter(filter ? filter : ""),
      InitialDir(initialDir ? initialDir : ""),
      DefExt(defExt ? defExt : ""),
      MaxPath(maxPath) {}

// Only a reference to data is kept, so the record must outlive the dialog.
TOpenSaveDialog::TOpenSaveDialog(TWindow* parent, TData& data, bool save)
    : Data(data), Parent(parent), Save(save) {}

std::string GetFileTitle(const char* path) {
  return path ? fs::path(path).filename().string() : std::string();
}

namespace {
std::string userName(unsigned uid) {
  // getpwuid returns storage that later calls may overwrite, so the name is copied out at once. A
  // uid without an entry, say 1234, becomes "#1234".
  if (const passwd* pw = ::getpwuid(uid); pw && pw->pw_name) return pw->pw_name;
  return "#" + std::to_string(uid);
}

}  // namespace

std::string platform::gui::notWritableReason(unsigned mode, unsigned owner, unsigned uid, int error,
                                             bool folder) {
  const std::string what = folder ? "This file's folder" : "This file";
  const std::string choose = folder ? "Choose a file in another folder." : "Choose another file.";
  // Tested before error because access succeeds for a privileged user even on a 0444 file: 0444 &
  // 0222 is 0, so such a file is refused although error is 0. Mode 0644 leaves 0200 and goes on to
  // the next tests.
  if ((mode & 0222) == 0)
    return folder ? what +
                        " is write-protected, and only a file in a folder that may be written "
                        "can be chosen here.\n" +
                        choose
                  : what +
                        " is read-only, and only a file that may be written can be chosen "
                        "here.\nChoose another file or make this one writable.";
  if (error == 0) return {};
  // Comes before the owner test, since on a read-only mount ownership is not what stops the write.
  if (error == EROFS)
    return what + " is on a file system that is mounted read-only, and only a file that may be " +
           "written can be chosen here.\n" + choose;
  if (owner != uid)
    return what + " belongs to " + userName(owner) + ", who has not given you leave to write " +
           (folder ? "in it" : "it") + "; only a file that you may write can be chosen here.\n" +
           choose;
  // Reached when the user owns the file and still may not write it, as with mode 0464: the group's
  // write bit passes the first test, but the owner has none.
  return what + " may not be written by you (" + std::strerror(error) +
         "); only a file that you may write can be chosen here.\n" + choose;
}

// Takes one "text|patterns" pair per turn: "Text|*.txt;*.md|All|*" becomes "Text (*.txt *.md);;All
// (*)". A last text with no '|' after it has no patterns and is dropped.
std::string platform::gui::nameFilters(const std::string& filter) {
  std::string out;
  std::size_t at = 0;
  while (at < filter.size()) {
    const std::size_t bar = filter.find('|', at);
    if (bar == std::string::npos) break;
    std::size_t end = filter.find('|', bar + 1);
    if (end == std::string::npos) end = filter.size();
    std::string patterns = filter.substr(bar + 1, end - bar - 1);
    for (char& c : patterns)
      if (c == ';') c = ' ';
    if (!out.empty()) out += ";;";
    out += filter.substr(at, bar - at) + " (" + patterns + ")";
    at = end + 1;
  }
  return out;
}

namespace {
// Why this user may not write the file or folder at p; empty when it may.
std::string writeRefusal(const fs::path& p, bool folder) {
  struct stat st {};
  // If stat fails there is nothing to judge, so no refusal is given; Refusal tests for missing
  // files and folders separately.
  if (::stat(p.c_str(), &st) != 0) return {};
  const int error = ::access(p.c_str(), W_OK) == 0 ? 0 : errno;
  return platform::gui::notWritableReason(st.st_mode, st.st_uid, ::geteuid(), error, folder);
}

std::string lowered(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 may have, hence the
  // cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every "*.ext" pattern of a filter, in order of first appearance, without the "*.".
std::vector<std::string> filterExtensions(const std::string& filter) {
  std::vector<std::string> exts;
  std::size_t at = 0;
  bool patterns = false;  // the filter alternates text and patterns
  // With <= a filter ending in '|' yields one more, empty field; at then passes size() and the
  // loop ends.
  while (at <= filter.size()) {
    std::size_t end = filter.find('|', at);
    if (end == std::string::npos) end = filter.size();
    if (patterns)
      for (std::size_t p = at; p < end;) {
        std::size_t q = filter.find(';', p);
        // A ';' beyond end belongs to a later field, so the pattern stops at the field's end.
        if (q == std::string::npos || q > end) q = end;
        const std::string pat = filter.substr(p, q - p);
        // Keeps only patterns that name one literal extension: "*.BMP" gives "bmp", while "*.*",
        // "*.jp?" and "*." are skipped.
        if (pat.size() > 2 && pat.compare(0, 2, "*.") == 0 &&
            pat.find_first_of("*?[", 2) == std::string::npos) {
          const std::string ext = lowered(pat.substr(2));
          if (std::find(exts.begin(), exts.end(), ext) == exts.end()) exts.push_back(ext);
        }
        p = q + 1;
      }
    patterns = !patterns;
    at = end + 1;
  }
  return exts;
}
}  // namespace

std::string TOpenSaveDialog::WithExtension(const std::string& name) const {
  // has_extension takes a leading dot as part of the name, so ".profile" counts as having no
  // extension and "a.txt" as having one.
  if (Data.DefExt.empty() || name.empty() || name.back() == '/' || fs::path(name).has_extension())
    return name;
  const std::string exact = name + "." + Data.DefExt;
  // The file list matches extensions whatever their case, so a typed name does as well: the
  // default extension first, then those the filters list, in their order.
  std::vector<std::string> exts{lowered(Data.DefExt)};
  // Without this flag only the default extension is looked for, so a new name is not diverted to
  // an existing file of another type.
  if (Data.Flags & OFN_FILEMUSTEXIST)
    for (const std::string& e : filterExtensions(Data.Filter))
      if (e != exts.front()) exts.push_back(e);
  const fs::path typed(name);
  const std::string stem = typed.filename().string();
  std::error_code ec;
  std::vector<std::string> found;  // names in the folder of this stem, with an extension
  // Errors go to ec instead of being thrown; a folder that cannot be read just ends the search
  // with the names found so far.
  for (fs::directory_iterator
           it(typed.parent_path().empty() ? fs::path(".") : typed.parent_path(), ec),
       end;
       !ec && it != end; it.increment(ec)) {
    const std::string f = it->path().filename().string();
    std::error_code kind;
    // For the stem "photo" this accepts "photo.bmp" but neither "photo." nor "photos.bmp". The
    // length test also keeps f[stem.size()] in range.
    if (f.size() > stem.size() + 1 && f.compare(0, stem.size(), stem) == 0 &&
        f[stem.size()] == '.' && !it->is_directory(kind))
      found.push_back(f);
  }
  // Directory order is unspecified; sorting makes the pick repeatable when names differ only in
  // case, such as "a.BMP" and "a.Bmp".
  std::sort(found.begin(), found.end());
  const std::string exactTitle = fs::path(exact).filename().string();
  if (std::find(found.begin(), found.end(), exactTitle) != found.end()) return exact;
  // Extensions form the outer loop so that their order decides before the order of the names does.
  for (const std::string& ext : exts)
    for (const std::string& f : found)
      if (lowered(f.substr(stem.size() + 1)) == ext) return (typed.parent_path() / f).string();
  // A file of that very name, without an extension, is what was typed.
  if ((Data.Flags & OFN_FILEMUSTEXIST) && fs::is_regular_file(typed, ec)) return name;
  // Nothing matched, so the default name is returned even if no such file exists; Refusal then
  // decides whether that is acceptable.
  return exact;
}

// The first failing test supplies the message. Callers pass an absolute path, so that
// parent_path() names the folder even for a name typed bare.
std::string TOpenSaveDialog::Refusal(const std::string& path) const {
  std::error_code ec;
  const fs::path p(path);
  const bool exists = fs::exists(p, ec);
  if (exists && fs::is_directory(p, ec)) return path + "\nThis is a folder, not a file.";
  if ((Data.Flags & OFN_FILEMUSTEXIST) && !exists)
    return path + "\nFile not found.\nCheck the file name and try again.";
  if ((Data.Flags & OFN_PATHMUSTEXIST) && !fs::is_directory(p.parent_path(), ec))
    return path + "\nThe folder does not exist.";
  if (Data.Flags & OFN_NOREADONLYRETURN) {
    if (exists)
      if (const std::string why = writeRefusal(p, false); !why.empty()) return path + "\n" + why;
    // The folder is tested even when the file exists and is writable, so a writable file in a
    // write-protected folder is refused too.
    if (const std::string why = writeRefusal(p.parent_path(), true); !why.empty())
      return path + "\n" + why;
  }
  return {};
}

int TOpenSaveDialog::Execute() {
  platform::gui::fileRequest_t request;
  request.save = Save;
  request.title = Save ? "Save As" : "Open";
  request.nameFilters = platform::gui::nameFilters(Data.Filter);
  request.startFile = Data.FileName;
  request.filterIndex = Data.FilterIndex;
  std::error_code ec;
  request.startDir = Data.InitialDir.empty() ? fs::current_path(ec).string() : Data.InitialDir;
  for (;;) {
    // The same request serves every round, so what is changed in it after a refusal carries over
    // to the next one.
    const std::optional<std::string> chosen = platform::gui::modal().fileName(Parent, request);
    if (!chosen || chosen->empty()) return IDCANCEL;
    const std::string path = fs::absolute(WithExtension(*chosen), ec).string();
    if (const std::string why = Refusal(path); !why.empty()) {
      // As the old dialog did: say why and let the user choose again.
      platform::gui::modal().messageBox(Parent, why, request.title, MB_OK | MB_ICONEXCLAMATION);
      // The next round starts from the refused path, letting the user correct it instead of typing
      // it again.
      request.startFile = path;
      continue;
    }
    Data.FileName = path;
    Data.FilterIndex = request.filterIndex;
    // A failed change of folder goes to ec and does not undo the choice: IDOK is still returned.
    if (!(Data.Flags & OFN_NOCHANGEDIR)) fs::current_path(fs::path(path).parent_path(), ec);
    return IDOK;
  }
}

int TOpenSaveDialog::Choose(const std::string& name) {
  std::error_code ec;
  // A folder keeps its bare name so that Refusal can say it is one; with the default extension
  // "bmp", "images" would otherwise turn into "images.bmp".
  const bool folder = fs::is_directory(name, ec);
  const std::string path = fs::absolute(folder ? name : WithExtension(name), ec).string();
  if (const std::string why = Refusal(path); !why.empty()) {
    platform::gui::modal().messageBox(Parent, why, Save ? "Save As" : "Open",
                                      MB_OK | MB_ICONEXCLAMATION);
    // There is no second try here: after the box the caller gets IDCANCEL, with Data and the
    // current folder untouched.
    return IDCANCEL;
  }
  Data.FileName = path;
  if (!(Data.Flags & OFN_NOCHANGEDIR)) fs::current_path(fs::path(path).parent_path(), ec);
  return IDOK;
}
