// The one process-wide state record and the constants that several parts share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/notification_history.h"
#include "app/settings.h"
#include "app/shared_memory.h"
#include "platform/window_system.h"
#include "player/player_interface.h"

class CTrayIcon;
// The MQTT library's client handle, opaque here: only the push channel (src/pushchannel/) uses it as the
// library's MQTTClient, which is the same pointer type.
using MqttClientHandle = void*;
namespace notify { class IUserNotification; }

// Window class, title and icon.
inline constexpr char16_t kWindowClassName[] = u"QuorNotify64";
inline constexpr char16_t kWindowTitle[] = u"오르빅TV va vir-64비트";
inline constexpr int IDI_MAIN_ICON = 107;
inline constexpr int IDR_TRAY_MENU = 129;

// Window timers.
inline constexpr std::uintptr_t TIMER_LOGIN_PROMPT = 0x1234;
inline constexpr std::uintptr_t TIMER_CONNECTION_CHECK = 0x1235;
inline constexpr std::uintptr_t TIMER_RESET_CONNECTION = 0x1236;
inline constexpr platform::UINT LOGIN_PROMPT_DELAY_MS = 5000;
inline constexpr platform::UINT FIRST_CONNECTION_CHECK_MS = 3000;
inline constexpr platform::UINT CONNECTION_CHECK_PERIOD_MS = 300000;
inline constexpr platform::UINT RESET_CONNECTION_DELAY_MS = 500;
// One connection check, in addition to the cadence, a random while after a resume or the network's return.
inline constexpr std::uintptr_t TIMER_EVENT_CHECK = 0x1237;
inline constexpr platform::UINT EVENT_CHECK_DELAY_MIN_MS = 1000;
inline constexpr platform::UINT EVENT_CHECK_DELAY_MAX_MS = 10000;

// Private window messages.
inline constexpr platform::UINT WM_TRAY_NOTIFY = platform::WM_USER + 10;         // 1034
// WM_NOTIFICATION_CLICK and WM_LOGOUT_REQUEST come with the player's contract (player/player_interface.h).
// Posted by the connection-lost callback of the MQTT library's thread: arms TIMER_RESET_CONNECTION.
inline constexpr platform::UINT WM_ARM_CONNECTION_RESET = platform::WM_USER + 200;
// From the session's watcher (platform/session_events.h): the session ends (on Windows sent from
// WM_ENDSESSION, so the shutdown runs before the call returns), the machine resumed, the network is back.
inline constexpr platform::UINT WM_SESSION_ENDING = platform::WM_USER + 201;
inline constexpr platform::UINT WM_MACHINE_RESUMED = platform::WM_USER + 202;
inline constexpr platform::UINT WM_NETWORK_BACK = platform::WM_USER + 203;
// Posted by the delivery callback after a push over the size limit: the connection is renewed.
inline constexpr platform::UINT WM_RENEW_PUSH_CONNECTION = platform::WM_USER + 204;
// Posted by the push delivery thread once a notification joined the recent list: the tray menu is told.
inline constexpr platform::UINT WM_RECENT_CHANGED = platform::WM_USER + 210;

// Menu commands.
inline constexpr int IDM_EXIT = 32772;
inline constexpr int IDM_LOGIN = 32774;
inline constexpr int IDM_RUN_PLAYER = 32776;
inline constexpr int IDM_NOTIFY_SOUND = 32778;
inline constexpr int IDM_RECENT_FIRST = 20000;
inline constexpr int IDM_RECENT_LAST = 20100;

// Threads: the main thread owns every member. The MQTT library's threads (delivery, connection lost) read
// `window`, `notifySound`, the player pointers, `settings`, `soundPath` and the balloon object, and write
// the notification history, which has a lock of its own. Of these, `window` and `notifySound` are atomic: the sound is switched by a menu command while pushes
// arrive, and the connection-lost thread may still be on its way out when a test resets the state. The
// others are written only while none of those threads exists (start-up sets them before the message loop,
// whose first timer connects the channel and so starts the threads; shutdown clears them after the
// channel's close has waited for its callbacks), so the thread start and the close order them.
struct AppState {
    HostSettings settings = HostSettings::BuiltIn();

    std::atomic<platform::HWND> window{0};                // the library's threads read it relaxed
    platform::UINT taskbarCreatedMessage = 0;
    std::unique_ptr<CTrayIcon> trayIcon;
    notify::IUserNotification* userNotification = nullptr; // counted reference
    IPlayerFunctions* playerFunctions = nullptr;          // counted reference
    std::uintptr_t playerClient = 0;
    IPlayerInstance* playerInstance = nullptr;            // borrowed from playerFunctions
    MqttClientHandle mqttClient = nullptr;
    // The renewal of the connection after a push over the size limit: done in this check period, and one
    // more asked for, which the next check does.
    bool pushRenewalDone = false;
    bool pushRenewalWaiting = false;
    std::atomic<std::int32_t> notifySound{1};             // read relaxed per push: nothing travels with it
    std::string playerModulePath;                         // UTF-8 file paths
    std::string playerExePath;
    std::string soundPath;
    std::u16string deviceId;
    std::u16string platform;
    std::u16string registeredDeviceId;
    std::u16string registeredPlatform;
    std::u16string userName;
    bool pushClientRegisteredInRun = false; // a record was made or updated since start-up (diagnostics)
    bool connectFailureReported = false;    // the current outage's failed connect is in the journal
    bool eventCheckArmed = false;           // TIMER_EVENT_CHECK runs: a further event does not postpone it
    bool eventCheckAfterResume = false;     // a resume is among its events
    CSharedMemory notifierTable;
    CSharedMemory playerTable;

    // Shared with the MQTT delivery thread, which writes it; its own lock orders the two.
    NotificationHistory notifications;
    std::uint64_t lastMessageId = 0; // the duplicate test's state: delivery thread only
};

extern AppState g_app;

inline constexpr char16_t kPlatformText[] = u"windows";

// Puts every member back to its initial value (tests run several lives of the program in one process).
// Removes a tray icon that is left and unmaps the tables; does not release what the counted references
// refer to.
void ResetAppState();
