#include "platform/gui/dialogs.h"

#include <sys/stat.h>
#include <unistd.h>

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
// Read-only as the old file systems had it: nobody may write it, or we may not.
bool readOnly(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return (st.st_mode & 0222) == 0 || ::access(p.c_str(), W_OK) != 0;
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
    if (exists && readOnly(p))
      return path +
             "\nThis file is read-only, and only a file that may be written can be "
             "chosen here.\nChoose another file or make this one writable.";
    if (readOnly(p.parent_path()))
      return path +
             "\nThis file's folder is write-protected, and only a file in a folder that "
             "may be written can be chosen here.\nChoose a file in another folder.";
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
