// Windows, message queues and timers on USER32. Window procedures of the program have the Win32 signature
// in portable types; a class trampoline finds the procedure registered for the window's class, so that
// registering a class name again replaces its procedure.
//
// Timers are USER32 timers until a test installs the virtual clock; from then on the timers are kept here
// and only AdvanceVirtualClock delivers them.
#include "platform/window_system.h"

#include "platform/win32/win32_util.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>
#include "platform/win32/unmacro.h"

namespace {
HWND MessageOnlyParent() { return HWND_MESSAGE; }
} // namespace

namespace platform {

static_assert(sizeof(HWND) == sizeof(::HWND) && sizeof(WPARAM) == sizeof(::WPARAM) &&
                  sizeof(LPARAM) == sizeof(::LPARAM) && sizeof(LRESULT) == sizeof(::LRESULT),
              "handle and parameter sizes");
static_assert(WM_DESTROY == 0x0002 && WM_CLOSE == 0x0010 && WM_QUIT == 0x0012 && WM_COMMAND == 0x0111 &&
                  WM_TIMER == 0x0113 && WM_USER == 0x0400,
              "message numbers");

namespace {

::HWND Native(HWND hwnd) { return reinterpret_cast<::HWND>(hwnd); }
HWND Portable(::HWND hwnd) { return reinterpret_cast<HWND>(hwnd); }

struct TimerEntry {
    HWND hwnd = 0;
    std::uintptr_t id = 0;
    UINT periodMs = 0;
    std::uint64_t due = 0; // on the clock that runs them
    std::uint64_t armed = 0; // order of (re)arming: at a shared instant the earlier armed ticks first
};

struct State {
    std::mutex lock;
    std::map<ATOM, WNDPROC> classProcs;
    bool virtualClock = false;
    std::uint64_t virtualNow = 0;
    std::vector<TimerEntry> timers; // every armed timer, real or virtual
    std::uint64_t armCount = 0;
};

State& S() {
    static State* s = new State; // outlives every static destructor that may still post
    return *s;
}

HINSTANCE Instance() { return ::GetModuleHandleW(nullptr); }

// The program's procedures see the messages of the portable layer (WM_DESTROY, WM_PAINT, WM_CLOSE,
// WM_COMMAND, WM_TIMER, private and registered messages); the window manager's own traffic (creation,
// sizing, activation, WM_NCDESTROY, ...) is answered by USER32's default procedure.
bool ForProgram(::UINT message) {
    return message == WM_DESTROY || message == WM_PAINT || message == WM_CLOSE || message == WM_COMMAND ||
           message == WM_TIMER || message >= WM_USER;
}

// Windows inside DestroyWindow on this thread: a second destroy from the WM_DESTROY handler is refused.
thread_local std::vector<HWND> t_destroying;

LRESULT CALLBACK ClassTrampoline(::HWND hwnd, ::UINT message, ::WPARAM wParam, ::LPARAM lParam) {
    if (!ForProgram(message)) return ::DefWindowProcW(hwnd, message, wParam, lParam);
    const ATOM atom = static_cast<ATOM>(::GetClassWord(hwnd, GCW_ATOM));
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        auto it = S().classProcs.find(atom);
        if (it != S().classProcs.end()) proc = it->second;
    }
    if (!proc) return ::DefWindowProcW(hwnd, message, wParam, lParam);
    return proc(Portable(hwnd), message, wParam, lParam);
}

// Windows of the player module: the procedure travels in the window's user data.
constexpr wchar_t kProcWindowClass[] = L"QuorNotify64.ModuleWindow";

LRESULT CALLBACK ProcWindowTrampoline(::HWND hwnd, ::UINT message, ::WPARAM wParam, ::LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    const auto proc = reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!proc || !ForProgram(message)) return ::DefWindowProcW(hwnd, message, wParam, lParam);
    return proc(Portable(hwnd), message, wParam, lParam);
}

bool OwnedByThisThread(HWND hwnd) {
    return hwnd && ::IsWindow(Native(hwnd)) && ::GetWindowThreadProcessId(Native(hwnd), nullptr) == ::GetCurrentThreadId();
}

std::uint64_t NowLocked(const State& s) { return s.virtualClock ? s.virtualNow : ::GetTickCount64(); }

void ForgetTimersOf(HWND hwnd) {
    std::lock_guard<std::mutex> guard(S().lock);
    auto& timers = S().timers;
    timers.erase(std::remove_if(timers.begin(), timers.end(), [hwnd](const TimerEntry& t) { return t.hwnd == hwnd; }),
                 timers.end());
}

