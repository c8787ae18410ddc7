// The one way tests reach the program's own state (g_app): for tests whose subject is the window
// procedure, the start-up and shutdown, or the wiring of the app's objects. Tests of an object build that
// object instead. `AppSession` puts the state back at its start and its end; its steps stand for what the
// program's start-up, the push service or the player would have set. The free functions below run the
// program's main window in the test process as the program starts and ends it (Linux and Windows alike).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/startup.h"
#include "app/window_proc.h"
#include "device/device_id.h"
#include "platform/window_system.h"
#include "support/peers.h"
#include "support/test_support.h"

namespace qntest {

// A channel whose client tried a loopback port where nothing listens: the tooltip only asks whether one
// exists.
inline bool CreateUnconnectedPushClient(const std::string& clientId) {
    g_app.settings.mqttBrokerHost = "127.0.0.1";
    g_app.settings.mqttBrokerPort = 1;
    ConnectPushChannel(clientId);
    return HasPushChannel();
}

// The session's push-service client, knowing what the service reported (by default only this account
// name).
inline void SetPushClientState(const PushClientState& state, const PushServiceSettings& settings = {}) {
    g_app.pushService = std::make_unique<PushServiceClient>(settings, nullptr, u"", u"", state);
}
inline void SetAccountName(const std::u16string& name) { SetPushClientState(PushClientState{{}, {}, name}); }

// What the session's push-service client knows (all empty before there is one).
inline const PushClientState& SessionPushState() {
    static const PushClientState none;
    return g_app.pushService ? g_app.pushService->State() : none;
}
// Whether the session's push-service client holds a registration.
inline bool IsPushClientRegistered() { return g_app.pushService && g_app.pushService->IsRegistered(); }
// The duplicate test's state: the channel's while there is one, else the one carried over.
inline std::uint64_t LastPushMessageId() {
    return g_app.pushChannel ? g_app.pushChannel->LastMessageId() : g_app.channelCarry.lastMessageId;
}

class AppSession {
public:
    AppSession() { ResetAppState(); }
    ~AppSession() { End(); }
    AppSession(const AppSession&) = delete;
    AppSession& operator=(const AppSession&) = delete;

    // Removes the icon, destroys the window, closes the channel and puts the state back; before the test
    // lets go of the peers the state points at (a second call finds nothing left).
    void End() {
        g_app.trayIcon.reset();
        if (g_app.window && platform::IsWindow(g_app.window)) platform::DestroyWindow(g_app.window);
        ClosePushChannel();
        ResetAppState();
    }

    // What the program's settings name (broker, push service, CA file, player folders, trust anchors).
    HostSettings& Settings() { return g_app.settings; }
    void SetBroker(const std::string& host, int port) {
        g_app.settings.mqttBrokerHost = host;
        g_app.settings.mqttBrokerPort = port;
    }

    // The program's window procedure on a window of the test's, so that what is posted is handled as in
    // the program; 0 when it was not created.
    platform::HWND OpenWindow() {
        g_app.window = platform::CreateWindowWithProc(MainWindowProc);
        return g_app.window;
    }
    // The program's window as its start-up creates it (class, timers, tray icon); false when it is not.
    bool CreateProgramWindow() { return RegisterMainWindowClass() && CreateMainWindow(); }
    platform::HWND Window() const { return g_app.window; }
    // The tray icon as the window's creation makes it; a new taskbar is announced by this message.
    void AddTrayIcon() { RecreateTrayIcon(); }
    void RemoveTrayIcon() { g_app.trayIcon.reset(); }
    bool HasTrayIcon() const { return g_app.trayIcon != nullptr; }
    void WatchTaskbarCreated() { g_app.taskbarCreatedMessage = platform::RegisterWindowMessage(u"TaskbarCreated"); }

