// The session's requests to end the program (SIGTERM, SIGINT, SIGHUP). They end the program through the same path
// as a window close: a message is posted to the main window, and all work stays on the main thread.
#pragma once

#include "platform/window_system.h"

namespace platform {

// Holds the termination signals back in this thread and in every thread started after it; call first in main.
void HoldTerminationSignals();
// From now on a termination signal posts `message` to `window` (once per signal).
void PostOnTerminationSignal(HWND window, UINT message);
// How many termination requests have come so far (thread-safe). Work that may take long (a network
// exchange) notes the count when it starts and gives up as soon as it changes, so that the message posted
// for the request is handled at once.
unsigned TerminationRequestCount();

} // namespace platform
