/*
 * Keeps the one global state record and the operations that touch several of its members at once.
 * Connecting builds a channel from the current settings, the presenter and the carried state;
 * closing saves that state back, so it outlives each channel object. The tooltip is composed from
 * whether a channel client exists and from the account name, and player calls go through the
 * borrowed interface pointer.
 */
#include "app/app_state.h"


AppState g_app;

void ResetAppState() {
    // Goes first: closing still uses the channel and writes channelCarry, which is emptied further
    // down. In the other order the old channel's state would leak into the next life.
    ClosePushChannel();
    g_app.settings = HostSettings::BuiltIn();
    g_app.window = 0;
    g_app.taskbarCreatedMessage = 0;
    g_app.trayIcon.reset();
    g_app.balloons.reset();
    g_app.playerFunctions = nullptr;
    g_app.playerModule.detach(); // not released, as the header says
    g_app.playerClient = 0;
    g_app.playerInstance = nullptr;
    g_app.pushRenewalDone = false;
    g_app.pushRenewalWaiting = false;
    g_app.notifySound = 1;
    g_app.playerModulePath.clear();
    g_app.playerExePath.clear();
    g_app.soundPath.clear();
    g_app.deviceId.clear();
    g_app.platform.clear();
    g_app.pushService.reset();
    g_app.eventCheckArmed = false;
    g_app.eventCheckAfterResume = false;
    g_app.notifierTable.Unmap();
    g_app.playerTable.Unmap();
    g_app.notifications.Clear();
    g_app.channelCarry = {};
    g_app.shutDownDone = false;
    g_app.sessionKey.reset();
}

bool ConnectPushChannel(const std::string& clientId) {
    ClosePushChannel();
    const PushChannelSettings settings{g_app.settings.mqttBrokerHost, g_app.settings.mqttBrokerPort,
                                       g_app.settings.liveLinkHost};
    g_app.pushChannel = std::make_unique<PushChannel>(settings, g_app.presenter, g_app.channelCarry);
    return !g_app.pushChannel->Connect(clientId);
}

void ClosePushChannel() {
    if (!g_app.pushChannel) return;
    g_app.pushChannel->Close();
    // Read after Close and before reset: the object must still exist, and the next
    // ConnectPushChannel passes this value to its new channel.
    g_app.channelCarry = g_app.pushChannel->Carried();
    g_app.pushChannel.reset();
}

bool HasPushChannel() { return g_app.pushChannel && g_app.pushChannel->HasClient(); }

bool IsPushChannelConnected() { return g_app.pushChannel && g_app.pushChannel->IsConnected(); }

std::u16string AccountName() { return g_app.pushService ? g_app.pushService->State().userName : std::u16string(); }

void UpdateTrayTooltip() {
    if (!g_app.trayIcon) return;
    std::u16string text = kWindowTitle;
    const std::u16string name = AccountName();
    // A missing client takes precedence over a known name. With a client and an empty name the
    // tooltip is the bare title.
    if (!HasPushChannel()) text += u"(연결 안 됨)";
    else if (!name.empty()) text += u"(" + name + u")";
    g_app.trayIcon->SetTip(text);
}

void LogoutPushClient() {
    if (g_app.pushService) g_app.pushService->Logout();
    UpdateTrayTooltip();
}

PlayerProgram CurrentPlayerProgram() { return {g_app.playerFunctions, g_app.playerExePath}; }

void AdoptPlayerFunctions(IPlayerFunctions* functions) {
    g_app.playerFunctions = functions;
    g_app.playerModule.reset(functions);
}

bool PlayerLoggedIn() { return g_app.playerFunctions && g_app.playerFunctions->IsLoggedIn(); }

void SendLoginCommandToPlayer() { platform::SendMessage(g_app.playerClient, platform::WM_COMMAND, PLAYER_CMD_LOGIN, 0); }
