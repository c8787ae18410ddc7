#include "pushchannel/push_message.h"

#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <thread>
#include <cstdio>
#include <random>
#include <string_view>

#include "device/device_id.h"
#include "notify/balloon.h"
#include "platform/memory.h"
#include "platform/sound.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "player/click_callback.h"

namespace {

// Member of an object by exact key; null when absent. The caller has tested that `object` is an object.
const Json::Value* Member(const Json::Value& object, const char* key) {
    return object.find(key, key + std::char_traits<char>::length(key));
}

// Every conversion below is preceded by its kind test, so JsonCpp never throws on a value. Strings are
// read in place, without a copy.
std::optional<std::string_view> StringMember(const Json::Value& object, const char* key) {
    const Json::Value* v = Member(object, key);
    if (!v || !v->isString()) return std::nullopt;
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!v->getString(&begin, &end) || !begin) return std::string_view();
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

std::optional<std::uint32_t> UInt32Member(const Json::Value& object, const char* key) {
    const Json::Value* v = Member(object, key);
    // isUInt: an integer, or a real with an integral value, in 0..2^32-1; never a string or a bool.
    if (!v || !v->isUInt()) return std::nullopt;
    return static_cast<std::uint32_t>(v->asUInt());
}

std::optional<std::uint64_t> UInt64Member(const Json::Value& object, const char* key) {
    const Json::Value* v = Member(object, key);
    if (!v || !v->isUInt64()) return std::nullopt;
    return static_cast<std::uint64_t>(v->asUInt64());
}

std::u16string Utf16(std::string_view utf8) { return platform::Utf8ToUtf16(utf8); }

bool IsScanfSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One "%d" of scanf: optional white space, optional sign, at least one digit. Values beyond the 32-bit
// range saturate instead of being undefined.
bool ScanInt(std::string_view text, std::size_t& p, int& out) {
    while (p < text.size() && IsScanfSpace(text[p])) ++p;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = (text[p++] == '-');
    if (p >= text.size() || text[p] < '0' || text[p] > '9') return false;
    long long value = 0;
    for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
        if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (text[p] - '0');
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    out = static_cast<int>(value);
    return true;
}

int CompareVersions(int major, int minor, int build, int curMajor, int curMinor, int curBuild) {
    if (major != curMajor) return major > curMajor ? 1 : -1;
    if (minor != curMinor) return minor > curMinor ? 1 : -1;
    if (build != curBuild) return build > curBuild ? 1 : -1;
    return 0;
}

enum class Bound { Min, Max };

// A bound keeps the sense of its name: the message is for current versions at or above a min key and at
// or below a max key. Keys that do not read as a version take no part.
template <typename Compare>
bool RejectedByBound(const Json::Value& typeObject, const char* key, Bound bound, Compare&& compare) {
    std::optional<std::string_view> text = StringMember(typeObject, key);
    if (!text) return false;
    int major = 0, minor = 0, build = 0;
    if (!ParseVersionText(*text, major, minor, build)) return false;
    const int r = compare(major, minor, build); // +1: the key's version is above the current one
    return bound == Bound::Min ? r > 0 : r < 0;
}

std::u16string TrackingUrl(const Json::Value& root, const char* key) {
    std::optional<std::string_view> path = StringMember(root, key);
    // Only a path keeps the address on the API host: "@other/x" or ".example/x" appended to the host
    // would name another one.
    if (!path || path->empty() || path->front() != '/') return {};
    // "https://" + host in UTF-16, converted once per host rather than three times per message.
    thread_local std::string cachedHost;
    thread_local std::u16string cachedPrefix = u"https://";
    if (cachedHost != g_app.settings.pushApiHost) {
        cachedHost = g_app.settings.pushApiHost;
        cachedPrefix = u"https://" + Utf16(cachedHost);
    }
    const std::u16string rest = Utf16(*path);
    std::u16string url;
    url.reserve(cachedPrefix.size() + rest.size());
    url.append(cachedPrefix).append(rest);
    return url;
}

// Tokens of pending links: unique for the life of the process, never reused, so that a click on an entry
// that is gone (clicked before, or dropped by the bound) finds nothing. The random start keeps tokens of an
// earlier run of the program, still held by the player, from naming entries of this one.
std::uintptr_t NextPendingToken() {
    static std::uintptr_t next = [] {
        std::random_device rd;
        std::uint64_t seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        return static_cast<std::uintptr_t>((seed & 0x0000FFFFFFFF0000ull) | 0x10000ull);
    }();
    return next++; // the list lock serialises callers
}

// The player takes the show time as an int: a time beyond its range is the longest it can take, not a
// negative one.
int ShowTimeArgument(std::uint32_t ms) { return ms > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms); }

