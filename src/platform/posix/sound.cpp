// The alarm sound: libcanberra (the desktop's event-sound library, which plays through the desktop's sound
// server and output), a sound player program only when the library cannot play, and nothing while the
// notification server is in do-not-disturb mode. Asking the notification server is a D-Bus round trip, so
// PlaySound hands the sound to a thread of its own and never waits.
#include "platform/sound.h"

#include "platform/posix/notification_inhibit.h"
#include "platform/posix/spawn.h"

#include <canberra.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

namespace {

struct Player {
    const char* name;
    std::vector<std::string> options; // before the file
};

// PulseAudio/PipeWire first (they mix with other sounds), plain ALSA last.
const Player kPlayers[] = {{"paplay", {}}, {"pw-play", {}}, {"aplay", {"-q"}}};

std::string FindOnPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// The one player process that may be playing; -1 when none. A process stays here until it has been
// reaped, so its pid cannot have been reused while it is here.
struct PlayingState {
    std::mutex lock;
    pid_t current = -1;
};

PlayingState& State() {
    static PlayingState* state = new PlayingState; // outlives every reaper thread
    return *state;
}

void Reap(pid_t pid) {
    // Wait without reaping, so the pid stays ours until it is no longer the current one.
    siginfo_t info {};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    PlayingState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.current == pid) state.current = -1;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool PlayableFile(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    if (access(path.c_str(), R_OK) != 0) return false;
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Ends the player process still playing, if any.
void StopPlayerProgram() {
    PlayingState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.current > 0) kill(state.current, SIGTERM);
}

bool PlayWithProgram(const std::string& path) {
    std::string program;
    const Player* player = nullptr;
    for (const Player& p : kPlayers) {
        program = FindOnPath(p.name);
        if (!program.empty()) {
            player = &p;
            break;
        }
    }
    if (!player) return false;

    std::vector<std::string> args{player->name};
    args.insert(args.end(), player->options.begin(), player->options.end());
    // A file name that looks like an option would be taken as one.
    args.push_back(path[0] == '-' ? "./" + path : path);

    PlayingState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // As with SND_ASYNC, a new sound ends the one still playing.
    if (state.current > 0) kill(state.current, SIGTERM);
    const pid_t pid = posix::SpawnDetached(program, args, false);
    if (pid < 0) return false;
    try {
        std::thread(Reap, pid).detach();
    } catch (const std::system_error&) {
        // Without a reaper the process stays a zombie until the program ends; it is not the current one,
        // so it is never signalled again.
        return true;
    }
    state.current = pid;
    return true;
}

// The library's context: it chooses its output (the sound server, else ALSA) when it first plays and
// keeps it, so a context that could not play is dropped and the next sound chooses again (the sound
// server may have started since). Used only under its lock.
struct Library {
    std::mutex lock;
    ca_context* context = nullptr;
};

Library& TheLibrary() {
    static Library* library = new Library; // outlives the sound thread
    return *library;
}

// The id of every sound of ours, so that a new one can end the one still playing.
constexpr std::uint32_t kSoundId = 1;

bool PlayWithLibrary(const std::string& path) {
    Library& lib = TheLibrary();
    std::lock_guard<std::mutex> guard(lib.lock);
    if (!lib.context) {
        if (ca_context_create(&lib.context) != CA_SUCCESS) {
            lib.context = nullptr;
            return false;
        }
        ca_context_change_props(lib.context, CA_PROP_APPLICATION_NAME, "QuorNotify64", CA_PROP_APPLICATION_ID,
                                "QuorNotify64", CA_PROP_APPLICATION_ICON_NAME, "QuorNotify64", nullptr);
    }
    ca_context_cancel(lib.context, kSoundId);
    // Asynchronous: returns once the sound has started.
    if (ca_context_play(lib.context, kSoundId, CA_PROP_MEDIA_FILENAME, path.c_str(), CA_PROP_MEDIA_ROLE, "event",
                        CA_PROP_EVENT_DESCRIPTION, "알림", nullptr) == CA_SUCCESS)
        return true;
    ca_context_destroy(lib.context);
    lib.context = nullptr;
    return false;
}

// The sound thread and its one waiting sound: a newer sound replaces one not yet started, as it would end
// it at once anyway.
struct Queue {
    std::mutex lock;
    std::condition_variable wake;
    std::optional<std::string> waiting;
    bool started = false;
};

Queue& TheQueue() {
    static Queue* queue = new Queue; // the thread never ends
    return *queue;
}

void SoundThread() {
    Queue& q = TheQueue();
    for (;;) {
        std::string path;
        {
            std::unique_lock<std::mutex> guard(q.lock);
            q.wake.wait(guard, [&] { return q.waiting.has_value(); });
            path = std::move(*q.waiting);
            q.waiting.reset();
        }
        try {
            PlaySoundNow(path);
        } catch (...) { // the sound thread's top: a sound that failed must not end the thread
        }
    }
}

} // namespace

SoundOutcome PlaySoundNow(const std::string& path) {
    if (!PlayableFile(path)) return SoundOutcome::kNotPlayed;
    if (NotificationServerInhibited()) return SoundOutcome::kSilenced;
    if (PlayWithLibrary(path)) {
        StopPlayerProgram();
        return SoundOutcome::kPlayedByLibrary;
    }
    return PlayWithProgram(path) ? SoundOutcome::kPlayedByProgram : SoundOutcome::kNotPlayed;
}

bool PlaySound(const std::string& path) {
    if (!PlayableFile(path)) return false;
    try {
        Queue& q = TheQueue();
        std::lock_guard<std::mutex> guard(q.lock);
        if (!q.started) {
            std::thread(SoundThread).detach();
            q.started = true;
        }
        q.waiting = path;
        q.wake.notify_one();
        return true;
    } catch (const std::system_error&) {
        return false; // no thread: no sound rather than a wait
    }
}

} // namespace platform
