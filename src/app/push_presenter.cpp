#include "app/push_presenter.h"

#include <climits>

#include "app/app_state.h"
#include "device/device_id.h"
#include "platform/sound.h"
#include "platform/text.h"
#include "player/click_callback.h"

namespace {

// "https://" + the push service's host + the path; empty for an empty path.
std::u16string TrackingUrl(const std::string& host, const std::string& path) {
    if (path.empty()) return {};
    // The prefix in UTF-16, converted once per host rather than three times per message.
    thread_local std::string cachedHost;
    thread_local std::u16string cachedPrefix = u"https://";
    if (cachedHost != host) {
        cachedHost = host;
        cachedPrefix = u"https://" + platform::Utf8ToUtf16(cachedHost);
    }
    const std::u16string rest = platform::Utf8ToUtf16(path);
    std::u16string url;
    url.reserve(cachedPrefix.size() + rest.size());
    url.append(cachedPrefix).append(rest);
    return url;
}

// The player takes the show time as an int: a time beyond its range is the longest it can take, not a
// negative one.
int ShowTimeArgument(std::uint32_t ms) { return ms > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms); }

} // namespace

PushJudging PushPresenter::Judging() {
    PushJudging judging;
    IPlayerFunctions* functions = app_.playerFunctions;
    judging.playerVersion = [functions]() -> std::optional<VersionNumber> {
        if (!functions) return std::nullopt;
        VersionNumber v;
        functions->GetVersion(&v.major, &v.minor, &v.build);
        return v;
    };
    judging.trackingPaths = app_.playerInstance != nullptr;
    return judging;
}

void PushPresenter::Present(const PushMessage& msg) {
    IPlayerInstance* player = app_.playerInstance;
    // The recent list, for both ways of showing.
    app_.notifications.AddRecent(msg.title, msg.text, msg.link);
    // The tray menu follows on the window's thread, before the notification is shown and waited for.
    if (const platform::HWND w = app_.window.load(std::memory_order_relaxed)) platform::PostMessage(w, WM_RECENT_CHANGED, 0, 0);

    if (!player) {
        // A balloon whose click opens the link; returns when it is over. No sound with a balloon.
        if (notify::Balloons* balloons = app_.balloons.get())
            balloons->ShowLink(app_.window.load(std::memory_order_relaxed), msg.title, msg.text, msg.link,
                               msg.displayTimeMs);
        return;
    }

    // Through the player, clickable by the pending entry's token.
    const std::string& host = app_.settings.pushApiHost;
    const std::u16string hitUrl = TrackingUrl(host, msg.hitPath);
    const std::u16string impressionUrl = TrackingUrl(host, msg.impressionPath);
    const std::u16string cancelUrl = TrackingUrl(host, msg.cancelPath);
    const std::uintptr_t token = app_.notifications.AddPending(msg.link);
    const platform::HWND window = app_.window.load(std::memory_order_relaxed);
    const std::u16string callback = ClickCallbackText(window, WM_NOTIFICATION_CLICK, token, token);
    const std::u16string deviceId = GetDeviceId(app_.playerFunctions, true);
    player->ShowNotification(msg.live, msg.title.c_str(), msg.text.c_str(), callback.c_str(), msg.imageUrl.c_str(),
                             impressionUrl.c_str(), hitUrl.c_str(), cancelUrl.c_str(), deviceId.c_str(),
                             ShowTimeArgument(msg.displayTimeMs));
    if (app_.notifySound.load(std::memory_order_relaxed) != 0) platform::PlaySound(app_.soundPath);
}

void PushPresenter::StopPresenting() {
    if (app_.balloons) app_.balloons->Interrupt();
}

void PushPresenter::ResumePresenting() {
    if (app_.balloons) app_.balloons->Resume();
}

void PushPresenter::OversizedPush() {
    const platform::HWND window = app_.window.load(std::memory_order_relaxed);
    if (window) platform::PostMessage(window, WM_RENEW_PUSH_CONNECTION, 0, 0);
}

void PushPresenter::ConnectionLost() {
    const platform::HWND window = app_.window.load(std::memory_order_relaxed);
    if (window) platform::PostMessage(window, WM_ARM_CONNECTION_RESET, 0, 0);
}
