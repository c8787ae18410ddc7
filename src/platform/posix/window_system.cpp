// Windows, message queues and timers on POSIX threads.
//
// Locking: one process-wide mutex guards the window, class and message-name tables; each thread's queue has
// its own mutex and condition variable. The order is always process-wide mutex, then a queue mutex; a
// queue mutex is never held while another queue's mutex is taken. No lock is held while a window procedure
// runs, so procedures may call anything here, including GetMessage and SendMessage.
#include "platform/window_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {

namespace {

// Handle layout, from the top: 1 bit always 0 | 22 bits process id | 30 bits start time | 11 bits serial.
constexpr int kSerialBits = 11;
constexpr int kStartBits = 30;
constexpr int kPidBits = 22;
constexpr std::uint64_t kSerialMask = (std::uint64_t{1} << kSerialBits) - 1;
constexpr std::uint64_t kStartMask = (std::uint64_t{1} << kStartBits) - 1;
constexpr std::uint64_t kPidMask = (std::uint64_t{1} << kPidBits) - 1;
constexpr int kStartShift = kSerialBits;
constexpr int kPidShift = kSerialBits + kStartBits;

// Bounds of the timer period, as the system's timers have them.
constexpr UINT kMinTimerMs = 10;
constexpr UINT kMaxTimerMs = 0x7FFFFFFF;

constexpr UINT kFirstRegisteredMessage = 0xC000;
constexpr UINT kLastRegisteredMessage = 0xFFFF;

struct Queue;

// A SendMessage call waiting for the owner of its window. `done` and `result` are guarded by the
// sender's queue mutex; the sender waits on its own condition variable, so that while it waits it can
// still run calls sent to its own windows.
struct SentCall {
    MSG msg;
    std::shared_ptr<Queue> sender;
    LRESULT result = 0;
    bool done = false;
};

struct Timer {
    std::uint64_t due = 0; // on the active clock, in ms
    UINT period = 0;
    std::uint64_t seq = 0; // orders timers that fall due at the same instant: the earlier armed first
};

struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentCall>> sent;
    std::map<std::pair<HWND, std::uintptr_t>, Timer> timers;
    bool quitPosted = false;
    int quitCode = 0;
    bool alive = true; // false once the owning thread has ended
};

struct Window {
    WNDPROC proc = nullptr;
    std::u16string title;
    std::shared_ptr<Queue> queue;
    bool destroying = false;
};

struct State {
    std::mutex m;
    std::unordered_map<HWND, Window> windows;
    std::map<std::u16string, WNDPROC> classes;
    std::map<std::u16string, UINT> messageNames;
    std::vector<std::weak_ptr<Queue>> queues;
    std::uint64_t nextSerial = 1;
    std::atomic<std::uint64_t> timerSeq{0};

    std::atomic<bool> virtualClock{false};
    std::atomic<std::uint64_t> virtualNow{0};
};

// Never destroyed: threads may still use it while static objects are torn down at exit.
State& S() {
    static State* state = new State;
    return *state;
}

std::uint64_t RealNow() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::uint64_t Now() { return S().virtualClock.load() ? S().virtualNow.load() : RealNow(); }

void Complete(const std::shared_ptr<SentCall>& call, LRESULT result) {
    std::lock_guard<std::mutex> lock(call->sender->m);
    call->result = result;
    call->done = true;
    call->sender->cv.notify_all();
}

void RetireQueue(const std::shared_ptr<Queue>& q);

// The calling thread's queue, made on first use. When the thread ends, its windows go with it and calls
// still waiting for them return 0.
struct ThreadQueueSlot {
    std::shared_ptr<Queue> queue;
    ~ThreadQueueSlot() {
        if (queue) RetireQueue(queue);
    }
};
thread_local ThreadQueueSlot t_slot;

Queue* OwnQueueIfAny() { return t_slot.queue.get(); }

