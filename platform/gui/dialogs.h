// The file open and save dialogs with the records they keep from one use to the next.
#pragma once

#include <cstdint>
#include <string>

class TWindow;

inline constexpr std::uint32_t OFN_OVERWRITEPROMPT = 0x00000002;
inline constexpr std::uint32_t OFN_HIDEREADONLY = 0x00000004;
inline constexpr std::uint32_t OFN_NOCHANGEDIR = 0x00000008;
inline constexpr std::uint32_t OFN_PATHMUSTEXIST = 0x00000800;
inline constexpr std::uint32_t OFN_FILEMUSTEXIST = 0x00001000;
inline constexpr std::uint32_t OFN_NOREADONLYRETURN = 0x00008000;

class TOpenSaveDialog {
 public:
  class TData {
   public:
    // filter: pairs "text|patterns" separated by '|', patterns separated by ';'.
    // maxPath 0: no limit of our own (names are never cut short).
    TData(std::uint32_t flags = 0, const char* filter = nullptr, char* customFilter = nullptr,
          const char* initialDir = nullptr, const char* defExt = nullptr, int maxPath = 0);

    std::uint32_t Flags;
    std::string Filter;
    std::string InitialDir;
    std::string DefExt;
    int MaxPath;
    int FilterIndex = 1;   // the filter shown, from 1; the one last chosen after a choice
    std::string FileName;  // full path of the file chosen last
  };

  TOpenSaveDialog(const TOpenSaveDialog&) = delete;
  TOpenSaveDialog& operator=(const TOpenSaveDialog&) = delete;
  virtual ~TOpenSaveDialog() = default;

  // Runs the dialog modally. IDOK: Data.FileName holds the chosen file and, unless
  // OFN_NOCHANGEDIR, its directory is now the current one. IDCANCEL: nothing changed.
  int Execute();
  // Takes `name` as if it had been typed in the dialog and confirmed: the default extension is
  // added, a name the dialog would refuse is refused with the same box (IDCANCEL), and a
  // name accepted is kept in Data.FileName with its folder made current (IDOK).
  int Choose(const std::string& name);

  TData& Data;

 protected:
  TOpenSaveDialog(TWindow* parent, TData& data, bool save);

 private:
  // A name typed without an extension: NAME.DefExt if it exists, else (open dialog) the first
  // existing NAME.EXT over the extensions the filters list, in their order, else NAME.DefExt.
  std::string WithExtension(const std::string& name) const;
  // Empty when the name may be returned, otherwise the words that say why not.
  std::string Refusal(const std::string& path) const;

  TWindow* Parent;
  bool Save;
};

class TFileOpenDialog : public TOpenSaveDialog {
 public:
  TFileOpenDialog(TWindow* parent, TData& data) : TOpenSaveDialog(parent, data, false) {}
};

class TFileSaveDialog : public TOpenSaveDialog {
 public:
  TFileSaveDialog(TWindow* parent, TData& data) : TOpenSaveDialog(parent, data, true) {}
};

// Last component of a path: the file's name without its directory.
std::string GetFileTitle(const char* path);

namespace platform::gui {
// A file filter in the toolkit's form: "text (patterns)" for each pair, ";;" between them.
std::string nameFilters(const std::string& filter);
// Why a file (or, with folder, a folder to create it in) of this mode and owner cannot be
// written by user uid, for whom access(W_OK) failed with error (0: it did not fail); empty
// when it can. A file nobody may write is read-only; one that only others may write is not.
std::string notWritableReason(unsigned mode, unsigned owner, unsigned uid, int error, bool folder);
}  // namespace platform::gui
