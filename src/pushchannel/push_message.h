// Decoding, filtering and showing one push message, and the lists it feeds.
#pragma once

#include <MQTTClient.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"

struct PushMessage {
    bool live = false;
    std::u16string title;
    std::u16string text;
    std::u16string imageUrl;
    std::u16string link;
    std::u16string impressionUrl;
    std::u16string hitUrl;
    std::u16string cancelUrl;
    std::uint32_t displayTimeMs = 5000;
    std::uint64_t messageId = 0;
};

// The MQTT library's message-arrival callback; frees the message and returns 1, except while the channel
// is being closed (see below).
int OnMessageArrived(void* context, char* topicName, int topicLen, MQTTClient_message* message);
// Around the disconnect and destroy of the client. The library frees the messages it still holds when the
// client goes, also one whose callback is running, so the close first ends a balloon that is up, waits
// for a running callback to return, and until EndClosing leaves messages to the library (the callback
// returns 0 without touching them).
void BeginClosingPushChannel();
void EndClosingPushChannel();
// Around the connect call. When the broker's CONNACK is in, the library clears the clean session's queue
// before the call returns, also a message whose callback has started (a push right behind the CONNACK):
// until EndConnecting the callback returns 0 without touching its message. Such a push is lost to the
// clearing, as the library does it; one that came just after it is handed over again with the
// connection's next packet.
void BeginConnectingPushChannel();
void EndConnectingPushChannel();
// The longest payload that is parsed; a longer one is dropped unread, like any other message that is not
// shown. Announcements are a few hundred bytes; the parser's memory grows many times a payload's size.
constexpr std::size_t kMaxPushPayloadBytes = 256 * 1024;
// The processing itself, on a payload (the callback's body; also used by tests and benchmarks).
void ProcessPushPayload(const char* payload, std::size_t length);

// A version key's text read as "%d.%d.%d" with scanf's rules: leading white space, a sign, and any text
// after the third number are allowed; numbers beyond the 32-bit range saturate; like the C function it
// reads only up to a NUL. False unless all three numbers are read.
bool ParseVersionText(std::string_view text, int& major, int& minor, int& build);
int ComparePlayerVersion(int major, int minor, int build);
int CompareWindowsVersion(int major, int minor, int build);

// List access for the window procedure and the tray menu, serialised with the delivery thread.
std::vector<RecentNotification> SnapshotRecentNotifications();
std::optional<std::u16string> RecentNotificationLink(std::size_t position);
// Removes the pending entry with this token and yields its link; nullopt for an unknown token.
std::optional<std::u16string> TakePendingLink(std::uintptr_t token);
