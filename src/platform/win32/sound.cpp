// PlaySoundW with SND_ASYNC | SND_NOWAIT (0x2001), as the program asks for it: the name is taken as a
// file or an alias, the call never waits, and a new sound stops the one playing.
#include "platform/sound.h"

#include "platform/win32/win32_util.h"

#include <mmsystem.h>
#include "platform/win32/unmacro.h"

namespace platform {

static_assert((SND_ASYNC | SND_NOWAIT) == 0x2001, "sound flags");

SoundOutcome PlaySoundNow(const std::string& path) {
    if (path.empty()) return SoundOutcome::kNotPlayed;
    const std::u16string file = win32::WindowsPath(path);
    // Without SND_NODEFAULT a missing file would play the system's default sound instead.
    const DWORD attributes = ::GetFileAttributesW(win32::W(file));
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return SoundOutcome::kNotPlayed;
    return ::PlaySoundW(win32::W(file), nullptr, SND_ASYNC | SND_NOWAIT) != FALSE ? SoundOutcome::kPlayedByLibrary
                                                                                 : SoundOutcome::kNotPlayed;
}

// WinMM's own asynchronous play returns at once.
bool PlaySound(const std::string& path) { return PlaySoundNow(path) != SoundOutcome::kNotPlayed; }

} // namespace platform
