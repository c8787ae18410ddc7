// Playing a sound file, as PlaySoundW with SND_ASYNC | SND_NOWAIT does: the call never waits for the sound.
#pragma once

#include <string>

namespace platform {

// Hands the sound file `path` (UTF-8) on to be played and returns at once: true when it is a readable
// file, false (nothing played) when `path` is empty or not one. On Linux the file and every folder above
// it must be guarded as StartGuardedProgram (platform/shell.h) judges a program, and what plays is read
// through the descriptor it was judged on. A new sound ends the one still playing,
// so at most one plays at a time. Thread-safe. How it is played is PlaySoundNow's.
bool PlaySound(const std::string& path);

enum class SoundOutcome {
    kNotPlayed,        // not a readable file, or nothing could play it
    kPlayedByLibrary,  // the system's sound library plays it
    kPlayedByProgram,  // a sound player program plays it, as the library could not
    kSilenced,         // the notification server is in do-not-disturb mode
};

// Plays `path` on the caller's thread and says how; may wait for a short exchange with the desktop (the
// do-not-disturb question) but never for the sound itself. On Linux: libcanberra, which follows the
// desktop's sound server and output, else a player program on PATH (paplay, pw-play or aplay); nothing
// while the notification server reports itself inhibited.
SoundOutcome PlaySoundNow(const std::string& path);

} // namespace platform
