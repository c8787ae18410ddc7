/*
 * Runs child processes through fork and exec, reads their output from a pipe against a deadline
 * and reaps them by pid; it also makes temporary directories and overrides environment variables.
 * While status_ is empty the child has not been reaped and pid_ still belongs to it. Wait and Kill
 * fill status_ when they reap, and from then on no signal is sent, because the system may give the
 * number to another process.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace qntest {

namespace {

// Folds a wait status into one number: an exit with 3 gives 3, death by SIGKILL gives 128 + 9 =
// 137.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

std::optional<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                const std::vector<std::pair<std::string, std::string>>& env,
                                                const std::string& stderrPath) {
    if (argv.empty()) return std::nullopt;
    // The strings and pointer arrays are made before the fork: in the child another thread's heap
    // lock could stay held for good, so it should not allocate. The map makes an entry of `env`
    // replace the inherited one instead of standing beside it.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) merged[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);

    int fds[2];
    // Both ends close themselves at exec; the copy that dup2 puts on the child's stdout does not
    // carry the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before the prctl took effect, no death signal would come; a changed
        // parent pid shows that case.
        if (getppid() != parent) _exit(127);
        dup2(fds[1], STDOUT_FILENO);
        if (!stderrPath.empty()) {
            int e = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (e >= 0) dup2(e, STDERR_FILENO);
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        // Set before execvp, which searches the PATH of this new environment.
        environ = envp.data();
        if (std::strchr(args[0], '/')) execv(args[0], args.data());
        else execvp(args[0], args.data());
        // Reached only when exec failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // With its own write end open the test would never see end of file on the pipe.
    close(fds[1]);
    ChildProcess child;
    child.pid_ = pid;
    child.stdoutFd_ = fds[0];
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), stdoutFd_(o.stdoutFd_), buffered_(std::move(o.buffered_)), status_(o.status_) {
    // The source gives up pid and descriptor, so its destructor neither kills the child nor closes
    // the pipe.
    o.pid_ = -1;
    o.stdoutFd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        if (pid_ > 0 && !status_) Kill();
        if (stdoutFd_ >= 0) close(stdoutFd_);
        pid_ = o.pid_;
        stdoutFd_ = o.stdoutFd_;
        buffered_ = std::move(o.buffered_);
        status_ = o.status_;
        o.pid_ = -1;
        o.stdoutFd_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) Kill();
    if (stdoutFd_ >= 0) close(stdoutFd_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered text is looked at before the deadline, so a line already received is returned
        // even with a time-out of zero.
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (stdoutFd_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{stdoutFd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = read(stdoutFd_, buf, sizeof buf);
        // At end of file or on an error the pipe is closed; the next round finds no descriptor and
        // returns nullopt, as do later calls once the buffered lines are used up.
        if (n <= 0) {
            close(stdoutFd_);
            stdoutFd_ = -1;
            continue;
        }
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // waitpid has no time-out, hence the polling. The child is asked before the clock, so
    // Wait(0ms), as Running uses it, still takes one look and reaps a child that has ended.
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = DecodeStatus(status);
            return status_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

bool ChildProcess::Running() { return pid_ > 0 && !Wait(0ms); }

void ChildProcess::Signal(int sig) {
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> ChildProcess::Terminate(std::chrono::milliseconds grace) {
    Signal(SIGTERM);
    if (auto s = Wait(grace)) return s;
    Kill();
    return status_;
}

void ChildProcess::Kill() {
    if (pid_ <= 0 || status_) return;
    kill(pid_, SIGKILL);
    int status = 0;
    // The wait may block because SIGKILL cannot be caught or ignored; it is repeated only when a
    // signal interrupts it.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = DecodeStatus(status);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qntest-XXXXXX").string();
    // mkdtemp replaces the X's in place; path_ stays empty when it fails.
    if (mkdtemp(tmpl.data())) path_ = tmpl;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // old_ stays empty only for a variable that was not set, so the destructor can tell unset from
    // set to an empty text.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) setenv(name_.c_str(), value->c_str(), 1);
    else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
}

bool CanActAsOtherUser() { return geteuid() == 0; }

bool RunAsOtherUser(const std::vector<std::string>& argv) {
    const std::string id = std::to_string(kOtherUid);
    std::vector<std::string> full = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    auto child = ChildProcess::Start(full);
    // A child that could not start or did not end within 30 s compares unequal to 0 and gives
    // false; the destructor then kills one still running.
    return child && child->Wait(30s) == 0;
}

bool GiveToOtherUser(const std::string& path) { return lchown(path.c_str(), kOtherUid, kOtherUid) == 0; }

std::string DevPlayerDir() { return QN_DEVPLAYER_DIR; }

} // namespace qntest
