// Push payloads as the broker delivers them: through the push decoder, which keeps no state of its own
// (every payload is decoded twice and must give the same result), and then through the whole processing
// with the process's state, with a player instance (QN_FUZZ_WITH_PLAYER=1) or without one and without a
// balloon object (the message then only reaches the recent list; nothing waits). The processing must
// decide as the decoder did, and show what it decoded.
//
// One input is a run of payloads separated by the byte 0x1E, processed in order from a fresh state, so
// that the duplicate test and the list bounds are explored as well as the decoding.
//
// The player is a small one of this file rather than the development player module: that module keeps
// the last thousand notifications it was shown and writes every call to its log, which over millions of
// inputs grows the disk without end and spends the run on file writes. This one checks what it is given.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "fuzz_check.h"
#include "platform/system_info.h"
#include "pushchannel/push_decoder.h"

// The program's state the presenter shows from, and the channel of the current input (never connected).
AppState* g_state = nullptr;
std::unique_ptr<PushChannel> g_channel;

namespace {

constexpr platform::HWND kWindow = 0x0000123400000042ull;

#if QN_FUZZ_WITH_PLAYER
constexpr char16_t kDeviceIdWithPlatform[] = u"v1_00112233445566778899AABBCCDDEEFF_x64@windows";

struct Shown {
    bool live = false;
    std::u16string title, text, callback, imageUrl, impressionUrl, hitUrl, cancelUrl, deviceId;
    int showTimeMs = 0;
};

class FuzzPlayerInstance final : public IPlayerInstance {
public:
    bool IsPromptBlocked() override { return false; }
    void ShowNotification(bool live, const char16_t* title, const char16_t* text, const char16_t* callback,
                          const char16_t* imageUrl, const char16_t* impressionUrl, const char16_t* hitUrl,
                          const char16_t* cancelUrl, const char16_t* deviceId, int showTimeMs) override {
        QN_FUZZ_CHECK(title && text && callback && imageUrl && impressionUrl && hitUrl && cancelUrl && deviceId);
        ++count;
        last = Shown{live, title, text, callback, imageUrl, impressionUrl, hitUrl, cancelUrl, deviceId, showTimeMs};
    }
    void CompleteLogout() override {}
    bool IsLoginPending() override { return false; }

    int count = 0;
    std::optional<Shown> last;
};

class FuzzPlayerFunctions final : public IPlayerFunctions {
public:
    long QueryInterface(const void*, void** object) override {
        if (object) *object = nullptr;
        return -1;
    }
    unsigned long AddRef() override { return 1; }
    unsigned long Release() override { return 1; }
    void Uninitialize() override {}
    std::uintptr_t CreateClient(PlayerWindow, int, int, int) override { return 0; }
    void DestroyClient(std::uintptr_t) override {}
    IPlayerInstance* GetInstance(std::uintptr_t) override { return nullptr; }
    void SetProductName(int, const char16_t*) override {}
    bool IsLoggedIn() override { return true; }
    const char16_t* GetText(int kind, const char16_t*) override {
        return kind == 11 ? kDeviceIdWithPlatform : nullptr;
    }
    void GetVersion(int* major, int* minor, int* build) override {
        QN_FUZZ_CHECK(major && minor && build);
        QN_FUZZ_CHECK(*major == 0 && *minor == 0 && *build == 0); // set to 0 before the call
        *major = 5;
        *minor = 3;
        *build = 100;
    }
    bool IsPlayerLink(const char16_t*) override { return false; }
    void OpenLink(const char16_t*) override {}
};

FuzzPlayerInstance g_instance;
FuzzPlayerFunctions g_functions;

std::u16string UpToNul(const std::u16string& text) { return text.substr(0, text.find(u'\0')); }

bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A tracking address is empty or the API host's with the payload's path after it.
bool IsTrackingUrl(const std::u16string& url) {
    if (url.empty()) return true;
    const std::string& host = g_state->settings.pushApiHost;
    return StartsWith(url, u"https://" + std::u16string(host.begin(), host.end()) + u"/");
}

// The click text names the window, WM_NOTIFICATION_CLICK and the pending entry's token twice.
std::optional<std::uintptr_t> TokenOf(const std::u16string& callback) {
    std::string text(callback.begin(), callback.end());
    unsigned long long window = 0, wParam = 0, lParam = 0;
    unsigned message = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "hWnd %16llX:%x:%16llX:%16llX%n", &window, &message, &wParam, &lParam, &consumed) != 4 ||
        static_cast<std::size_t>(consumed) != text.size())
        return std::nullopt;
    if (window != kWindow || message != WM_NOTIFICATION_CLICK || wParam != lParam || wParam == 0) return std::nullopt;
    return static_cast<std::uintptr_t>(wParam);
}

