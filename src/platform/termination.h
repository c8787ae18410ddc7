// The session's requests to end the program (SIGTERM, SIGINT, SIGHUP). They end the program through the same path
// as a window close: a message is posted to the main window, and all work stays on the main thread.
#pragma once

#include "platform/window_system.h"

namespace platform {

// Holds the termination signals back in this thread and in every thread started after it; call first in main.
void HoldTerminationSignals();
// From now on a termination signal posts `message` to `window` (once per signal).
void PostOnTerminationSignal(HWND window, UINT message);

} // namespace platform
