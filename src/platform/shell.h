// The desktop shell: starting programs and opening links.
#pragma once

#include <string>

#include "platform/window_system.h"

namespace platform {

// "open" `file` with `parameters` as its one argument (no argument when empty), never through a shell.
// A `file` with a URL scheme ("scheme:...") is a link: it is handed to the desktop's opener (xdg-open)
// as its one argument. Detached: returns once the process is started; false when it could not be.
bool ShellExecute(HWND owner, const std::u16string& verb, const std::u16string& file,
                  const std::u16string& parameters);

} // namespace platform
