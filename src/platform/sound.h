// Playing a sound file, as PlaySoundW with SND_ASYNC | SND_NOWAIT does: the call never waits for the sound.
#pragma once

#include <string>

namespace platform {

// Starts playing the sound file `path` (UTF-8) and returns at once. A sound that is still playing is
// stopped first, so at most one plays at a time. The sound is played by a sound player program found on
// PATH (paplay, pw-play or aplay); false, with nothing played, when there is none, when `path` is empty
// or not a readable file, or when the player could not be started. Thread-safe.
bool PlaySound(const std::string& path);

} // namespace platform
