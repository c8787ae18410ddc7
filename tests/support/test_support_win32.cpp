// The tests' helpers (support/test_support.h) on Win32: child processes through CreateProcessW in a job
// that ends them with the test, temporary directories under %TEMP%, environment overrides.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "platform/text.h"
#include "support/test_support.h"

namespace qntest {

namespace {

std::u16string Wide(const std::string& s) { return platform::Utf8ToUtf16(s); }
// Both character types are 16 bits wide on Windows. The pointer is valid only as long as the
// string passed in.
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// Process handles by pid, kept open so that a pid cannot be reused under the test.
std::mutex g_lock;
// Allocated once and not destroyed, so a ChildProcess that ends late in the program's exit still
// finds the map. Callers hold g_lock.
std::map<int, HANDLE>& Handles() {
    static auto* m = new std::map<int, HANDLE>;
    return *m;
}

// One job for the whole test process. Its handle is left open, so the system closes it when the
// test ends, even by a crash, and the limit then ends the processes in the job.
HANDLE Job() {
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (j) SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        return j;
    }();
    return job;
}

// Null for an unknown pid. The handle still belongs to the map, so the caller must not close it.
HANDLE ProcessOf(int pid) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = Handles().find(pid);
    return it == Handles().end() ? nullptr : it->second;
}

// Quoting as CommandLineToArgvW reads it back.
std::u16string Quote(const std::u16string& arg) {
    // An empty argument needs its quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string::npos) return arg;
    std::u16string out = u"\"";
    std::size_t backslashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: there each is doubled and one more escapes
        // the quote, so one backslash and a quote become three backslashes and a quote. Before
        // other characters they stay as they are.
        if (c == u'"') out.append(backslashes * 2 + 1, u'\\');
        else out.append(backslashes, u'\\');
        backslashes = 0;
        out.push_back(c);
    }
    // Those at the end stand before the closing quote, so they are doubled too: a path with a
    // space that ends in one backslash ends in two, then the quote.
    out.append(backslashes * 2, u'\\');
    out.push_back(u'"');
    return out;
}

} // namespace

