// The push-client record on the push service (HTTPS REST): one object per session, which keeps what the
// service reported of the record and the account's name.
#pragma once

#include <optional>
#include <string>

#include "player/player_interface.h"
#include "pushservice/http_client.h"

// Where the service is and which extra CAs its TLS may chain to.
struct PushServiceSettings {
    std::string host;   // host with optional ":port"
    std::string caFile; // PEM file of CAs trusted besides the system's; empty for none
};

// What the client knows after its exchanges.
struct PushClientState {
    std::u16string registeredDeviceId; // as the service reported it; empty: not registered
    std::u16string registeredPlatform;
    std::u16string userName; // the account's name; empty: not known
    bool registeredInRun = false; // a record was made or updated in this session (a logout keeps it)
};

inline constexpr char16_t kPlatformText[] = u"windows";

// What went wrong in a call of the client: the exchange's failure, or why none was made.
struct PushServiceError {
    enum class Kind {
        Transport,        // the HTTP client did not complete the exchange
        Status,           // the service answered outside 2xx, without what the call needs
        UnreadableAnswer, // a 2xx answer without what the call needs (no JSON object, no such string member)
        NoPlayer,         // nothing sent: the call needs the player module, and there is none
    };
    Kind kind = Kind::Transport;
    HttpError transport{}; // Transport: the HTTP client's code and detail
    int status = 0;        // Status, UnreadableAnswer: the service's HTTP status
};
bool operator==(const PushServiceError& a, const PushServiceError& b);
inline bool operator!=(const PushServiceError& a, const PushServiceError& b) { return !(a == b); }
// "error 0xE0001005, detail 12", "HTTP status 503", "unreadable answer, HTTP status 200", "no player":
// the words that follow "<exchange> failed: " in the journal.
std::string PushServiceErrorText(const PushServiceError& error);

class PushServiceClient {
public:
    // player: the player module's interface (its user agent, header block and device id), null without one.
    // deviceId, platform: this device's own record, as start-up settled them (registration and release).
    PushServiceClient(PushServiceSettings settings, IPlayerFunctions* player, std::u16string deviceId,
                      std::u16string platform, PushClientState state = {});

    // Each call returns what went wrong, nothing when it did what it says.
    //
    // POST of a new record.
    std::optional<PushServiceError> Register();
    // PUT of the record under the current device id; one without an identity in the answer is created and
    // tried once more. Keeps the reported identity (none: unregistered); nothing when there is one, else
    // the failure of the last PUT.
    std::optional<PushServiceError> Update();
    // GET of the account's name; kept when the answer has one, the old one left otherwise.
    std::optional<PushServiceError> FetchUserName();
    // POST of the logout of the registered record, when there is one and a player (NoPlayer: nothing
    // sent); forgets the registration when it was sent, and the name in every case. Nothing to log out
    // from is no failure.
    std::optional<PushServiceError> Logout();
    // PUT that takes the device off both kinds of push, for this device's own record.
    std::optional<PushServiceError> Release();

    const PushClientState& State() const { return state_; }
    bool IsRegistered() const { return !state_.registeredDeviceId.empty(); }

private:
    const PushServiceSettings settings_;
    IPlayerFunctions* const player_;
    const std::u16string deviceId_;
    const std::u16string platform_;
    PushClientState state_;
};

// The service's answers, read from a response body (the text up to its first NUL, as the client hands it
// on). The record's answer sets *deviceId and *platformName from its "deviceId" and "platform" when each is
// a JSON string and leaves the other alone; nothing changes when the body is not a JSON object.
void ReadPushClientAnswer(const std::string& body, std::u16string* deviceId, std::u16string* platformName);
// The account's name: the answer's "name" when it is a JSON string.
std::optional<std::u16string> ReadUserNameAnswer(const std::string& body);
