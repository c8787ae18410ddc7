// The session's end and the machine's resume come to the main window (a top-level window) as messages of
// the window manager, taken here by a subclass procedure in front of the window's own; the network's
// return comes from NotifyAddrChange, waited for on a thread of its own.
#include "platform/session_events.h"

#include "platform/win32/win32_util.h"

#include <iphlpapi.h>

#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/win32/unmacro.h"

namespace platform {

namespace {

struct Watch {
    ::HWND window = nullptr;
    SessionEventMessages messages;
    ::WNDPROC windowProc = nullptr; // the window's own procedure, called for everything else
    HANDLE stop = nullptr;
    std::thread addresses;
};

std::mutex g_lock;
Watch* g_watch = nullptr; // read by the subclass procedure on the window's thread

bool HasDefaultRoute() {
    ULONG size = 0;
    if (::GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
    std::vector<unsigned char> buffer(size);
    auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
    if (::GetIpForwardTable(table, &size, FALSE) != NO_ERROR) return false;
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
        if (table->table[i].dwForwardDest == 0 && table->table[i].dwForwardMask == 0) return true;
    return false;
}

// Waits for address changes until `stop`; tells the window when a default route has come back.
void WatchAddresses(::HWND window, UINT message, HANDLE stop) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!overlapped.hEvent) return;
    bool hadDefault = HasDefaultRoute();
    for (;;) {
        HANDLE handle = nullptr;
        if (::NotifyAddrChange(&handle, &overlapped) != ERROR_IO_PENDING) break;
        HANDLE waits[2] = {stop, overlapped.hEvent};
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
            ::CancelIPChangeNotify(&overlapped);
            break;
        }
        const bool hasDefault = HasDefaultRoute();
        if (hasDefault && !hadDefault) ::PostMessageW(window, message, 0, 0);
        hadDefault = hasDefault;
    }
    ::CloseHandle(overlapped.hEvent);
}

LRESULT CALLBACK SessionProc(::HWND hwnd, ::UINT message, ::WPARAM wParam, ::LPARAM lParam) {
    Watch* w = g_watch;
    if (!w) return ::DefWindowProcW(hwnd, message, wParam, lParam);
    const ::WNDPROC own = w->windowProc;
    switch (message) {
    case WM_QUERYENDSESSION:
        if (w->messages.sessionEnded) return TRUE;
        break;
    case WM_ENDSESSION:
        // The session ends once this returns: the program's shutdown runs inside the call.
        if (wParam && w->messages.sessionEnded) {
            ::SendMessageW(hwnd, w->messages.sessionEnded, 0, 0);
            return 0;
        }
        break;
    case WM_POWERBROADCAST:
        if (wParam == PBT_APMRESUMEAUTOMATIC && w->messages.resumed) ::PostMessageW(hwnd, w->messages.resumed, 0, 0);
        break;
    default: break;
    }
    return ::CallWindowProcW(own, hwnd, message, wParam, lParam);
}

} // namespace

void WatchSessionEvents(HWND window, const SessionEventMessages& messages) {
    StopWatchingSessionEvents();
    ::HWND native = reinterpret_cast<::HWND>(window);
    if (!::IsWindow(native)) return;
    Watch* w = new (std::nothrow) Watch;
    if (!w) return;
    w->window = native;
    w->messages = messages;
    w->windowProc = reinterpret_cast<::WNDPROC>(::GetWindowLongPtrW(native, GWLP_WNDPROC));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_watch = w;
    }
    ::SetWindowLongPtrW(native, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SessionProc));
    if (messages.networkBack) {
        w->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (w->stop) {
            try {
                w->addresses = std::thread(WatchAddresses, native, messages.networkBack, w->stop);
            } catch (const std::system_error&) { // no thread: the network's return is not told
            }
        }
    }
}

void StopWatchingSessionEvents() {
    Watch* w = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        w = g_watch;
    }
    if (!w) return;
    if (::IsWindow(w->window) &&
        ::GetWindowLongPtrW(w->window, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&SessionProc))
        ::SetWindowLongPtrW(w->window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(w->windowProc));
    if (w->stop) ::SetEvent(w->stop);
    if (w->addresses.joinable()) w->addresses.join();
    if (w->stop) ::CloseHandle(w->stop);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_watch = nullptr;
    }
    // The subclass procedure may still be on the stack (a shutdown run from WM_ENDSESSION); it reads
    // nothing of the watch once its call into the window's procedure has begun.
    delete w;
}

} // namespace platform
