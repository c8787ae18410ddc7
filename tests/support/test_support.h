// Shared helpers for the tests: child processes that the test starts (and alone ends, by pid), temporary
// directories, environment overrides and bounded waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qntest {

using namespace std::chrono_literals;

class ChildProcess {
public:
    // Starts argv[0] (looked up on PATH when it has no '/') with the current environment plus `env`
    // (NAME=value replaces). The child's stdout is a pipe read by ReadLine; its stderr goes to `stderrPath`
    // when given, else it is inherited. The child dies with the test process (PR_SET_PDEATHSIG).
    static std::optional<ChildProcess> Start(const std::vector<std::string>& argv,
                                             const std::vector<std::pair<std::string, std::string>>& env = {},
                                             const std::string& stderrPath = "");
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess(); // Kill() when still running

    int pid() const { return pid_; }
    // One line of the child's stdout without its line end; nullopt on end of file or time-out.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 10s);
    // SIGTERM, then SIGKILL after `grace`; returns the wait status.
    std::optional<int> Terminate(std::chrono::milliseconds grace = 5s);
    void Kill(); // SIGKILL and reap
    // The exit code (or 128 + signal) once the child has ended within the time-out.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    bool Running();
    void Signal(int sig);

private:
    ChildProcess() = default;
    int pid_ = -1;
    int stdoutFd_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or with nullopt unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A private per-test HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR (created mode 0700) for the life of the object.
class IsolatedHome {
public:
    IsolatedHome();
    const std::string& home() const { return dir_.path(); }
    std::string configHome() const { return dir_ / "config"; }
    std::string runtimeDir() const { return dir_ / "run"; }

private:
    TempDir dir_;
    std::optional<ScopedEnv> home_, config_, runtime_;
};

// Polls `done` every `step` until it holds or `timeout` has passed; returns its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s,
               std::chrono::milliseconds step = 5ms);

std::optional<std::string> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& content);
std::vector<std::string> ReadLines(const std::string& path);
// The program's diagnostics written to standard error, each line without its leading local time.
std::vector<std::string> ReadJournalLines(const std::string& path);

// The bytes of a text as a registry text value holds them: UTF-16LE, with its terminator unless told not to.
std::vector<std::uint8_t> Utf16Le(const std::u16string& s, bool terminator = true);

// Another user: nobody's id, for the files and processes that a test makes as someone else. Only root can
// act as another user; a test leaves those cases out otherwise.
inline constexpr unsigned kOtherUid = 65534;
bool CanActAsOtherUser();
// Runs argv as kOtherUid (and gid) without supplementary groups; true when it exited with 0 in time.
bool RunAsOtherUser(const std::vector<std::string>& argv);
// Makes kOtherUid the owner of a path (a link itself, not its target).
bool GiveToOtherUser(const std::string& path);

std::string SourceDir();   // the project's source tree
std::string BinaryDir();   // the build tree
std::string DevPlayerDir(); // where the dev player module "QuorPlayer64.dll" is built

} // namespace qntest