#endif

bool SameEntry(const RecentNotification& a, const RecentNotification& b) {
    return a.title == b.title && a.text == b.text && a.link == b.link;
}

bool SameList(const std::vector<RecentNotification>& a, const std::vector<RecentNotification>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!SameEntry(a[i], b[i])) return false;
    return true;
}

// `after` is `before` with one entry appended at the end and the oldest dropped when it was full.
bool IsOneAppended(const std::vector<RecentNotification>& before, const std::vector<RecentNotification>& after) {
    const std::size_t dropped = before.size() == kMaxRecentNotifications ? 1 : 0;
    if (after.size() != before.size() - dropped + 1) return false;
    for (std::size_t i = 0; i + 1 < after.size(); ++i)
        if (!SameEntry(after[i], before[i + dropped])) return false;
    return true;
}

void CheckOne(const std::vector<RecentNotification>& before, int shownBefore) {
    const std::vector<RecentNotification> after = g_state->notifications.Recent();
    QN_FUZZ_CHECK(after.size() <= kMaxRecentNotifications);
#if QN_FUZZ_WITH_PLAYER
    // Shown through the player exactly when it reached the recent list, with what the list holds.
    const int shown = g_instance.count - shownBefore;
    QN_FUZZ_CHECK(shown == 0 || shown == 1);
    if (shown == 0) {
        QN_FUZZ_CHECK(SameList(before, after));
        return;
    }
    QN_FUZZ_CHECK(IsOneAppended(before, after));
    const Shown& last = *g_instance.last;
    const RecentNotification& entry = after.back();
    // The player's strings end at their first NUL; the list keeps the whole text.
    QN_FUZZ_CHECK(last.title == UpToNul(entry.title) && last.text == UpToNul(entry.text));
    QN_FUZZ_CHECK(qnfuzz::IsWellFormedUtf16(last.title) && qnfuzz::IsWellFormedUtf16(last.text) &&
                  qnfuzz::IsWellFormedUtf16(last.imageUrl) && qnfuzz::IsWellFormedUtf16(entry.link));
    QN_FUZZ_CHECK(IsTrackingUrl(last.impressionUrl) && IsTrackingUrl(last.hitUrl) && IsTrackingUrl(last.cancelUrl));
    QN_FUZZ_CHECK(last.deviceId == kDeviceIdWithPlatform);
    if (last.live && !entry.link.empty()) {
        const std::string& host = g_state->settings.liveLinkHost;
        QN_FUZZ_CHECK(StartsWith(entry.link, u"live://" + std::u16string(host.begin(), host.end()) + u"/?livelinkid="));
    }
    // The click finds the entry's link once, and only once.
    const std::optional<std::uintptr_t> token = TokenOf(last.callback);
    QN_FUZZ_CHECK(token.has_value());
    const std::optional<std::u16string> link = g_state->notifications.TakePendingLink(*token);
    QN_FUZZ_CHECK(link && *link == entry.link);
    QN_FUZZ_CHECK(!g_state->notifications.TakePendingLink(*token));
#else
    (void)shownBefore;
    if (SameList(before, after)) return; // nothing to show, or the same entry again into a full list
    QN_FUZZ_CHECK(IsOneAppended(before, after));
    const RecentNotification& entry = after.back();
    QN_FUZZ_CHECK(qnfuzz::IsWellFormedUtf16(entry.title) && qnfuzz::IsWellFormedUtf16(entry.text) &&
                  qnfuzz::IsWellFormedUtf16(entry.link));
#endif
}


// ---- The decoder on its own ----------------------------------------------------------------------------

bool IsTrackingPath(const std::string& path) { return path.empty() || path.front() == '/'; }

bool SameMessage(const PushMessage& a, const PushMessage& b) {
    return a.live == b.live && a.title == b.title && a.text == b.text && a.imageUrl == b.imageUrl &&
           a.link == b.link && a.impressionPath == b.impressionPath && a.hitPath == b.hitPath &&
           a.cancelPath == b.cancelPath && a.displayTimeMs == b.displayTimeMs && a.messageId == b.messageId;
}

