// Whether the desktop's notification server says it is in do-not-disturb mode.
#pragma once

namespace platform {

// The `Inhibited` property of org.freedesktop.Notifications on the session bus, where the server has it.
// False when there is no bus, no server running (one is never started for the question), no such
// property, or no answer within a second. Blocks for that round trip: call it off the callers' threads.
bool NotificationServerInhibited();

} // namespace platform