std::optional<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                const std::vector<std::pair<std::string, std::string>>& env,
                                                const std::string& stderrPath) {
    if (argv.empty()) return std::nullopt;
    std::u16string commandLine;
    for (const std::string& a : argv) {
        if (!commandLine.empty()) commandLine.push_back(u' ');
        commandLine += Quote(Wide(a));
    }
    // The environment: ours with `env` replacing.
    std::map<std::u16string, std::u16string> vars;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            std::u16string entry(reinterpret_cast<const char16_t*>(p));
            // The search starts at 1 because Windows keeps entries whose name itself begins with
            // '=', such as "=C:" for the current directory of a drive.
            const std::size_t eq = entry.find(u'=', 1);
            if (eq != std::u16string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : env) vars[Wide(name)] = Wide(value);
    std::u16string environment;
    // Each entry ends with a null character, and one more after the last ends the block.
    for (const auto& [name, value] : vars) environment += name + u"=" + value + u'\0';
    environment.push_back(u'\0');

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return std::nullopt;
    // Only the write end is for the child; the read end was made inheritable along with it and is
    // taken back here.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE errorFile = nullptr;
    if (!stderrPath.empty())
        errorFile = CreateFileW(W(Wide(stderrPath)), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = writeEnd;
    // Without a usable error file the child writes to the test's own standard error.
    si.hStdError = errorFile && errorFile != INVALID_HANDLE_VALUE ? errorFile : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets a buffer of its own.
    std::u16string mutableLine = commandLine;
    // Started suspended, so that the process is put into the job before it runs any code;
    // otherwise it could start others outside the job first.
    const BOOL created = CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(mutableLine.data()), nullptr, nullptr,
                                        TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, environment.data(),
                                        nullptr, &si, &pi);
    // The child has its own copy. While this one stayed open, ReadLine could not notice that the
    // writer is gone.
    CloseHandle(writeEnd);
    if (errorFile && errorFile != INVALID_HANDLE_VALUE) CloseHandle(errorFile);
    if (!created) {
        CloseHandle(readEnd);
        return std::nullopt;
    }
    AssignProcessToJobObject(Job(), pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);

    ChildProcess child;
    child.pid_ = static_cast<int>(pi.dwProcessId);
    // The descriptor takes over readEnd, so _close in the destructor closes the handle as well.
    child.stdoutFd_ = _open_osfhandle(reinterpret_cast<intptr_t>(readEnd), _O_RDONLY | _O_BINARY);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The process handle is kept instead of closed: Wait, Signal and Kill look it up by pid,
        // and the destructor closes it.
        Handles()[child.pid_] = pi.hProcess;
    }
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), stdoutFd_(other.stdoutFd_), buffered_(std::move(other.buffered_)), status_(other.status_) {
    // With pid -1 the source's destructor leaves the process and its map entry to the new owner.
    other.pid_ = -1;
    other.stdoutFd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The destructor ends the old child and frees its handles, then the object is built anew
        // in place. This relies on the move constructor not throwing.
        this->~ChildProcess();
        new (this) ChildProcess(std::move(other));
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    // Must come before the map entry is erased, since Kill finds the handle there.
    Kill();
    if (stdoutFd_ >= 0) _close(stdoutFd_);
    if (pid_ > 0) {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = Handles().find(pid_);
        if (it != Handles().end()) {
            CloseHandle(it->second);
            Handles().erase(it);
        }
    }
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    HANDLE pipe = stdoutFd_ >= 0 ? reinterpret_cast<HANDLE>(_get_osfhandle(stdoutFd_)) : nullptr;
    for (;;) {
        const std::size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (!pipe) return std::nullopt;
        DWORD available = 0;
        // A read on this pipe would block without a time-out, so the loop first peeks at how much
        // is there. The peek fails once the pipe is empty and its writers have closed it.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return std::nullopt; // closed
        if (available > 0) {
            char chunk[4096];
            DWORD got = 0;
            if (!::ReadFile(pipe, chunk, available < sizeof chunk ? available : sizeof chunk, &got, nullptr) || got == 0)
                return std::nullopt;
            buffered_.append(chunk, got);
            continue;
        }
        // The clock is looked at only when nothing is waiting, so text already in the pipe is
        // still taken after the deadline.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    HANDLE process = ProcessOf(pid_);
    if (!process) return std::nullopt;
    // A time-out of zero returns at once, which is how Running asks.
    if (WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    status_ = static_cast<int>(code);
    return status_;
}

bool ChildProcess::Running() { return pid_ > 0 && !Wait(0ms); }

// Windows has no signals: every signal ends the process with 128 + its number.
void ChildProcess::Signal(int sig) {
    if (pid_ <= 0 || status_) return;
    if (HANDLE process = ProcessOf(pid_)) TerminateProcess(process, static_cast<UINT>(128 + sig));
}

std::optional<int> ChildProcess::Terminate(std::chrono::milliseconds grace) {
    // 15 is SIGTERM, so a child ended here reports 128 + 15 = 143.
    Signal(15);
    if (auto s = Wait(grace)) return s;
    Kill();
    return status_;
}

void ChildProcess::Kill() {
    if (pid_ <= 0 || status_) return;
    if (HANDLE process = ProcessOf(pid_)) {
        TerminateProcess(process, 128 + 9);
        // TerminateProcess returns before the process is gone, and until then the exit code would
        // read as still active.
        WaitForSingleObject(process, 10000);
        DWORD code = 0;
        // The code is read back, not taken to be 137: a child that ended by itself before the call
        // keeps its own.
        GetExitCodeProcess(process, &code);
        status_ = static_cast<int>(code);
    }
}

TempDir::TempDir() {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100 && path_.empty(); ++i) {
        const std::filesystem::path candidate = base / ("qntest-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                        std::to_string(random()));
        std::error_code ec;
        // create_directory is false for a name that exists, so another test's directory is not
        // taken over; a new random number is tried, up to 100 times. If none works, path_ stays
        // empty.
        if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.generic_string();
    }
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    // Both copies of the environment are set: ChildProcess::Start reads the system's, std::getenv
    // the C runtime's. A null pointer removes the variable from the first, an empty text from the
    // second.
    SetEnvironmentVariableA(name_.c_str(), value ? value->c_str() : nullptr);
    _putenv_s(name_.c_str(), value ? value->c_str() : "");
}

ScopedEnv::~ScopedEnv() {
    SetEnvironmentVariableA(name_.c_str(), old_ ? old_->c_str() : nullptr);
    _putenv_s(name_.c_str(), old_ ? old_->c_str() : "");
}

std::string DevPlayerDir() { return BinaryDir() + "/devplayer"; }

} // namespace qntest