std::shared_ptr<Queue> OwnQueue() {
    if (!t_slot.queue) {
        auto q = std::make_shared<Queue>();
        State& s = S();
        std::lock_guard<std::mutex> lock(s.m);
        s.queues.erase(std::remove_if(s.queues.begin(), s.queues.end(),
                                      [](const std::weak_ptr<Queue>& w) { return w.expired(); }),
                       s.queues.end());
        s.queues.push_back(q);
        t_slot.queue = q;
    }
    return t_slot.queue;
}

void RetireQueue(const std::shared_ptr<Queue>& q) {
    std::vector<std::shared_ptr<SentCall>> orphans;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    for (auto it = s.windows.begin(); it != s.windows.end();) {
        if (it->second.queue == q) it = s.windows.erase(it);
        else ++it;
    }
    std::lock_guard<std::mutex> qlock(q->m);
    q->alive = false;
    orphans.assign(q->sent.begin(), q->sent.end());
    q->sent.clear();
    q->posted.clear();
    q->timers.clear();
    for (auto& call : orphans) Complete(call, 0);
}

LRESULT CallProc(WNDPROC proc, const MSG& m) {
    if (!proc) return 0;
    try {
        return proc(m.hwnd, m.message, m.wParam, m.lParam);
    } catch (...) { // a window procedure is a callback, also the player module's: nothing passes back through it
        return 0;
    }
}

// The procedure of a window owned by the calling thread; null otherwise.
WNDPROC OwnedProc(HWND hwnd) {
    Queue* own = OwnQueueIfAny();
    if (!own) return nullptr;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end() || it->second.queue.get() != own) return nullptr;
    return it->second.proc;
}

void RunSent(const std::shared_ptr<SentCall>& call) {
    LRESULT r = 0;
    if (WNDPROC proc = OwnedProc(call->msg.hwnd)) r = CallProc(proc, call->msg);
    Complete(call, r);
}

// Runs the calls sent to this thread, then takes, in this order, a posted message, WM_QUIT, or the due
// timer that fell due first (only timers due at or before `horizon`). False when there is none.
bool TakeNext(Queue& q, std::unique_lock<std::mutex>& lk, MSG& out, std::uint64_t horizon) {
    for (;;) {
        if (!q.sent.empty()) {
            auto call = q.sent.front();
            q.sent.pop_front();
            lk.unlock();
            RunSent(call);
            lk.lock();
            continue;
        }
        if (!q.posted.empty()) {
            out = q.posted.front();
            q.posted.pop_front();
            return true;
        }
        if (q.quitPosted) {
            q.quitPosted = false;
            out = MSG{0, WM_QUIT, static_cast<WPARAM>(static_cast<std::intptr_t>(q.quitCode)), 0};
            return true;
        }
        const std::uint64_t now = Now();
        const std::uint64_t limit = std::min(now, horizon);
        auto best = q.timers.end();
        for (auto it = q.timers.begin(); it != q.timers.end(); ++it) {
            if (it->second.due > limit) continue;
            if (best == q.timers.end() || it->second.due < best->second.due ||
                (it->second.due == best->second.due && it->second.seq < best->second.seq))
                best = it;
        }
        if (best == q.timers.end()) return false;
        out = MSG{best->first.first, WM_TIMER, best->first.second, 0};
        // The period restarts when the tick is taken; the handler may re-arm it again.
        best->second.due = now + best->second.period;
        best->second.seq = ++S().timerSeq;
        return true;
    }
}

std::uint64_t EarliestDue(const Queue& q) {
    std::uint64_t due = UINT64_MAX;
    for (const auto& [key, t] : q.timers) due = std::min(due, t.due);
    return due;
}

void WakeAllQueues() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    for (auto& w : s.queues) {
        if (auto q = w.lock()) {
            std::lock_guard<std::mutex> qlock(q->m);
            q->cv.notify_all();
        }
    }
}

