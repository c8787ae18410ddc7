// The end of the process: the shutdown after the message loop or at the session's end, and the teardown
// that follows the entry point.
#pragma once

// After the message loop: saves the sound setting (when the key is open), removes the tray icon, closes
// the push channel, ends the player client, releases the push client, uninitialises the player and closes
// the key. Runs once a window: a second call (after EndSessionNow) does nothing.
void ShutDown();
// The session ends: runs the shutdown at once (the session may not wait for the message loop's end), then
// destroys the window, which ends the loop; the shutdown after the loop then finds nothing left to do.
void EndSessionNow();
// Ends the notifier's client of the player (StartSession made it); nothing when there is none.
void DestroyPlayerClient();

// The teardown that follows the entry point: lists, tables, the player interface, the balloon object.
void TearDownProcessState();
