#include "platform/gui/dialogs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/gui/modal.h"
#include "platform/gui/window.h"

namespace fs = std::filesystem;

TOpenSaveDialog::TData::TData(std::uint32_t flags, const char* filter, char*,
                              const char* initialDir, const char* defExt, int maxPath)
    : Flags(flags),
      Filter(filter ? filter : ""),
      InitialDir(initialDir ? initialDir : ""),
      DefExt(defExt ? defExt : ""),
      MaxPath(maxPath) {}

TOpenSaveDialog::TOpenSaveDialog(TWindow* parent, TData& data, bool save)
    : Data(data), Parent(parent), Save(save) {}

std::string GetFileTitle(const char* path) {
  return path ? fs::path(path).filename().string() : std::string();
}

namespace {
std::string userName(unsigned uid) {
  if (const passwd* pw = ::getpwuid(uid); pw && pw->pw_name) return pw->pw_name;
  return "#" + std::to_string(uid);
}

}  // namespace

std::string platform::gui::notWritableReason(unsigned mode, unsigned owner, unsigned uid, int error,
                                             bool folder) {
  const std::string what = folder ? "This file's folder" : "This file";
  const std::string choose = folder ? "Choose a file in another folder." : "Choose another file.";
  if ((mode & 0222) == 0)
    return folder ? what +
                        " is write-protected, and only a file in a folder that may be written "
                        "can be chosen here.\n" +
                        choose
                  : what +
                        " is read-only, and only a file that may be written can be chosen "
                        "here.\nChoose another file or make this one writable.";
  if (error == 0) return {};
  if (error == EROFS)
    return what + " is on a file system that is mounted read-only, and only a file that may be " +
           "written can be chosen here.\n" + choose;
  if (owner != uid)
    return what + " belongs to " + userName(owner) + ", who has not given you leave to write " +
           (folder ? "in it" : "it") + "; only a file that you may write can be chosen here.\n" +
           choose;
  return what + " may not be written by you (" + std::strerror(error) +
         "); only a file that you may write can be chosen here.\n" + choose;
}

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
  if (::stat(p.c_str(), &st) != 0) return {};
  const int error = ::access(p.c_str(), W_OK) == 0 ? 0 : errno;
  return platform::gui::notWritableReason(st.st_mode, st.st_uid, ::geteuid(), error, folder);
}

// A name typed without an extension gets the default one; on a file system that tells
// case apart, an existing file with the extension in lower case is taken as well.
std::string withDefaultExtension(const std::string& name, const std::string& defExt) {
  if (defExt.empty() || fs::path(name).has_extension() || name.empty() || name.back() == '/')
    return name;
  const std::string exact = name + "." + defExt;
  std::string lower = exact;
  for (std::size_t i = name.size() + 1; i < lower.size(); ++i)
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
  std::error_code ec;
  return !fs::exists(exact, ec) && fs::exists(lower, ec) ? lower : exact;
}
}  // namespace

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
  std::error_code ec;
  request.startDir = Data.InitialDir.empty() ? fs::current_path(ec).string() : Data.InitialDir;
  for (;;) {
    const std::optional<std::string> chosen = platform::gui::modal().fileName(Parent, request);
    if (!chosen || chosen->empty()) return IDCANCEL;
    const std::string path = fs::absolute(withDefaultExtension(*chosen, Data.DefExt), ec).string();
    if (const std::string why = Refusal(path); !why.empty()) {
      // As the old dialog did: say why and let the user choose again.
      platform::gui::modal().messageBox(Parent, why, request.title, MB_OK | MB_ICONEXCLAMATION);
      request.startFile = path;
      continue;
    }
    Data.FileName = path;
    if (!(Data.Flags & OFN_NOCHANGEDIR)) fs::current_path(fs::path(path).parent_path(), ec);
    return IDOK;
  }
}

int TOpenSaveDialog::Choose(const std::string& name) {
  std::error_code ec;
  const bool folder = fs::is_directory(name, ec);
  const std::string path =
      fs::absolute(folder ? name : withDefaultExtension(name, Data.DefExt), ec).string();
  if (const std::string why = Refusal(path); !why.empty()) {
    platform::gui::modal().messageBox(Parent, why, Save ? "Save As" : "Open",
                                      MB_OK | MB_ICONEXCLAMATION);
    return IDCANCEL;
  }
  Data.FileName = path;
  if (!(Data.Flags & OFN_NOCHANGEDIR)) fs::current_path(fs::path(path).parent_path(), ec);
  return IDOK;
}