// USER32 may hand out a tick a few milliseconds before the period has passed on GetTickCount64 (its
// timers run on a coarser clock); such a tick waits out the rest, so no tick comes early. The period
// then restarts from the tick.
void TakeRealTick(const ::MSG& m) {
    if (m.message != WM_TIMER || m.lParam != 0) return;
    std::uint64_t wait = 0;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (S().virtualClock) return;
        const HWND hwnd = Portable(m.hwnd);
        for (TimerEntry& t : S().timers) {
            if (t.hwnd != hwnd || t.id != m.wParam) continue;
            const std::uint64_t now = ::GetTickCount64();
            if (t.due > now) wait = std::min<std::uint64_t>(t.due - now, 50);
            t.due = now + wait + t.periodMs;
            break;
        }
    }
    if (wait > 0) ::Sleep(static_cast<DWORD>(wait));
}

void Copy(const ::MSG& from, MSG& to) {
    to.hwnd = Portable(from.hwnd);
    to.message = from.message;
    to.wParam = from.wParam;
    to.lParam = from.lParam;
}

} // namespace

bool RegisterClass(const std::u16string& className, WNDPROC proc) {
    if (className.empty() || !proc) return false;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &ClassTrampoline;
    wc.hInstance = Instance();
    wc.hIcon = ::LoadIconW(Instance(), MAKEINTRESOURCEW(107));
    wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = win32::W(className);
    ATOM atom = ::RegisterClassExW(&wc);
    if (!atom) {
        // Registered before: the same class, with the new procedure.
        WNDCLASSEXW existing{};
        existing.cbSize = sizeof existing;
        atom = static_cast<ATOM>(::GetClassInfoExW(Instance(), win32::W(className), &existing));
        if (!atom || existing.lpfnWndProc != &ClassTrampoline) return false;
    }
    std::lock_guard<std::mutex> guard(S().lock);
    S().classProcs[atom] = proc;
    return true;
}

HWND CreateWindow(const std::u16string& className, const std::u16string& title) {
    // Never shown: position (1, 0), size 1 x 0.
    return Portable(::CreateWindowExW(0, win32::W(className), win32::W(title), WS_OVERLAPPEDWINDOW, 1, 0, 1, 0,
                                      nullptr, nullptr, Instance(), nullptr));
}

HWND CreateWindowWithProc(WNDPROC proc) {
    if (!proc) return 0;
    static const ATOM atom = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &ProcWindowTrampoline;
        wc.hInstance = Instance();
        wc.lpszClassName = kProcWindowClass;
        return ::RegisterClassExW(&wc);
    }();
    if (!atom) return 0;
    // A message-only window: it takes posted and sent messages and needs no desktop.
    return Portable(::CreateWindowExW(0, kProcWindowClass, L"", 0, 0, 0, 0, 0, MessageOnlyParent(), nullptr, Instance(),
                                      reinterpret_cast<void*>(proc)));
}

bool DestroyWindow(HWND hwnd) {
    if (!OwnedByThisThread(hwnd)) return false;
    if (std::find(t_destroying.begin(), t_destroying.end(), hwnd) != t_destroying.end()) return false;
    t_destroying.push_back(hwnd);
    const bool destroyed = ::DestroyWindow(Native(hwnd)) != FALSE;
    t_destroying.erase(std::find(t_destroying.begin(), t_destroying.end(), hwnd));
    if (destroyed) ForgetTimersOf(hwnd);
    return destroyed;
}

bool IsWindow(HWND hwnd) { return hwnd && ::IsWindow(Native(hwnd)) != FALSE; }

std::u16string GetWindowTitle(HWND hwnd) {
    if (!IsWindow(hwnd)) return std::u16string();
    const int length = ::GetWindowTextLengthW(Native(hwnd));
    std::u16string title(static_cast<std::size_t>(length) + 1, u'\0');
    const int copied = ::GetWindowTextW(Native(hwnd), reinterpret_cast<wchar_t*>(title.data()), length + 1);
    title.resize(copied > 0 ? static_cast<std::size_t>(copied) : 0);
    return title;
}

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return hwnd && ::PostMessageW(Native(hwnd), message, wParam, lParam) != FALSE;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!hwnd) return 0;
    return ::SendMessageW(Native(hwnd), message, wParam, lParam);
}

LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) {
        DestroyWindow(hwnd);
        return 0;
    }
    return ::DefWindowProcW(Native(hwnd), message, wParam, lParam);
}

void PostQuitMessage(int exitCode) { ::PostQuitMessage(exitCode); }

int GetMessage(MSG& msg) {
    ::MSG m{};
    const BOOL result = ::GetMessageW(&m, nullptr, 0, 0);
    if (result == -1) return -1;
    Copy(m, msg);
    if (result == 0) return 0;
    TakeRealTick(m);
    ::TranslateMessage(&m);
    return 1;
}

bool PeekMessage(MSG& msg) {
    ::MSG m{};
    if (!::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) return false;
    TakeRealTick(m);
    Copy(m, msg);
    return true;
}