// Start time of a process (field 22 of /proc/<pid>/stat, in clock ticks since boot) and whether it is a
// zombie. The command name in field 2 may hold spaces and parentheses, so fields are counted after the
// last ')'. False when the file cannot be read or parsed; `gone` then tells whether it does not exist.
bool ReadProcessStat(long pid, std::uint64_t& startTime, bool& dead, bool& gone) {
    gone = false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        gone = errno == ENOENT || errno == ESRCH;
        return false;
    }
    std::string line;
    char buf[1024];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
        if (line.size() > 8192) break;
    }
    const int readErrno = errno;
    close(fd);
    if (line.empty()) {
        gone = readErrno == ESRCH; // the process ended after the open
        return false;
    }
    const auto paren = line.rfind(')');
    if (paren == std::string::npos) return false;
    std::istringstream fields(line.substr(paren + 1));
    std::string state;
    fields >> state; // field 3
    if (state.empty()) return false;
    std::string field;
    for (int i = 4; i <= 21; ++i) {
        if (!(fields >> field)) return false;
    }
    unsigned long long start = 0;
    if (!(fields >> start)) return false; // field 22
    startTime = start;
    dead = state[0] == 'Z' || state[0] == 'X' || state[0] == 'x';
    return true;
}

// This process's start time, read again after a fork.
std::uint64_t OwnStartBits() {
    static std::mutex m;
    static long cachedPid = -1;
    static std::uint64_t cachedStart = 0;
    std::lock_guard<std::mutex> lock(m);
    const long pid = static_cast<long>(getpid());
    if (pid != cachedPid) {
        std::uint64_t start = 0;
        bool dead = false, gone = false;
        if (!ReadProcessStat(pid, start, dead, gone)) start = 0;
        cachedStart = start & kStartMask;
        cachedPid = pid;
    }
    return cachedStart;
}

long HandlePid(HWND h) { return static_cast<long>((static_cast<std::uint64_t>(h) >> kPidShift) & kPidMask); }
std::uint64_t HandleStart(HWND h) { return (static_cast<std::uint64_t>(h) >> kStartShift) & kStartMask; }

bool OtherProcessLive(long pid, std::uint64_t startBits) {
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    std::uint64_t start = 0;
    bool dead = false, gone = false;
    if (!ReadProcessStat(pid, start, dead, gone)) return !gone; // exists, but its details are hidden from us
    return !dead && (start & kStartMask) == startBits;
}

HWND NewWindow(WNDPROC proc, const std::u16string& title) {
    if (!proc) return 0;
    const long pid = static_cast<long>(getpid());
    if (pid <= 0 || static_cast<std::uint64_t>(pid) > kPidMask) return 0;
    const std::uint64_t base =
        (static_cast<std::uint64_t>(pid) << kPidShift) | (OwnStartBits() << kStartShift);
    auto queue = OwnQueue();
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    for (std::uint64_t tries = 0; tries <= kSerialMask; ++tries) {
        const HWND h = static_cast<HWND>(base | (s.nextSerial & kSerialMask));
        s.nextSerial = (s.nextSerial + 1) & kSerialMask;
        if (s.windows.count(h)) continue;
        Window w;
        w.proc = proc;
        w.title = title;
        w.queue = queue;
        s.windows.emplace(h, std::move(w));
        return h;
    }
    return 0; // every serial is in use
}

// ASCII letters compare without case, as the system's message names do.
std::u16string FoldName(const std::u16string& name) {
    std::u16string folded = name;
    for (auto& c : folded)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return folded;
}

} // namespace

bool RegisterClass(const std::u16string& className, WNDPROC proc) {
    if (className.empty() || !proc) return false;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    s.classes[className] = proc;
    return true;
}

HWND CreateWindow(const std::u16string& className, const std::u16string& title) {
    WNDPROC proc = nullptr;
    {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.m);
        auto it = s.classes.find(className);
        if (it == s.classes.end()) return 0;
        proc = it->second;
    }
    return NewWindow(proc, title);
}

HWND CreateWindowWithProc(WNDPROC proc) {
    return NewWindow(proc, u"");
}

