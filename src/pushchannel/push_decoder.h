// Decoding and filtering one push payload, with no state of its own: the payload and what it is judged
// against go in; the message to show, or the reason it is dropped, comes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The longest payload that is parsed; a longer one is dropped unread, like any other message that is not
// shown. Announcements are a few hundred bytes; the parser's memory grows many times a payload's size.
constexpr std::size_t kMaxPushPayloadBytes = 256 * 1024;

struct PushMessage {
    bool live = false;
    std::u16string title;
    std::u16string text;
    std::u16string imageUrl;
    std::u16string link;
    // The tracking paths on the push service's host, each empty or beginning with '/'.
    std::string impressionPath;
    std::string hitPath;
    std::string cancelPath;
    std::uint32_t displayTimeMs = 5000;
    std::uint64_t messageId = 0;
};

// Why a payload is not shown.
enum class PushDropReason {
    TooLarge,      // longer than kMaxPushPayloadBytes: not read
    BadJson,       // not JSON text, or its root is not an object
    MissingKind,   // no "push_type" text, or no object under the kind's name
    VersionBound,  // the player's or the system's version is outside a bound of the message
    DuplicateId,   // its id is not above the last one let through
    NothingToShow, // no title, text or image (a link alone is nothing to show)
};

struct VersionNumber {
    int major = 0;
    int minor = 0;
    int build = 0;
};

// What a payload is judged against.
struct PushDecodeInputs {
    // The player's version; nullopt without a player, and then the player bounds take no part. Asked at
    // most once per payload, and only when a player bound reads as a version.
    std::function<std::optional<VersionNumber>()> playerVersion;
    // The system's version; nullopt: the system bounds take no part.
    std::optional<VersionNumber> systemVersion;
    // The duplicate test's state: the id of the last message let through by it (0: none, or one without id).
    std::uint64_t lastMessageId = 0;
    // The host of live links.
    std::string_view liveLinkHost;
    // The tracking paths matter only to a player that shows the message: without one they stay empty.
    bool trackingPaths = true;
};

struct DecodedPush {
    std::optional<PushDropReason> dropped; // none: the message is shown
    PushMessage message;                   // when it is shown
    // The duplicate test's state after this payload: the message's id (0 without one) once a payload has
    // reached the test, whatever follows; else unchanged.
    std::uint64_t lastMessageId = 0;
};

DecodedPush DecodePushPayload(const char* payload, std::size_t length, const PushDecodeInputs& inputs);

// A version key's text read as "%d.%d.%d" with scanf's rules: leading white space, a sign, and any text
// after the third number are allowed; numbers beyond the 32-bit range saturate; like the C function it
// reads only up to a NUL. False unless all three numbers are read.
bool ParseVersionText(std::string_view text, int& major, int& minor, int& build);
