#include "pushchannel/push_decoder.h"

#include <climits>
#include <cstdio>

#include "jsonread/jsonread.h"
#include "platform/text.h"

namespace {

using jsonread::StringMember;
using jsonread::UInt32Member;
using jsonread::UInt64Member;

std::u16string Utf16(std::string_view utf8) { return platform::Utf8ToUtf16(utf8); }

// One "%d" of scanf: optional white space, optional sign, at least one digit. Values beyond the 32-bit
// range saturate instead of being undefined.
bool ScanInt(std::string_view text, std::size_t& p, int& out) {
    while (p < text.size() && platform::IsScanfSpace(text[p])) ++p;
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

// +1: `v` is above `current`; -1 below; 0 equal.
int CompareVersions(const VersionNumber& v, const VersionNumber& current) {
    if (v.major != current.major) return v.major > current.major ? 1 : -1;
    if (v.minor != current.minor) return v.minor > current.minor ? 1 : -1;
    if (v.build != current.build) return v.build > current.build ? 1 : -1;
    return 0;
}

// The player's version as the bounds read it: asked at most once, so that a message with both player
// bounds compares against one reading.
class PlayerVersion {
public:
    explicit PlayerVersion(const std::function<std::optional<VersionNumber>()>& read) : read_(read) {}
    const std::optional<VersionNumber>& operator()() {
        if (!asked_) {
            asked_ = true;
            if (read_) value_ = read_();
        }
        return value_;
    }

private:
    const std::function<std::optional<VersionNumber>()>& read_;
    bool asked_ = false;
    std::optional<VersionNumber> value_;
};

enum class Bound { Min, Max };

// A bound keeps the sense of its name: the message is for current versions at or above a min key and at
// or below a max key. Keys that do not read as a version take no part, and nor does a bound without a
// current version to compare with. `current` is asked only for a key that reads as a version.
template <typename Current>
bool RejectedByBound(const Json::Value& typeObject, const char* key, Bound bound, Current&& current) {
    std::optional<std::string_view> text = StringMember(typeObject, key);
    if (!text) return false;
    VersionNumber v;
    if (!ParseVersionText(*text, v.major, v.minor, v.build)) return false;
    const std::optional<VersionNumber>& now = current();
    if (!now) return false;
    const int r = CompareVersions(v, *now);
    return bound == Bound::Min ? r > 0 : r < 0;
}

// Only a path keeps a tracking address on the push service's host: "@other/x" or ".example/x" appended
// to the host would name another one.
std::string TrackingPath(const Json::Value& root, const char* key) {
    std::optional<std::string_view> path = StringMember(root, key);
    if (!path || path->empty() || path->front() != '/') return {};
    return std::string(*path);
}

} // namespace

bool ParseVersionText(std::string_view text, int& major, int& minor, int& build) {
    text = text.substr(0, text.find('\0'));
    std::size_t p = 0;
    auto dot = [&] { return p < text.size() && text[p++] == '.'; };
    return ScanInt(text, p, major) && dot() && ScanInt(text, p, minor) && dot() && ScanInt(text, p, build);
}

DecodedPush DecodePushPayload(const char* payload, std::size_t length, const PushDecodeInputs& inputs) {
    DecodedPush out;
    out.lastMessageId = inputs.lastMessageId;
    auto drop = [&](PushDropReason reason) {
        out.dropped = reason;
        return out;
    };
    if (length > kMaxPushPayloadBytes) return drop(PushDropReason::TooLarge);

    // The payload: UTF-8 JSON text whose root is an object.
    const std::optional<Json::Value> parsed =
        jsonread::ParseObject(std::string_view(payload ? payload : "", payload ? length : 0), jsonread::Syntax::kStrict);
    if (!parsed) return drop(PushDropReason::BadJson);
    const Json::Value& root = *parsed;

    // The kind, and the type object named by it.
    std::optional<std::string_view> kindText = StringMember(root, "push_type");
    if (!kindText) return drop(PushDropReason::MissingKind);
    std::string kind(*kindText);
    for (char& c : kind) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const Json::Value* typeObject = jsonread::Member(root, kind);
    if (!typeObject || !typeObject->isObject()) return drop(PushDropReason::MissingKind);

    // Version bounds.
    PlayerVersion playerVersion(inputs.playerVersion);
    auto systemVersion = [&]() -> const std::optional<VersionNumber>& { return inputs.systemVersion; };
    if (RejectedByBound(*typeObject, "minQuorVersion", Bound::Min, playerVersion) ||
        RejectedByBound(*typeObject, "maxQuorVersion", Bound::Max, playerVersion) ||
        RejectedByBound(*typeObject, "minWinVersion", Bound::Min, systemVersion) ||
        RejectedByBound(*typeObject, "maxWinVersion", Bound::Max, systemVersion))
        return drop(PushDropReason::VersionBound);

    PushMessage& msg = out.message;

    // Duplicate test. Ids only grow; a message without one lets the next of any id through.
    msg.messageId = UInt64Member(*typeObject, "uniqMessageId").value_or(0);
    if (msg.messageId != 0 && inputs.lastMessageId >= msg.messageId) return drop(PushDropReason::DuplicateId);
    out.lastMessageId = msg.messageId;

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
            std::string link = "live://";
            link.append(inputs.liveLinkHost).append("/?livelinkid=").append(digits);
            msg.link = Utf16(link);
        }
    } else if (kind == "all_push" || kind == "target_push") {
        msg.live = false;
        take("title", msg.title);
        take("description", msg.text);
        take("imageUrl", msg.imageUrl);
        take("link", msg.link);
    }

    if (msg.title.empty() && msg.text.empty() && msg.imageUrl.empty()) return drop(PushDropReason::NothingToShow);

    if (inputs.trackingPaths) {
        msg.hitPath = TrackingPath(root, "hit_uri");
        msg.impressionPath = TrackingPath(root, "imp_uri");
        msg.cancelPath = TrackingPath(root, "cancel_Uri");
    }
    return out;
}
