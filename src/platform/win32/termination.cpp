// The session's requests to end the program. A GUI program learns of log-off and shut-down through its
// window; a console's Ctrl+C / close (when started from one) is turned into the same posted message.
#include "platform/termination.h"

#include <atomic>

#include "platform/win32/win32_util.h"
#include "platform/win32/unmacro.h"

namespace platform {

namespace {
std::atomic<HWND> g_window{0};
std::atomic<UINT> g_message{0};
std::atomic<unsigned> g_requests{0};

BOOL WINAPI OnConsoleControl(DWORD) {
    const HWND window = g_window.load();
    if (!window) return FALSE;
    g_requests.fetch_add(1);
    ::PostMessageW(reinterpret_cast<::HWND>(window), g_message.load(), 0, 0);
    return TRUE;
}
} // namespace

void HoldTerminationSignals() {}

void PostOnTerminationSignal(HWND window, UINT message) {
    g_message.store(message);
    g_window.store(window);
    static const BOOL installed = ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    (void)installed;
}

unsigned TerminationRequestCount() { return g_requests.load(); }

} // namespace platform
