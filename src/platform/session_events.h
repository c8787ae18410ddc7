// What the user's session and the machine do to a running program, told to its window as messages of the
// caller's choice: the session ends, the machine has resumed from sleep, the network is back.
//
// - Session end: on Linux the session bus closing (the session is over although the process was kept); on
//   Windows WM_ENDSESSION, whose message is *sent* (the program's window procedure runs it before the call
//   returns, as the session waits for nothing after it), WM_QUERYENDSESSION being allowed.
// - Resume: logind's PrepareForSleep(false) on the system bus; WM_POWERBROADCAST with
//   PBT_APMRESUMEAUTOMATIC on Windows.
// - Network back: a default route appears (rtnetlink); on Windows an address change (NotifyAddrChange)
//   after which a default route exists.
// The other messages are posted. A source that is not there (no session bus, no system bus) tells nothing.
#pragma once

#include "platform/window_system.h"

namespace platform {

struct SessionEventMessages {
    UINT sessionEnded = 0; // 0: not told
    UINT resumed = 0;
    UINT networkBack = 0;
};

// Starts telling `window` (the main window, a top-level window on Windows) the events; a second call
// replaces the first. Never throws.
void WatchSessionEvents(HWND window, const SessionEventMessages& messages);
// Stops telling them; waits for the watcher to end. Nothing when none runs.
void StopWatchingSessionEvents();

} // namespace platform