IPlayerInstance* CurrentPlayerInstance() { return __atomic_load_n(&g_app.playerInstance, __ATOMIC_ACQUIRE); }

} // namespace

bool ParseVersionText(std::string_view text, int& major, int& minor, int& build) {
    text = text.substr(0, text.find('\0'));
    std::size_t p = 0;
    auto dot = [&] { return p < text.size() && text[p++] == '.'; };
    return ScanInt(text, p, major) && dot() && ScanInt(text, p, minor) && dot() && ScanInt(text, p, build);
}

namespace {

// The player's version as ComparePlayerVersion reads it, asked of the player at most once: a message
// with both player bounds compares against one reading.
class PlayerVersion {
public:
    int operator()(int major, int minor, int build) {
        if (!read_) {
            read_ = true;
            functions_ = __atomic_load_n(&g_app.playerFunctions, __ATOMIC_ACQUIRE);
            if (functions_) functions_->GetVersion(&current_[0], &current_[1], &current_[2]);
        }
        if (!functions_) return 0;
        return CompareVersions(major, minor, build, current_[0], current_[1], current_[2]);
    }

private:
    bool read_ = false;
    IPlayerFunctions* functions_ = nullptr;
    int current_[3] = {0, 0, 0};
};

} // namespace

int ComparePlayerVersion(int major, int minor, int build) { return PlayerVersion()(major, minor, build); }

int CompareWindowsVersion(int major, int minor, int build) {
    // The running system does not change its version under a running program.
    static const platform::OsVersion os = platform::GetVersionEx();
    return CompareVersions(major, minor, build, os.major, os.minor, os.build);
}

