// The one process-wide state record and the constants that several parts share.
#pragma once

#include <MQTTClient.h>

#include <cstdint>
#include <memory>
#include <string>

#include "app/notification_history.h"
#include "app/settings.h"
#include "app/shared_memory.h"
#include "platform/window_system.h"
#include "player/player_interface.h"

class CTrayIcon;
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

// Private window messages.
inline constexpr platform::UINT WM_TRAY_NOTIFY = platform::WM_USER + 10;         // 1034
// WM_NOTIFICATION_CLICK and WM_LOGOUT_REQUEST come with the player's contract (player/player_interface.h).
// Posted by the connection-lost callback of the MQTT library's thread: arms TIMER_RESET_CONNECTION.
inline constexpr platform::UINT WM_ARM_CONNECTION_RESET = platform::WM_USER + 200;

// Menu commands.
inline constexpr int IDM_EXIT = 32772;
inline constexpr int IDM_LOGIN = 32774;
inline constexpr int IDM_RUN_PLAYER = 32776;
inline constexpr int IDM_NOTIFY_SOUND = 32778;
inline constexpr int IDM_RECENT_FIRST = 20000;
inline constexpr int IDM_RECENT_LAST = 20100;

struct AppState {
    HostSettings settings = HostSettings::BuiltIn();

    platform::HWND window = 0;
    platform::UINT taskbarCreatedMessage = 0;
    std::unique_ptr<CTrayIcon> trayIcon;
    notify::IUserNotification* userNotification = nullptr; // counted reference
    IPlayerFunctions* playerFunctions = nullptr;          // counted reference
    std::uintptr_t playerClient = 0;
    IPlayerInstance* playerInstance = nullptr;            // borrowed from playerFunctions
    MQTTClient mqttClient = nullptr;
    std::int32_t notifySound = 1;
    std::string playerModulePath;                         // UTF-8 file paths
    std::string playerExePath;
    std::string soundPath;
    std::u16string deviceId;
    std::u16string platform;
    std::u16string registeredDeviceId;
    std::u16string registeredPlatform;
    std::u16string userName;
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
