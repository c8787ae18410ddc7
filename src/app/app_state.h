// The program's state: where the subsystems' objects are made and wired (start-up, the window procedure,
// shutdown), and the constants that the program's parts share. One record per program (g_app); tests of
// the parts below build their own objects instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/notification_history.h"
#include "app/push_presenter.h"
#include "app/settings.h"
#include "app/shared_memory.h"
#include "app/tray_icon.h"
#include "app/tray_menu.h"
#include "notify/balloon.h"
#include "platform/registry.h"
#include "platform/window_system.h"
#include "player/player_interface.h"
#include "player/counted_ref.h"
#include "player/player_links.h"
#include "pushchannel/push_channel.h"
#include "pushservice/push_client.h"

// Window class, title and icon.
inline constexpr char16_t kWindowClassName[] = u"QuorNotify64";
inline constexpr char16_t kWindowTitle[] = u"오르빅TV va vir-64비트";
inline constexpr int IDI_MAIN_ICON = 107;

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

// The menu commands stand in the tray menu's table (app/tray_menu.h).

// Threads: the main thread owns every member. The push channel's threads (delivery, connection lost)
// reach the presenter, which reads `window`, `notifySound`, the player pointers, `settings`, `soundPath`
// and the balloons, and writes the notification history, which has a lock of its own. Of these, `window`
// and `notifySound` are atomic: the sound is switched by a menu command while pushes arrive, and the
// connection-lost thread may still be on its way out when a test resets the state. The others are written
// only while none of those threads exists (start-up sets them before the message loop, whose first timer
// connects the channel and so starts the threads; shutdown clears them after the channel's close has
// waited for its callbacks), so the thread start and the close order them.
struct AppState {
    HostSettings settings = HostSettings::BuiltIn();

    std::atomic<platform::HWND> window{0};                // the library's threads read it relaxed
    platform::UINT taskbarCreatedMessage = 0;
    std::unique_ptr<CTrayIcon> trayIcon;
    std::unique_ptr<notify::Balloons> balloons;           // null without a notification service
    // The player module's interface: the program's one counted reference to it, and the pointer every part
    // uses (a test may set the pointer alone, to an interface of its own).
    CountedRef<IPlayerFunctions> playerModule;
    IPlayerFunctions* playerFunctions = nullptr;          // borrowed from playerModule
    std::uintptr_t playerClient = 0;
    IPlayerInstance* playerInstance = nullptr;            // borrowed from playerFunctions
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
    bool eventCheckArmed = false;           // TIMER_EVENT_CHECK runs: a further event does not postpone it
    bool eventCheckAfterResume = false;     // a resume is among its events
    CSharedMemory notifierTable;
    CSharedMemory playerTable;
    bool shutDownDone = false;              // this window's shutdown has run (the session's end runs it early)
    // The session's settings key: opened by StartSession, written and closed by ShutDown.
    platform::KeyPtr sessionKey;

    // The session's push-service client: made by StartSession, once the player and the device id are known.
    std::unique_ptr<PushServiceClient> pushService;

    // Shared with the push channel's delivery thread, which writes it; its own lock orders the two.
    NotificationHistory notifications;
    // Shows what the channel lets through: the history, the player or a balloon, the sound.
    PushPresenter presenter{*this};
    // One channel per client: made by a connect, gone with its close.
    std::unique_ptr<PushChannel> pushChannel;
    // What one channel hands to the next: the duplicate test's state, whether the outage is told.
    PushChannelCarry channelCarry;
};

extern AppState g_app;

// Puts every member back to its initial value (tests run several lives of the program in one process).
// Removes a tray icon that is left and unmaps the tables; does not release what the counted references
// refer to.
void ResetAppState();

// The push channel of g_app, from its settings and with its presenter, connected with the client id; the
// channel (and its client) stays even when the connect fails. Main thread only.
bool ConnectPushChannel(const std::string& clientId);
// Closes and discards g_app's channel; nothing without one.
void ClosePushChannel();
// Whether g_app has a channel client, and whether it is connected.
bool HasPushChannel();
bool IsPushChannelConnected();
// The account's name as the push service reported it; empty before the session's client.
std::u16string AccountName();
// Rewrites the tray icon's tooltip from the connection state and the account name; nothing without an icon.
void UpdateTrayTooltip();
// Logs the session's client out of the push service and refreshes the tooltip.
void LogoutPushClient();
// The player module and program as the links need them.
PlayerProgram CurrentPlayerProgram();
// Hands the program a counted reference to the player module's interface (as its loading does): owned by
// AppState.playerModule, used through AppState.playerFunctions, released by TearDownProcessState.
void AdoptPlayerFunctions(IPlayerFunctions* functions);
// Whether the player module is there and logged in.
bool PlayerLoggedIn();
// PLAYER_CMD_LOGIN to the notifier's client window of the player.
void SendLoginCommandToPlayer();