// Drops decided before the duplicate test leave its state alone.
bool BeforeTheDuplicateTest(std::optional<PushDropReason> drop) {
    return drop == PushDropReason::TooLarge || drop == PushDropReason::BadJson || drop == PushDropReason::MissingKind ||
           drop == PushDropReason::VersionBound;
}

// The decoder with the inputs the processing gives it: the player's version (with the player), the
// system's, the last id, the live-link host.
DecodedPush Decode(const std::vector<char>& payload, int& playerReadings) {
    PushDecodeInputs in;
#if QN_FUZZ_WITH_PLAYER
    in.playerVersion = [&]() -> std::optional<VersionNumber> {
        ++playerReadings;
        return VersionNumber{5, 3, 100};
    };
#else
    (void)playerReadings;
#endif
    if (const std::optional<platform::OsVersion> os = platform::GetWindowsVersion())
        in.systemVersion = VersionNumber{os->major, os->minor, os->build};
    in.lastMessageId = g_channel->LastMessageId();
    in.liveLinkHost = g_state->settings.liveLinkHost;
    in.trackingPaths = QN_FUZZ_WITH_PLAYER != 0; // as the processing asks: the paths only for a player
    return DecodePushPayload(payload.empty() ? nullptr : payload.data(), payload.size(), in);
}

DecodedPush CheckDecoder(const std::vector<char>& payload) {
    int readings = 0;
    const DecodedPush first = Decode(payload, readings);
    QN_FUZZ_CHECK(readings <= 1);
    int again = 0;
    const DecodedPush second = Decode(payload, again);
    QN_FUZZ_CHECK(second.dropped == first.dropped && second.lastMessageId == first.lastMessageId &&
                  SameMessage(second.message, first.message));
    const std::uint64_t lastId = g_channel->LastMessageId();
    if (BeforeTheDuplicateTest(first.dropped) || first.dropped == PushDropReason::DuplicateId)
        QN_FUZZ_CHECK(first.lastMessageId == lastId);
    else if (first.lastMessageId != 0)
        QN_FUZZ_CHECK(first.lastMessageId > lastId);
    if (!first.dropped) {
        const PushMessage& m = first.message;
        QN_FUZZ_CHECK(m.messageId == first.lastMessageId);
        QN_FUZZ_CHECK(!(m.title.empty() && m.text.empty() && m.imageUrl.empty()));
        QN_FUZZ_CHECK(IsTrackingPath(m.impressionPath) && IsTrackingPath(m.hitPath) && IsTrackingPath(m.cancelPath));
    }
    return first;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_state = new AppState; // the fuzzer's own state, for the life of the process
    g_state->window = kWindow;
#if QN_FUZZ_WITH_PLAYER
    g_state->playerFunctions = &g_functions;
    g_state->playerInstance = &g_instance;
#endif
    // Sound on with no sound file: the call is made and plays nothing, so no process is started.
    g_state->notifySound = 1;
    g_state->soundPath.clear();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    g_state->notifications.Clear();
    g_channel = std::make_unique<PushChannel>(
        PushChannelSettings{"", 0, g_state->settings.liveLinkHost}, g_state->presenter);
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i != size && data[i] != 0x1E) continue;
        const std::vector<RecentNotification> before = g_state->notifications.Recent();
#if QN_FUZZ_WITH_PLAYER
        const int shownBefore = g_instance.count;
#else
        const int shownBefore = 0;
#endif
        // A copy of exactly the payload's bytes, so that a read past its end is seen by the sanitiser.
        std::vector<char> payload(text + start, text + i);
        const DecodedPush decoded = CheckDecoder(payload);
        const std::optional<PushDropReason> drop = g_channel->Deliver(payload.empty() ? nullptr : payload.data(), payload.size());
        QN_FUZZ_CHECK(drop == decoded.dropped && g_channel->LastMessageId() == decoded.lastMessageId);
        CheckOne(before, shownBefore);
        if (!drop) {
            // What the processing listed is what the decoder gave.
            const std::vector<RecentNotification> after = g_state->notifications.Recent();
            QN_FUZZ_CHECK(!after.empty() && SameEntry(after.back(), {decoded.message.title, decoded.message.text,
                                                                      decoded.message.link}));
        } else {
            QN_FUZZ_CHECK(SameList(before, g_state->notifications.Recent()));
        }
        start = i + 1;
    }
    return 0;
}
