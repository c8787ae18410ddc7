#include "app/window_proc.h"

#include "app/app_state.h"
#include "app/shutdown.h"
#include "app/tray_icon.h"
#include "platform/journal_lines.h"
#include "platform/sound.h"
#include "platform/text.h"
#include "player/click_callback.h"
#include "player/player_links.h"

#include <random>

using namespace platform;

namespace {

void OnNotificationClick(WPARAM wParam, LPARAM lParam) {
    if (wParam == 0 || static_cast<WPARAM>(lParam) != wParam) return;
    if (auto link = g_app.notifications.TakePendingLink(static_cast<std::uintptr_t>(lParam))) OpenPlayerLink(CurrentPlayerProgram(), g_app.window, *link);
}

void OnLogoutRequest(WPARAM wParam, LPARAM lParam) {
    if (wParam != LOGOUT_REQUEST_PARAM || static_cast<WPARAM>(lParam) != LOGOUT_REQUEST_PARAM || !g_app.playerInstance) return;
    LogoutPushClient();
    if (PlayerLoggedIn()) SendLoginCommandToPlayer();
    g_app.playerInstance->CompleteLogout();
}

void OnLoginPromptTimer() {
    KillTimer(g_app.window, TIMER_LOGIN_PROMPT);
    IPlayerInstance* instance = g_app.playerInstance;
    if (!instance || instance->IsPromptBlocked() || !g_app.playerFunctions || g_app.playerFunctions->IsLoggedIn() ||
        instance->IsLoginPending())
        return;
    const std::u16string callback = ClickCallbackText(g_app.playerClient, WM_COMMAND, PLAYER_CMD_LOGIN, 0);
    instance->ShowNotification(false, kWindowTitle, kLoginPromptText, callback.c_str(), u"", u"", u"", u"", u"",
                               kLoginPromptShowTimeMs);
    if (g_app.notifySound != 0) PlaySound(g_app.soundPath);
}

// Discards the client as the reset does, before its time: a reset armed for it has nothing left to do.
void DiscardPushChannel() {
    KillTimer(g_app.window, TIMER_RESET_CONNECTION);
    ClosePushChannel();
}

// The renewal of this check period: the client goes, and a new one connects.
void RenewPushChannel() {
    g_app.pushRenewalDone = true;
    WriteJournal(JournalEvent::BrokerRenewed);
    DiscardPushChannel();
}

// The MQTT library keeps its read buffer grown to the largest packet it has read for as long as the client
// lives, so after a push over the size limit the client is discarded as the reset does and a new one
// connects at once. Once a check period: a broker that keeps sending such pushes gets a renewal at each
// check, not a reconnect loop.
void OnOversizedPush() {
    if (!HasPushChannel()) return;
    if (g_app.pushRenewalDone) {
        if (!g_app.pushRenewalWaiting)
            WriteJournal(JournalEvent::BrokerRenewalAtNextCheck);
        g_app.pushRenewalWaiting = true;
        return;
    }
    RenewPushChannel();
    if (!g_app.deviceId.empty()) ConnectPushChannel(ToAnsiCodePage(g_app.deviceId));
    UpdateTrayTooltip();
}

// The connection check. `discardSuspect`: a check after a resume or the network's return, where a client
// without a connection is discarded now and replaced in the same check (a regular check leaves that to the
// reset and the next tick); after a resume also a client that still counts as connected, since its
// connection spanned the sleep and may be dead without the library knowing for up to its keep-alive.
void CheckConnection(bool discardSuspect, bool afterResume) {
    const bool wasConnected = IsPushChannelConnected();
    if (discardSuspect && HasPushChannel() && (afterResume || !wasConnected)) DiscardPushChannel();
    if (!HasPushChannel()) {
        if (g_app.deviceId.empty()) return;
        ConnectPushChannel(ToAnsiCodePage(g_app.deviceId));
    } else if (!wasConnected) {
        SetTimer(g_app.window, TIMER_RESET_CONNECTION, RESET_CONNECTION_DELAY_MS);
    }
    // The tooltip follows every change of the connection, not only a registration: a run without a player
    // or an account connects without ever registering.
    bool tooltipStale = IsPushChannelConnected() != wasConnected;
    PushServiceClient* service = g_app.pushService.get();
    if (service && IsPushChannelConnected() && PlayerLoggedIn() && !service->IsRegistered()) {
        if (service->State().userName.empty()) service->FetchUserName();
        service->Update();
        tooltipStale = true;
    }
    if (tooltipStale) UpdateTrayTooltip();
}

void OnConnectionCheckTimer() {
    SetTimer(g_app.window, TIMER_CONNECTION_CHECK, CONNECTION_CHECK_PERIOD_MS);
    g_app.pushRenewalDone = false;
    if (g_app.pushRenewalWaiting && HasPushChannel()) {
        // The renewal asked for since the last one: this check discards the client and connects anew.
        RenewPushChannel();
    }
    g_app.pushRenewalWaiting = false;
    CheckConnection(false, false);
}

std::function<UINT()>& EventCheckDelaySource() {
    static std::function<UINT()> source;
    return source;
}

UINT RandomEventCheckDelay() {
    static std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<UINT>(EVENT_CHECK_DELAY_MIN_MS, EVENT_CHECK_DELAY_MAX_MS)(generator);
}

// A resume or the network's return: one check a random while later. Events that come meanwhile join it.
void ArmEventCheck(bool afterResume) {
    if (!g_app.window) return;
    g_app.eventCheckAfterResume = g_app.eventCheckAfterResume || afterResume;
    if (g_app.eventCheckArmed) return;
    const auto& source = EventCheckDelaySource();
    if (SetTimer(g_app.window, TIMER_EVENT_CHECK, source ? source() : RandomEventCheckDelay()) != 0)
        g_app.eventCheckArmed = true;
}

void OnEventCheckTimer() {
    KillTimer(g_app.window, TIMER_EVENT_CHECK);
    const bool afterResume = g_app.eventCheckAfterResume;
    g_app.eventCheckArmed = false;
    g_app.eventCheckAfterResume = false;
    CheckConnection(true, afterResume);
}

void OnResetConnectionTimer() {
    KillTimer(g_app.window, TIMER_RESET_CONNECTION);
    // A loss that a replaced client told just before its close arrives after the check that replaced it:
    // the client of now is connected, and stays.
    if (IsPushChannelConnected()) return;
    ClosePushChannel();
    UpdateTrayTooltip();
}

void OnTimer(WPARAM id) {
    switch (id) {
    case TIMER_LOGIN_PROMPT: OnLoginPromptTimer(); break;
    case TIMER_CONNECTION_CHECK: OnConnectionCheckTimer(); break;
    case TIMER_RESET_CONNECTION: OnResetConnectionTimer(); break;
    case TIMER_EVENT_CHECK: OnEventCheckTimer(); break;
    default: break;
    }
}

void OnCommand(int command) {
    if (RunTrayCommand(command)) return;
    if (command >= IDM_RECENT_FIRST && command <= IDM_RECENT_LAST) {
        if (auto link = g_app.notifications.RecentLink(static_cast<std::size_t>(command - IDM_RECENT_FIRST)))
            OpenPlayerLink(CurrentPlayerProgram(), g_app.window, *link);
    }
}

} // namespace

