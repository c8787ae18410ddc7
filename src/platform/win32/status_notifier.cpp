// On Windows the shell presents the notification-area icon itself (Shell_NotifyIconW): there is no
// presenter to start, and the icon is there without one.
#include "platform/status_notifier.h"

namespace platform {

bool StartStatusNotifier(HWND, const std::u16string&) { return false; }

void StopStatusNotifier() {}

} // namespace platform