void ProcessPushPayload(const char* payload, std::size_t length) {
    if (length > kMaxPushPayloadBytes) return;
    // The payload: UTF-8 JSON text whose root is an object.
    Json::Value root;
    {
        Json::Reader reader;
        const char* begin = payload ? payload : "";
        bool parsed = false;
        try {
            // The reader throws on nesting deeper than its stack limit; that is a payload it cannot parse.
            parsed = reader.parse(begin, begin + (payload ? length : 0), root, false);
        } catch (const std::exception&) {
            parsed = false;
        }
        if (!parsed || !root.isObject()) return;
    }

    // The kind, and the type object named by it.
    std::optional<std::string_view> kindText = StringMember(root, "push_type");
    if (!kindText) return;
    std::string kind(*kindText);
    for (char& c : kind) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const Json::Value* typeObject = root.find(kind.data(), kind.data() + kind.size());
    if (!typeObject || !typeObject->isObject()) return;

    // Version bounds.
    PlayerVersion playerVersion;
    if (RejectedByBound(*typeObject, "minQuorVersion", Bound::Min, playerVersion) ||
        RejectedByBound(*typeObject, "maxQuorVersion", Bound::Max, playerVersion) ||
        RejectedByBound(*typeObject, "minWinVersion", Bound::Min, CompareWindowsVersion) ||
        RejectedByBound(*typeObject, "maxWinVersion", Bound::Max, CompareWindowsVersion))
        return;

    PushMessage msg;
    // The tracking addresses matter only to the player: they are built below, when the message is shown
    // through it.

    // Duplicate test. Ids only grow; a message without one lets the next of any id through.
    msg.messageId = UInt64Member(*typeObject, "uniqMessageId").value_or(0);
    if (msg.messageId != 0 && g_app.lastMessageId >= msg.messageId) return;
    g_app.lastMessageId = msg.messageId;

    // How long it stays on screen.
    msg.displayTimeMs = UInt32Member(root, "expireTimeMillis").value_or(5000);

    // Contents by kind.
    auto take = [&](const char* key, std::u16string& field) {
        if (std::optional<std::string_view> s = StringMember(*typeObject, key)) field = Utf16(*s);
    };
    if (kind == "channel_subscribe") {
        msg.live = true;
        take("channelName", msg.title);
        take("liveTitle", msg.text);
        take("profileImageUrl", msg.imageUrl);
        if (std::optional<std::uint32_t> id = UInt32Member(*typeObject, "liveLinkId")) {
            char digits[16];
            std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(*id));
            msg.link = Utf16("live://" + g_app.settings.liveLinkHost + "/?livelinkid=" + digits);
        }
    } else if (kind == "all_push" || kind == "target_push") {
        msg.live = false;
        take("title", msg.title);
        take("description", msg.text);
        take("imageUrl", msg.imageUrl);
        take("link", msg.link);
    }

    // A link alone is nothing to show.
    if (msg.title.empty() && msg.text.empty() && msg.imageUrl.empty()) return;

    // The recent list, for both ways of showing.
    {
        std::lock_guard<std::mutex> lock(g_app.listsLock);
        auto& recent = g_app.recentNotifications;
        while (recent.size() > kMaxRecentNotifications) recent.pop_front();
        if (recent.size() == kMaxRecentNotifications) {
            // The oldest entry becomes the newest: its node and string buffers are reused.
            recent.splice(recent.end(), recent, recent.begin());
            RecentNotification& entry = recent.back();
            entry.title = msg.title;
            entry.text = msg.text;
            entry.link = msg.link;
        } else {
            recent.push_back(RecentNotification{msg.title, msg.text, msg.link});
        }
    }

    IPlayerInstance* player = CurrentPlayerInstance();
    if (!player) {
        // A balloon whose click opens the link; returns when it is over. No sound with a balloon.
        notify::ShowLinkBalloon(msg.title, msg.text, msg.link, msg.displayTimeMs);
        return;
    }

    // Through the player, clickable by the pending entry's token.
    msg.hitUrl = TrackingUrl(root, "hit_uri");
    msg.impressionUrl = TrackingUrl(root, "imp_uri");
    msg.cancelUrl = TrackingUrl(root, "cancel_Uri");
    std::uintptr_t token = 0;
    {
        std::lock_guard<std::mutex> lock(g_app.listsLock);
        // Bounded: notices that are never clicked must not grow memory without end; the oldest goes first
        // (its node is reused for the new entry).
        auto& pending = g_app.pendingLinks;
        while (pending.size() > kMaxPendingLinks) pending.pop_front();
        token = NextPendingToken();
        if (pending.size() == kMaxPendingLinks) {
            pending.splice(pending.end(), pending, pending.begin());
            pending.back().link = msg.link;
            pending.back().token = token;
        } else {
            pending.push_back(PendingLink{msg.link, token});
        }
    }
    const platform::HWND window = __atomic_load_n(&g_app.window, __ATOMIC_ACQUIRE);
    const std::u16string callback = ClickCallbackText(window, WM_NOTIFICATION_CLICK, token, token);
    const std::u16string deviceId = GetDeviceId(true);
    player->ShowNotification(msg.live, msg.title.c_str(), msg.text.c_str(), callback.c_str(), msg.imageUrl.c_str(),
                             msg.impressionUrl.c_str(), msg.hitUrl.c_str(), msg.cancelUrl.c_str(), deviceId.c_str(),
                             ShowTimeArgument(msg.displayTimeMs));
    if (__atomic_load_n(&g_app.notifySound, __ATOMIC_RELAXED) != 0) platform::PlaySound(g_app.soundPath);
}

namespace {

// The library keeps a message in its queue while the callback runs and takes it out only after the
// callback has returned 1 and freed it; a disconnect of a clean session frees what the queue holds. So a
// close must not overlap a callback: the gate lets a close wait for the running callback, and makes
// callbacks leave their messages to the library (return 0, nothing freed) while a close is under way.
struct CallbackGate {
    std::mutex lock;
    std::condition_variable idle;
    bool closing = false;
    bool connecting = false;
    bool running = false;
    std::chrono::steady_clock::time_point lastHandled{};
};

CallbackGate& Gate() {
    static CallbackGate* gate = new CallbackGate; // used by library threads up to the process end
    return *gate;
}

// A callback that returned 1 just before the close began may not yet be back in the library, which
// removes the freed message from its queue only then; this covers that step.
constexpr auto kLibraryCatchUp = std::chrono::milliseconds(20);

// After a payload this large (the library's copy of it, and the parser's values when it was read) the
// allocator would keep the freed memory resident: it is handed back. Typical payloads are far smaller.
constexpr std::size_t kReleaseMemoryAfterBytes = 64 * 1024;

} // namespace