    // The player module's interface and instance as the test's own (released by the test), or none.
    void SetPlayerFunctions(IPlayerFunctions* functions) { g_app.playerFunctions = functions; }
    void SetPlayerInstance(IPlayerInstance* instance) { g_app.playerInstance = instance; }
    IPlayerFunctions* PlayerFunctions() const { return g_app.playerFunctions; }
    std::uintptr_t PlayerClient() const { return g_app.playerClient; }
    void SetPlayerProgram(const std::string& path) { g_app.playerExePath = path; }
    const std::string& PlayerProgram() const { return g_app.playerExePath; }
    void SetPlayerModulePath(const std::string& path) { g_app.playerModulePath = path; }
    const std::string& PlayerModulePath() const { return g_app.playerModulePath; }
    void SetSoundPath(const std::string& path) { g_app.soundPath = path; }
    const std::string& SoundPath() const { return g_app.soundPath; }
    void SetNotifySound(std::int32_t value) { g_app.notifySound = value; }
    std::int32_t NotifySound() const { return g_app.notifySound; }
    // The notifier as a client of this player, as the session's start makes it (functions, client, instance).
    void MakePlayerClient(IPlayerFunctions* functions) {
        g_app.playerFunctions = functions;
        g_app.playerClient = functions->CreateClient(g_app.window, 0, 5107, 0);
        g_app.playerInstance = functions->GetInstance(g_app.playerClient);
    }
    // Ends that client (DestroyPlayerClient) and forgets the instance.
    void EndPlayerClient() {
        DestroyPlayerClient();
        g_app.playerInstance = nullptr;
    }
    // The session's push-service client, as the session's start makes it from the settings, the player,
    // the device id and the platform.
    void MakePushServiceClient() {
        g_app.pushService = std::make_unique<PushServiceClient>(
            PushServiceSettings{g_app.settings.pushApiHost, g_app.settings.httpsCaFile}, g_app.playerFunctions,
            g_app.deviceId, g_app.platform);
    }
    void SetDeviceId(const std::u16string& id) { g_app.deviceId = id; }
    void SetPlatform(const std::u16string& platform) { g_app.platform = platform; }
    const std::u16string& DeviceId() const { return g_app.deviceId; }
    void SetBalloons(std::unique_ptr<notify::Balloons> balloons) { g_app.balloons = std::move(balloons); }
    notify::Balloons* Balloons() const { return g_app.balloons.get(); }
    PushSink& Presenter() { return g_app.presenter; }
    const PushChannel* Channel() const { return g_app.pushChannel.get(); }
    NotificationHistory& Notifications() { return g_app.notifications; }
    void AddRecent(const std::u16string& title, const std::u16string& text) {
        g_app.notifications.AddRecent(title, text, u"live://" + title);
    }
};

// The program's state for a new run: the broker on loopback `brokerPort`, the push service at
// `pushApiHost`, the stand-in player program and the shared tables mapped.
inline void PrepareMainWindowRun(int brokerPort, const std::string& pushApiHost) {
    ResetAppState();
    ResetDeviceIdCacheForTests();
    g_app.settings.mqttBrokerHost = "127.0.0.1";
    g_app.settings.mqttBrokerPort = brokerPort;
    g_app.settings.pushApiHost = pushApiHost;
    g_app.playerExePath = DevPlayerDir() + "/QuorPlayer64.exe";
    g_app.notifierTable.MapTable(kNotifierTableName);
    g_app.playerTable.MapTable(kPlayerTableName);
}

// A player object of the development module handed to the program, as the module's loading does; null
// (and nothing handed over) with the reason in *error when it does not load.
inline std::optional<LoadedDevPlayer> HandOverDevPlayer(const TempDir& dir, const Json::Value& config,
                                                        std::string* error) {
    std::optional<LoadedDevPlayer> player = LoadDevPlayer(dir, config, error);
    if (!player) return std::nullopt;
    AdoptPlayerFunctions(player->functions);
    g_app.playerFunctions->SetProductName(0, u"QuorPlayer64");
    return player;
}

// The program's window class and window, then its steps up to the message loop; false, and no session,
// when the window is not created.
inline bool OpenMainWindow() {
    RegisterMainWindowClass();
    if (!CreateMainWindow()) return false;
    StartSession();
    return true;
}

// Ends the run as the program does once its loop has ended; destroys the window first when it is alive.
inline void EndMainWindowRun() {
    if (platform::IsWindow(g_app.window)) platform::DestroyWindow(g_app.window);
    for (int i = 0; i < 10 && platform::AdvanceVirtualClock(0); ++i) {
    } // takes the WM_QUIT, so the next run starts with an empty queue
    ShutDown();
    TearDownProcessState();
}

} // namespace qntest