void RecreateTrayIcon() {
    // The old icon goes first: the shell takes one icon per window and id.
    g_app.trayIcon.reset();
    g_app.trayIcon = std::make_unique<CTrayIcon>(TrayIconSettings{g_app.window, IDI_MAIN_ICON, WM_TRAY_NOTIFY, kWindowTitle},
                                                 TrayMenu(), g_app.notifications);
    UpdateTrayTooltip();
}

void UpdateTrayMenu() {
    if (g_app.trayIcon) g_app.trayIcon->UpdateMenu();
}

LRESULT MainWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // After these, what the tray menu shows (the recent list, the login item, the sound check) may have
    // changed: the shell is told at once, so that a desktop tray is current before it opens the menu.
    bool menuMayChange = true;
    if (g_app.taskbarCreatedMessage != 0 && message == g_app.taskbarCreatedMessage) {
        RecreateTrayIcon();
    } else if (message == WM_TRAY_NOTIFY) {
        if (g_app.trayIcon) g_app.trayIcon->HandleNotify(lParam);
        menuMayChange = false;
    } else if (message == WM_NOTIFICATION_CLICK) {
        OnNotificationClick(wParam, lParam);
        menuMayChange = false;
    } else if (message == WM_LOGOUT_REQUEST) {
        OnLogoutRequest(wParam, lParam);
    } else if (message == WM_ARM_CONNECTION_RESET) {
        if (g_app.window) SetTimer(g_app.window, TIMER_RESET_CONNECTION, RESET_CONNECTION_DELAY_MS);
        menuMayChange = false;
    } else if (message == WM_RENEW_PUSH_CONNECTION) {
        OnOversizedPush();
        menuMayChange = false;
    } else if (message == WM_RECENT_CHANGED) {
        // Only the tray menu, below.
    } else if (message == WM_SESSION_ENDING) {
        EndSessionNow();
    } else if (message == WM_MACHINE_RESUMED || message == WM_NETWORK_BACK) {
        ArmEventCheck(message == WM_MACHINE_RESUMED);
    } else if (message == WM_TIMER) {
        OnTimer(wParam);
    } else if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    } else if (message == WM_PAINT) {
        return 0; // nothing is drawn: the window is never shown
    } else if (message == WM_COMMAND) {
        OnCommand(static_cast<int>(wParam & 0xFFFF));
    } else {
        menuMayChange = false;
    }
    if (menuMayChange) UpdateTrayMenu();
    return DefWindowProc(hwnd, message, wParam, lParam);
}

void SetEventCheckDelaySource(std::function<UINT()> source) { EventCheckDelaySource() = std::move(source); }
