// The push-client record on the push service (HTTPS REST): one object per session, which keeps what the
// service reported of the record and the account's name.
#pragma once

#include <optional>
#include <string>

#include "player/player_interface.h"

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

class PushServiceClient {
public:
    // player: the player module's interface (its user agent, header block and device id), null without one.
    // deviceId, platform: this device's own record, as start-up settled them (registration and release).
    PushServiceClient(PushServiceSettings settings, IPlayerFunctions* player, std::u16string deviceId,
                      std::u16string platform, PushClientState state = {});

    // POST of a new record.
    void Register();
    // PUT of the record under the current device id; one without an identity in the answer is created and
    // tried once more. Keeps the reported identity (none: unregistered); true when there is one.
    bool Update();
    // GET of the account's name; kept when the answer has one, the old one left otherwise.
    void FetchUserName();
    // POST of the logout of the registered record, when there is one and a player; forgets the
    // registration, and the name in every case.
    void Logout();
    // PUT that takes the device off both kinds of push, for this device's own record.
    void Release();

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