LRESULT DispatchMessage(const MSG& msg) {
    ::MSG m{};
    m.hwnd = Native(msg.hwnd);
    m.message = msg.message;
    m.wParam = msg.wParam;
    // A WM_TIMER's lParam would be taken for a timer callback; the program's timers have none.
    m.lParam = msg.message == WM_TIMER ? 0 : msg.lParam;
    return ::DispatchMessageW(&m);
}

bool PumpMessages() {
    // Each timer ticks at most once per pump, so a handler slower than its period cannot keep the pump
    // going; the loop is bounded for a procedure that keeps posting to itself.
    std::vector<std::pair<::HWND, ::WPARAM>> ticked;
    for (int i = 0; i < 100000; ++i) {
        ::MSG next{};
        if (!::PeekMessageW(&next, nullptr, 0, 0, PM_NOREMOVE)) return true;
        if (next.message == WM_TIMER) {
            const std::pair<::HWND, ::WPARAM> key(next.hwnd, next.wParam);
            if (std::find(ticked.begin(), ticked.end(), key) != ticked.end()) return true;
            ticked.push_back(key);
        }
        MSG msg;
        if (!PeekMessage(msg)) return true;
        if (msg.message == WM_QUIT) return false;
        DispatchMessage(msg);
    }
    return true;
}

std::uintptr_t SetTimer(HWND hwnd, std::uintptr_t id, UINT elapseMs) {
    if (id == 0 || !OwnedByThisThread(hwnd)) return 0;
    elapseMs = std::clamp<UINT>(elapseMs, 10u, 0x7FFFFFFFu);
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.virtualClock && ::SetTimer(Native(hwnd), id, elapseMs, nullptr) == 0) return 0;
    auto it = std::find_if(s.timers.begin(), s.timers.end(),
                           [&](const TimerEntry& t) { return t.hwnd == hwnd && t.id == id; });
    if (it == s.timers.end()) it = s.timers.insert(s.timers.end(), TimerEntry{hwnd, id, 0, 0});
    it->periodMs = elapseMs;
    it->due = NowLocked(s) + elapseMs;
    it->armed = ++s.armCount;
    return id;
}

bool KillTimer(HWND hwnd, std::uintptr_t id) {
    if (id == 0 || !OwnedByThisThread(hwnd)) return false;
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = std::find_if(s.timers.begin(), s.timers.end(),
                           [&](const TimerEntry& t) { return t.hwnd == hwnd && t.id == id; });
    if (it == s.timers.end()) return false;
    s.timers.erase(it);
    if (!s.virtualClock) ::KillTimer(Native(hwnd), id);
    return true;
}

UINT RegisterWindowMessage(const std::u16string& name) {
    if (name.empty()) return 0;
    return ::RegisterWindowMessageW(win32::W(name));
}

std::uint64_t GetTickCount64() {
    std::lock_guard<std::mutex> guard(S().lock);
    return NowLocked(S());
}

void InstallVirtualClock() {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.virtualClock) return;
    const std::uint64_t realNow = ::GetTickCount64();
    for (TimerEntry& t : s.timers) {
        ::KillTimer(Native(t.hwnd), t.id);
        t.due = t.due > realNow ? t.due - realNow : 0; // the time it had left, from virtual 0
    }
    s.virtualNow = 0;
    s.virtualClock = true;
}

bool AdvanceVirtualClock(std::uint64_t ms) {
    State& s = S();
    bool virtualClock = false;
    std::uint64_t target = 0;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        virtualClock = s.virtualClock;
        target = s.virtualNow + ms;
    }
    if (!PumpMessages()) return false;
    if (!virtualClock) return true;
    const DWORD thread = ::GetCurrentThreadId();
    for (;;) {
        TimerEntry next;
        bool found = false;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            for (const TimerEntry& t : s.timers) {
                if (t.due > target) continue;
                if (::GetWindowThreadProcessId(Native(t.hwnd), nullptr) != thread) continue;
                if (!found || t.due < next.due || (t.due == next.due && t.armed < next.armed)) next = t, found = true;
            }
            if (!found) {
                s.virtualNow = target;
                break;
            }
            if (next.due > s.virtualNow) s.virtualNow = next.due;
            for (TimerEntry& t : s.timers)
                if (t.hwnd == next.hwnd && t.id == next.id) {
                    t.due = s.virtualNow + t.periodMs;
                    t.armed = ++s.armCount;
                }
        }
        if (!IsWindow(next.hwnd)) {
            ForgetTimersOf(next.hwnd);
            continue;
        }
        MSG tick;
        tick.hwnd = next.hwnd;
        tick.message = WM_TIMER;
        tick.wParam = next.id;
        DispatchMessage(tick);
        if (!PumpMessages()) return false;
    }
    return PumpMessages();
}

} // namespace platform
