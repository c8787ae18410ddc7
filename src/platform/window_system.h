// Windows, their message queue and timers: the program's hidden window and the player module's client
// window live here. Semantics follow the Win32 calls of the same names, reduced to what the program uses.
// None of these functions throws.
//
// - A window belongs to the thread that created it; that thread's queue receives its posted messages and
//   timers, and GetMessage on that thread dispatches them. Posting from any thread is safe. When a thread
//   ends, its windows are removed (without WM_DESTROY) and calls still waiting for them return 0.
// - SendMessage from the owning thread calls the window procedure directly; from another thread it queues
//   the call and waits until the owning thread has run it inside GetMessage, PeekMessage, PumpMessages,
//   AdvanceVirtualClock or its own SendMessage wait. A window destroyed before it ran the call answers 0.
// - Order of retrieval: calls sent from other threads, posted messages, WM_QUIT, then due timers.
// - Timers: SetTimer on an existing id restarts its period; a due timer arrives as WM_TIMER (wParam = id)
//   when no posted message is waiting, at most one tick at a time, and its period restarts when the tick
//   is taken; a timer keeps firing every period until KillTimer, which also drops a tick not yet taken.
//   Periods are clamped to 10 .. 0x7FFFFFFF ms. SetTimer and KillTimer work on the calling thread's windows.
// - A handle is a non-zero 64-bit value carrying the owner's process id, the owner's start time and a
//   serial, so another process can tell whether the owner still runs (IsWindow): a handle of this process
//   is live while its window exists; one of another process while a process with that id and that start
//   time exists (a zombie counts as dead, and so does a reused process id).
//   Layout, from bit 63 down: 1 bit always 0 | 22 bits process id | 30 bits start time (the low bits of
//   field 22 of /proc/<pid>/stat, clock ticks since boot) | 11 bits serial, so a handle prints as 16 hex
//   digits and stays positive as a signed value.
// - The clock is monotonic; tests install a virtual clock that only AdvanceVirtualClock moves, so long
//   cadences run in milliseconds and in a fixed order.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

using HWND = std::uintptr_t;
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010; // DefWindowProc destroys the window
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

struct MSG {
    HWND hwnd = 0;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// Registers a window class: its name and window procedure. Registering a name again replaces the procedure.
bool RegisterClass(const std::u16string& className, WNDPROC proc);
// Creates a window of a registered class, owned by the calling thread. 0 when the class is unknown.
HWND CreateWindow(const std::u16string& className, const std::u16string& title);
// Creates a window with its own procedure (used for windows of the player module), owned by the calling thread.
HWND CreateWindowWithProc(WNDPROC proc);
// Sends WM_DESTROY to the window, then removes it with its timers and queued messages. False for an unknown
// window, a window of another thread, or one already being destroyed.
bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);
std::u16string GetWindowTitle(HWND hwnd);

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// 0 for every message; WM_CLOSE first destroys the window.
LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Posts WM_QUIT with this exit code to the calling thread's queue; it is taken after the posted messages.
void PostQuitMessage(int exitCode);

// Waits for the next message of the calling thread; 0 for WM_QUIT (msg.wParam holds its exit code), else 1;
// -1 only when the thread's queue cannot be made.
int GetMessage(MSG& msg);
// Takes the next message without waiting; false when there is none (posted messages first, then due timers).
bool PeekMessage(MSG& msg);
LRESULT DispatchMessage(const MSG& msg);
// Dispatches every posted message and due timer of the calling thread without waiting; false once WM_QUIT was seen.
bool PumpMessages();

// Returns the timer id, 0 on failure (id 0, unknown window or a window of another thread).
std::uintptr_t SetTimer(HWND hwnd, std::uintptr_t id, UINT elapseMs);
bool KillTimer(HWND hwnd, std::uintptr_t id);

// The same name gives the same number within the process (ASCII letters compare without case); numbers lie
// in 0xC000..0xFFFF; 0 for an empty name.
UINT RegisterWindowMessage(const std::u16string& name);

// Milliseconds on the active clock (monotonic, or the virtual clock once installed).
std::uint64_t GetTickCount64();
// Replaces the monotonic clock by a virtual one for the whole process, starting at 0; armed timers keep the
// time they had left. Installing it again changes nothing. Tests only.
void InstallVirtualClock();
// On the owning thread: moves the virtual clock forward by ms, dispatching on the way every posted message
// and every timer in the order of its due time (each WM_TIMER at its own virtual instant). Returns false
// once WM_QUIT was seen (the clock then stays at that instant). Without a virtual clock it only pumps.
bool AdvanceVirtualClock(std::uint64_t ms);

} // namespace platform
