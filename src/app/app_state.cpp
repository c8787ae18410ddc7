#include "app/app_state.h"

#include "app/tray_icon.h"

AppState g_app;

void ResetAppState() {
    g_app.settings = HostSettings::BuiltIn();
    g_app.window = 0;
    g_app.taskbarCreatedMessage = 0;
    g_app.trayIcon.reset();
    g_app.userNotification = nullptr;
    g_app.playerFunctions = nullptr;
    g_app.playerClient = 0;
    g_app.playerInstance = nullptr;
    g_app.mqttClient = nullptr;
    g_app.pushRenewalDone = false;
    g_app.pushRenewalWaiting = false;
    g_app.notifySound = 1;
    g_app.playerModulePath.clear();
    g_app.playerExePath.clear();
    g_app.soundPath.clear();
    g_app.deviceId.clear();
    g_app.platform.clear();
    g_app.registeredDeviceId.clear();
    g_app.registeredPlatform.clear();
    g_app.userName.clear();
    g_app.pushClientRegisteredInRun = false;
    g_app.connectFailureReported = false;
    g_app.eventCheckArmed = false;
    g_app.eventCheckAfterResume = false;
    g_app.notifierTable.Unmap();
    g_app.playerTable.Unmap();
    g_app.notifications.Clear();
    g_app.lastMessageId = 0;
}