bool DestroyWindow(HWND hwnd) {
    Queue* own = OwnQueueIfAny();
    if (!own) return false;
    State& s = S();
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.m);
        auto it = s.windows.find(hwnd);
        if (it == s.windows.end() || it->second.queue.get() != own || it->second.destroying) return false;
        it->second.destroying = true;
        proc = it->second.proc;
    }
    CallProc(proc, MSG{hwnd, WM_DESTROY, 0, 0});
    std::vector<std::shared_ptr<SentCall>> orphans;
    {
        std::lock_guard<std::mutex> lock(s.m);
        auto it = s.windows.find(hwnd);
        if (it != s.windows.end()) {
            auto q = it->second.queue;
            s.windows.erase(it);
            std::lock_guard<std::mutex> qlock(q->m);
            for (auto t = q->timers.begin(); t != q->timers.end();) {
                if (t->first.first == hwnd) t = q->timers.erase(t);
                else ++t;
            }
            q->posted.erase(std::remove_if(q->posted.begin(), q->posted.end(),
                                           [hwnd](const MSG& m) { return m.hwnd == hwnd; }),
                            q->posted.end());
            for (auto c = q->sent.begin(); c != q->sent.end();) {
                if ((*c)->msg.hwnd == hwnd) {
                    orphans.push_back(*c);
                    c = q->sent.erase(c);
                } else {
                    ++c;
                }
            }
        }
    }
    for (auto& call : orphans) Complete(call, 0);
    return true;
}

bool IsWindow(HWND hwnd) {
    if (hwnd == 0) return false;
    const long pid = HandlePid(hwnd);
    if (pid <= 0) return false;
    if (pid == static_cast<long>(getpid())) {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.m);
        return s.windows.count(hwnd) != 0;
    }
    return OtherProcessLive(pid, HandleStart(hwnd));
}

std::u16string GetWindowTitle(HWND hwnd) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.windows.find(hwnd);
    return it == s.windows.end() ? std::u16string() : it->second.title;
}

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) return false;
    Queue& q = *it->second.queue;
    std::lock_guard<std::mutex> qlock(q.m);
    if (!q.alive) return false;
    q.posted.push_back(MSG{hwnd, message, wParam, lParam});
    q.cv.notify_all();
    return true;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    const MSG msg{hwnd, message, wParam, lParam};
    auto self = OwnQueue();
    auto call = std::make_shared<SentCall>();
    call->msg = msg;
    call->sender = self;
    WNDPROC direct = nullptr;
    {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.m);
        auto it = s.windows.find(hwnd);
        if (it == s.windows.end()) return 0;
        if (it->second.queue == self) {
            direct = it->second.proc;
        } else {
            Queue& target = *it->second.queue;
            std::lock_guard<std::mutex> qlock(target.m);
            if (!target.alive) return 0;
            target.sent.push_back(call);
            target.cv.notify_all();
        }
    }
    if (direct) return CallProc(direct, msg);

    // Wait for the owner; meanwhile run what other threads send to our own windows, so that two
    // threads sending to each other do not lock up.
    std::unique_lock<std::mutex> lk(self->m);
    while (!call->done) {
        if (!self->sent.empty()) {
            auto incoming = self->sent.front();
            self->sent.pop_front();
            lk.unlock();
            RunSent(incoming);
            lk.lock();
            continue;
        }
        self->cv.wait(lk);
    }
    return call->result;
}

LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM, LPARAM) {
    // As on Windows, the default answer to a close request is to destroy the window.
    if (message == WM_CLOSE) DestroyWindow(hwnd);
    return 0;
}

void PostQuitMessage(int exitCode) {
    auto q = OwnQueue();
    std::lock_guard<std::mutex> lock(q->m);
    q->quitPosted = true;
    q->quitCode = exitCode;
    q->cv.notify_all();
}

int GetMessage(MSG& msg) {
    auto q = OwnQueue();
    std::unique_lock<std::mutex> lk(q->m);
    for (;;) {
        if (TakeNext(*q, lk, msg, UINT64_MAX)) return msg.message == WM_QUIT ? 0 : 1;
        const std::uint64_t due = EarliestDue(*q);
        if (S().virtualClock.load() || due == UINT64_MAX) {
            q->cv.wait(lk);
        } else {
            q->cv.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::milliseconds(due)));
        }
    }
}

