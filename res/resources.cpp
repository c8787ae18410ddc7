// The program's resources by id, and its version.
#include "platform/shell.h"

#include "qn_settings.h"

namespace res {
// A const object at namespace scope has internal linkage by default, so extern is needed here and
// on the definition for the two to name one object.
extern const platform::IconResource kIcon107;
extern const platform::MenuResource kMenu129;
} // namespace res

namespace platform {

const IconResource* FindIconResource(int id) {
    static const IconResource* const kIcons[] = {&res::kIcon107};
    for (const IconResource* icon : kIcons)
        if (icon->id == id) return icon;
    return nullptr;
}

// Gives the address of the static table object, or null for an id outside the table: 129 finds
// kMenu129, 107 finds nothing here.
const MenuResource* FindMenuResource(int id) {
    static const MenuResource* const kMenus[] = {&res::kMenu129};
    for (const MenuResource* menu : kMenus)
        if (menu->id == id) return menu;
    return nullptr;
}

const char* ProgramVersion() { return QN_VERSION_TEXT; }

const char* ProgramIconName() { return QN_ICON_THEME_NAME; }

const char* ProgramDesktopEntry() { return QN_DESKTOP_ENTRY_ID; }

} // namespace platform
