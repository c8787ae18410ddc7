// A run of the program's main window in the test process, as the program starts and ends it: the steps
// the main window's tests share on Linux and on Windows.
#pragma once

#include <json/json.h>

#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/startup.h"
#include "device/device_id.h"
#include "platform/window_system.h"
#include "support/peers.h"
#include "support/test_support.h"

namespace qntest {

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