void BeginClosingPushChannel() {
    CallbackGate& gate = Gate();
    {
        std::lock_guard<std::mutex> guard(gate.lock);
        gate.closing = true;
    }
    // A balloon that is up holds the callback for its show time: end it.
    notify::InterruptBalloons();
    std::unique_lock<std::mutex> guard(gate.lock);
    gate.idle.wait(guard, [&] { return !gate.running; });
    const auto since = std::chrono::steady_clock::now() - gate.lastHandled;
    guard.unlock();
    if (since < kLibraryCatchUp) std::this_thread::sleep_for(kLibraryCatchUp - since);
}

void EndClosingPushChannel() {
    {
        std::lock_guard<std::mutex> guard(Gate().lock);
        Gate().closing = false;
    }
    notify::ResumeBalloons();
}

void BeginConnectingPushChannel() {
    CallbackGate& gate = Gate();
    std::unique_lock<std::mutex> guard(gate.lock);
    gate.connecting = true;
    gate.idle.wait(guard, [&] { return !gate.running; });
}

void EndConnectingPushChannel() {
    // No catch-up here: the library holds its lock from the clearing to the end of the call, so a
    // callback that comes after this has a message queued after the clearing; and one that is refused
    // waits in the queue until the connection's next packet.
    std::lock_guard<std::mutex> guard(Gate().lock);
    Gate().connecting = false;
}

int OnMessageArrived(void* /*context*/, char* topicName, int /*topicLen*/, MQTTClient_message* message) {
    CallbackGate& gate = Gate();
    {
        std::lock_guard<std::mutex> guard(gate.lock);
        // The client is going, or its session is being cleared: its messages, this one included, are the
        // library's to free. One that survives the connect is handed to us again once it is over.
        if (gate.closing || gate.connecting) return 0;
        gate.running = true;
    }
    // Runs on the library's receive thread: nothing may escape into it.
    try {
        if (message && message->payload && message->payloadlen > 0)
            ProcessPushPayload(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    } catch (...) {
    }
    const bool large = message && message->payloadlen > 0 &&
                       static_cast<std::size_t>(message->payloadlen) >= kReleaseMemoryAfterBytes;
    int handled = 1;
    {
        std::lock_guard<std::mutex> guard(gate.lock);
        if (gate.closing) {
            handled = 0; // shown, but the message now goes with the client
        } else {
            if (message) MQTTClient_freeMessage(&message);
            if (topicName) MQTTClient_free(topicName);
            gate.lastHandled = std::chrono::steady_clock::now();
        }
        gate.running = false;
    }
    gate.idle.notify_all();
    if (large && handled) platform::ReleaseFreeMemory();
    return handled;
}

std::vector<RecentNotification> SnapshotRecentNotifications() {
    std::lock_guard<std::mutex> lock(g_app.listsLock);
    return {g_app.recentNotifications.begin(), g_app.recentNotifications.end()};
}

std::optional<std::u16string> RecentNotificationLink(std::size_t position) {
    std::lock_guard<std::mutex> lock(g_app.listsLock);
    if (position >= g_app.recentNotifications.size()) return std::nullopt;
    auto it = g_app.recentNotifications.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(position));
    return it->link;
}

std::optional<std::u16string> TakePendingLink(std::uintptr_t token) {
    if (token == 0) return std::nullopt;
    std::lock_guard<std::mutex> lock(g_app.listsLock);
    for (auto it = g_app.pendingLinks.begin(); it != g_app.pendingLinks.end(); ++it) {
        if (it->token == token) {
            std::u16string link = std::move(it->link);
            g_app.pendingLinks.erase(it);
            return link;
        }
    }
    return std::nullopt;
}
