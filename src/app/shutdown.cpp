/*
 * Takes down in two stages what start-up put into g_app: ShutDown ends the session's services and
 * clients, then TearDownProcessState drops the tables, player pointers and balloons. EndSessionNow
 * and the code after the message loop share ShutDown through the shutDownDone flag.
 */
#include "app/shutdown.h"

#include "app/app_state.h"
#include "app/startup.h"
#include "platform/registry.h"
#include "platform/session_events.h"
#include "platform/status_notifier.h"
#include "platform/window_system.h"

using namespace platform;

void ShutDown() {
    if (g_app.shutDownDone) return; // the session's end ran it already
    // Set before the work, so a repeated call during it returns at once; CreateMainWindow clears
    // it again.
    g_app.shutDownDone = true;
    StopWatchingSessionEvents();
    if (g_app.sessionKey) {
        const std::int32_t value = g_app.notifySound;
        RegSetValueEx(g_app.sessionKey.get(), kNotifySoundValueName, REG_DWORD, &value, sizeof value);
    }
    g_app.trayIcon.reset();
    StopStatusNotifier();
    ClosePushChannel();
    // Must precede Uninitialize, because DestroyClient goes through the same interface.
    DestroyPlayerClient();
    if (g_app.pushService) g_app.pushService->Release();
    if (g_app.playerFunctions) g_app.playerFunctions->Uninitialize();
    g_app.sessionKey.reset(); // closed last, as the key was opened first
}

void EndSessionNow() {
    ShutDown();
    if (IsWindow(g_app.window)) DestroyWindow(g_app.window);
}

void DestroyPlayerClient() {
    if (g_app.playerFunctions && g_app.playerClient) {
        g_app.playerFunctions->DestroyClient(g_app.playerClient);
        // Zeroed so that a later call cannot destroy this client twice.
        g_app.playerClient = 0;
    }
}

void TearDownProcessState() {
    g_app.notifications.Clear();
    g_app.playerTable.Unmap();
    g_app.notifierTable.Unmap();
    // A test's own interface (set without AdoptPlayerFunctions) is the test's to release.
    g_app.playerFunctions = nullptr;
    g_app.playerModule.reset();
    g_app.playerInstance = nullptr;
    g_app.balloons.reset();
}
