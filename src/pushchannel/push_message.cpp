#include "pushchannel/push_message.h"

#include <climits>

#include "app/app_state.h"
#include "device/device_id.h"
#include "notify/balloon.h"
#include "platform/sound.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "player/click_callback.h"
#include "pushchannel/push_drop.h"

namespace {

std::optional<VersionNumber> ReadPlayerVersion() {
    IPlayerFunctions* functions = g_app.playerFunctions;
    if (!functions) return std::nullopt;
    VersionNumber v;
    functions->GetVersion(&v.major, &v.minor, &v.build);
    return v;
}

std::optional<VersionNumber> SystemVersion() {
    // The running system does not change its version under a running program. Without Windows the keys
    // take no part, as the player's keys without a player.
    static const std::optional<platform::OsVersion> os = platform::GetWindowsVersion();
    if (!os) return std::nullopt;
    return VersionNumber{os->major, os->minor, os->build};
}

// "https://" + the push service's host + the path; empty for an empty path.
std::u16string TrackingUrl(const std::string& path) {
    if (path.empty()) return {};
    // The prefix in UTF-16, converted once per host rather than three times per message.
    thread_local std::string cachedHost;
    thread_local std::u16string cachedPrefix = u"https://";
    if (cachedHost != g_app.settings.pushApiHost) {
        cachedHost = g_app.settings.pushApiHost;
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

IPlayerInstance* CurrentPlayerInstance() { return g_app.playerInstance; }

void Show(const PushMessage& msg, IPlayerInstance* player) {
    // The recent list, for both ways of showing.
    g_app.notifications.AddRecent(msg.title, msg.text, msg.link);
    // The tray menu follows on the window's thread, before the notification is shown and waited for.
    if (const platform::HWND w = g_app.window.load(std::memory_order_relaxed)) platform::PostMessage(w, WM_RECENT_CHANGED, 0, 0);

    if (!player) {
        // A balloon whose click opens the link; returns when it is over. No sound with a balloon.
        notify::ShowLinkBalloon(msg.title, msg.text, msg.link, msg.displayTimeMs);
        return;
    }

    // Through the player, clickable by the pending entry's token.
    const std::u16string hitUrl = TrackingUrl(msg.hitPath);
    const std::u16string impressionUrl = TrackingUrl(msg.impressionPath);
    const std::u16string cancelUrl = TrackingUrl(msg.cancelPath);
    const std::uintptr_t token = g_app.notifications.AddPending(msg.link);
    const platform::HWND window = g_app.window.load(std::memory_order_relaxed);
    const std::u16string callback = ClickCallbackText(window, WM_NOTIFICATION_CLICK, token, token);
    const std::u16string deviceId = GetDeviceId(true);
    player->ShowNotification(msg.live, msg.title.c_str(), msg.text.c_str(), callback.c_str(), msg.imageUrl.c_str(),
                             impressionUrl.c_str(), hitUrl.c_str(), cancelUrl.c_str(), deviceId.c_str(),
                             ShowTimeArgument(msg.displayTimeMs));
    if (g_app.notifySound.load(std::memory_order_relaxed) != 0) platform::PlaySound(g_app.soundPath);
}

} // namespace

std::optional<PushDropReason> ProcessPushPayload(const char* payload, std::size_t length) {
    IPlayerInstance* player = CurrentPlayerInstance();
    PushDecodeInputs inputs;
    inputs.playerVersion = ReadPlayerVersion;
    inputs.systemVersion = SystemVersion();
    inputs.lastMessageId = g_app.lastMessageId;
    inputs.liveLinkHost = g_app.settings.liveLinkHost;
    inputs.trackingPaths = player != nullptr;
    const DecodedPush decoded = DecodePushPayload(payload, length, inputs);
    g_app.lastMessageId = decoded.lastMessageId;
    if (decoded.dropped) ReportDroppedPush(*decoded.dropped);
    else Show(decoded.message, player);
    return decoded.dropped;
}