bool PeekMessage(MSG& msg) {
    auto q = OwnQueue();
    std::unique_lock<std::mutex> lk(q->m);
    return TakeNext(*q, lk, msg, UINT64_MAX);
}

LRESULT DispatchMessage(const MSG& msg) {
    return CallProc(OwnedProc(msg.hwnd), msg);
}

namespace {

// Dispatches what is waiting, with timers only up to `horizon`, so that a short timer cannot keep one
// pass going for ever. False once WM_QUIT was taken.
bool DispatchWaiting(std::uint64_t horizon) {
    auto q = OwnQueue();
    for (;;) {
        MSG msg;
        {
            std::unique_lock<std::mutex> lk(q->m);
            if (!TakeNext(*q, lk, msg, horizon)) return true;
        }
        if (msg.message == WM_QUIT) return false;
        DispatchMessage(msg);
    }
}

} // namespace

bool PumpMessages() {
    return DispatchWaiting(Now());
}

std::uintptr_t SetTimer(HWND hwnd, std::uintptr_t id, UINT elapseMs) {
    if (id == 0) return 0;
    Queue* own = OwnQueueIfAny();
    if (!own) return 0;
    const UINT period = std::clamp(elapseMs, kMinTimerMs, kMaxTimerMs);
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end() || it->second.queue.get() != own) return 0;
    std::lock_guard<std::mutex> qlock(own->m);
    Timer& t = own->timers[{hwnd, id}];
    t.period = period;
    t.due = Now() + period;
    t.seq = ++s.timerSeq;
    own->cv.notify_all();
    return id;
}

bool KillTimer(HWND hwnd, std::uintptr_t id) {
    Queue* own = OwnQueueIfAny();
    if (!own) return false;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end() || it->second.queue.get() != own) return false;
    std::lock_guard<std::mutex> qlock(own->m);
    return own->timers.erase({hwnd, id}) != 0;
}

UINT RegisterWindowMessage(const std::u16string& name) {
    if (name.empty()) return 0;
    const std::u16string key = FoldName(name);
    State& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.messageNames.find(key);
    if (it != s.messageNames.end()) return it->second;
    const std::size_t count = s.messageNames.size();
    if (count > kLastRegisteredMessage - kFirstRegisteredMessage) return 0;
    const UINT number = kFirstRegisteredMessage + static_cast<UINT>(count);
    s.messageNames.emplace(key, number);
    return number;
}

std::uint64_t GetTickCount64() { return Now(); }

void InstallVirtualClock() {
    State& s = S();
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (s.virtualClock.load()) return;
        // Timers armed on the monotonic clock keep the time they had left.
        const std::uint64_t real = RealNow();
        for (auto& w : s.queues) {
            if (auto q = w.lock()) {
                std::lock_guard<std::mutex> qlock(q->m);
                for (auto& [key, t] : q->timers) t.due = t.due > real ? t.due - real : 0;
            }
        }
        s.virtualNow.store(0);
        s.virtualClock.store(true);
    }
    WakeAllQueues();
}

bool AdvanceVirtualClock(std::uint64_t ms) {
    State& s = S();
    if (!s.virtualClock.load()) return PumpMessages();
    auto q = OwnQueue();
    const std::uint64_t start = s.virtualNow.load();
    const std::uint64_t target = ms > UINT64_MAX - start ? UINT64_MAX : start + ms;
    bool quit = false;
    for (;;) {
        if (!DispatchWaiting(s.virtualNow.load())) {
            quit = true;
            break;
        }
        std::uint64_t next = UINT64_MAX;
        {
            std::lock_guard<std::mutex> lock(q->m);
            next = EarliestDue(*q);
        }
        if (next > target) break;
        // Step to the instant of the next tick (never backwards), then dispatch it.
        std::uint64_t cur = s.virtualNow.load();
        while (cur < next && !s.virtualNow.compare_exchange_weak(cur, next)) {
        }
    }
    if (!quit) {
        std::uint64_t cur = s.virtualNow.load();
        while (cur < target && !s.virtualNow.compare_exchange_weak(cur, target)) {
        }
    }
    WakeAllQueues();
    return !quit;
}

} // namespace platform
