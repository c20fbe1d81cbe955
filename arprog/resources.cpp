// The program's menu and icon, stored under the application's name in capitals.
#include "arprog/resources.h"

#include "arprog/arprcls.h"

namespace {
#include "arprog/vantoril.xpm"

// Each popup_e runs to its endPopup_e, so Execute, outside both, sits on the bar itself; end_e
// closes the list.
constexpr TMenuItem menu[] = {
    {TMenuItem::popup_e, "&File"},
    {TMenuItem::item_e, "Open &Picture", CM_PICTOPEN},
    {TMenuItem::separator_e},
    {TMenuItem::item_e, "E&xit", CM_EXIT},
    {TMenuItem::endPopup_e},
    {TMenuItem::popup_e, "&View"},
    {TMenuItem::item_e, "&Fit to window", CM_FIT},
    {TMenuItem::endPopup_e},
    {TMenuItem::item_e, "&Execute", CM_EXECUTE},
    {TMenuItem::end_e},
};

// The pointer handed out carries no count, so the zero row has to stay last.
constexpr TResource table[] = {
    {RT_MENU, "VANTORIL", menu, nullptr},
    {RT_GROUP_ICON, "VANTORIL", nullptr, vantoril_xpm},
    {0, nullptr},
};
}  // namespace

// Set at compile time, so it is ready when arprog.cpp registers it during static initialisation,
// whichever file comes first.
const TResource* const ArenaResources = table;
