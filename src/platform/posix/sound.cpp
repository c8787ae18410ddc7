// The alarm sound: libcanberra (the desktop's event-sound library, which plays through the desktop's sound
// server and output), a sound player program only when the library cannot play, and nothing while the
// notification server is in do-not-disturb mode. Asking the notification server is a D-Bus round trip, so
// PlaySound hands the sound to a thread of its own and never waits.
#include "platform/sound.h"

#include "platform/posix/guarded_folder.h"
#include "platform/posix/notification_inhibit.h"
#include "platform/posix/spawn.h"

#include <canberra.h>
#include <fcntl.h>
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
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {

namespace {

struct Player {
    const char* name;
    std::vector<std::string> options; // before the file
};

// PulseAudio/PipeWire first (they mix with other sounds), plain ALSA last.
const Player kPlayers[] = {{"paplay", {}}, {"pw-play", {}}, {"aplay", {"-q"}}};

// The environment a sound is played with: the caller's, as it was when the sound was handed over. The sound
// thread reads only this copy, never `environ`, which the caller's side may change meanwhile.
using Environment = std::vector<std::string>;

Environment CurrentEnvironment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

const char* EnvironmentValue(const Environment& env, const std::string& name) {
    for (const std::string& entry : env)
        if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0)
            return entry.c_str() + name.size() + 1;
    return nullptr;
}

std::string FindOnPath(const char* name, const Environment& env) {
    const char* path = EnvironmentValue(env, "PATH");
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

// The sound file read through a descriptor of its judged folder (platform/posix/guarded_folder.h): a
// sound that others could have put there or swapped is not played; the players read that descriptor, never
// the path again.
posix::Descriptor OpenSoundFile(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return {};
    return posix::OpenGuardedPath(path, O_RDONLY);
}

bool PlayableFile(const std::string& path) { return static_cast<bool>(OpenSoundFile(path)); }

// Ends the player process still playing, if any.
void StopPlayerProgram() {
    PlayingState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.current > 0) kill(state.current, SIGTERM);
}

bool PlayWithProgram(const posix::Descriptor& sound, const Environment& env) {
    std::string program;
    const Player* player = nullptr;
    for (const Player& p : kPlayers) {
        program = FindOnPath(p.name, env);
        if (!program.empty()) {
            player = &p;
            break;
        }
    }
    if (!player) return false;

    std::vector<std::string> args{player->name};
    args.insert(args.end(), player->options.begin(), player->options.end());
    args.push_back(posix::kPassedFile);

    PlayingState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // As with SND_ASYNC, a new sound ends the one still playing.
    if (state.current > 0) kill(state.current, SIGTERM);
    const pid_t pid = posix::SpawnDetached(program, args, false, &env, sound.get());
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
    posix::Descriptor sound; // what the library plays, open until the next sound replaces it
};

Library& TheLibrary() {
    static Library* library = new Library; // outlives the sound thread
    return *library;
}

// The id of every sound of ours, so that a new one can end the one still playing.
constexpr std::uint32_t kSoundId = 1;

bool PlayWithLibrary(posix::Descriptor& sound) {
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
    // The library opens a file by name: it gets the name of our descriptor, which names the judged file
    // whatever happens to its path. Asynchronous: returns once the sound has started.
    const std::string name = "/proc/self/fd/" + std::to_string(sound.get());
    if (ca_context_play(lib.context, kSoundId, CA_PROP_MEDIA_FILENAME, name.c_str(), CA_PROP_MEDIA_ROLE, "event",
                        CA_PROP_EVENT_DESCRIPTION, "알림", nullptr) == CA_SUCCESS) {
        lib.sound = std::move(sound);
        return true;
    }
    ca_context_destroy(lib.context);
    lib.context = nullptr;
    return false;
}

SoundOutcome Play(const std::string& path, const Environment& env) {
    try {
        posix::Descriptor sound = OpenSoundFile(path);
        if (!sound) return SoundOutcome::kNotPlayed;
        if (NotificationServerInhibited()) return SoundOutcome::kSilenced;
        if (PlayWithLibrary(sound)) {
            StopPlayerProgram();
            return SoundOutcome::kPlayedByLibrary;
        }
        return PlayWithProgram(sound, env) ? SoundOutcome::kPlayedByProgram : SoundOutcome::kNotPlayed;
    } catch (...) { // the sound thread's top and a caller that must not throw
        return SoundOutcome::kNotPlayed;
    }
}

struct Sound {
    std::string path;
    Environment env;
};

// The sound thread and its one waiting sound: a newer sound replaces one not yet started, as it would end
// it at once anyway. The thread is ended and joined when the process exits, before the libraries it may be
// inside (libcanberra's backends, the sound server's client) are torn down.
struct Queue {
    std::mutex lock;
    std::condition_variable wake;
    std::optional<Sound> waiting;
    bool stopping = false;
    std::thread thread;
    pid_t owner = 0; // the process whose thread it is: a forked child has none to join

    ~Queue() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
            waiting.reset();
        }
        wake.notify_one();
        if (thread.joinable()) {
            if (owner == getpid())
                thread.join();
            else
                thread.detach();
        }
    }
};

Queue& TheQueue() {
    static Queue queue;
    return queue;
}

void SoundThread() {
    Queue& q = TheQueue();
    for (;;) {
        Sound sound;
        {
            std::unique_lock<std::mutex> guard(q.lock);
            q.wake.wait(guard, [&] { return q.waiting.has_value() || q.stopping; });
            if (q.stopping) return;
            sound = std::move(*q.waiting);
            q.waiting.reset();
        }
        Play(sound.path, sound.env);
    }
}

} // namespace

SoundOutcome PlaySoundNow(const std::string& path) {
    try {
        return Play(path, CurrentEnvironment());
    } catch (const std::bad_alloc&) { // no memory for the copy of the environment: no sound
        return SoundOutcome::kNotPlayed;
    }
}

bool PlaySound(const std::string& path) {
    if (!PlayableFile(path)) return false;
    try {
        Sound sound{path, CurrentEnvironment()};
        Queue& q = TheQueue();
        std::lock_guard<std::mutex> guard(q.lock);
        if (q.stopping) return false;
        if (!q.thread.joinable()) {
            q.thread = std::thread(SoundThread);
            q.owner = getpid();
        }
        q.waiting = std::move(sound);
        q.wake.notify_one();
        return true;
    } catch (const std::system_error&) {
        return false; // no thread: no sound rather than a wait
    } catch (const std::bad_alloc&) {
        return false; // no memory for the sound's copy of the environment
    }
}

} // namespace platform
