// Steps of the tests that run the program's own state (g_app): a push channel client that exists without a
// broker, and an account name as the push service would have reported it.
#pragma once

#include <string>

#include "app/app_state.h"

namespace qntest {

// A channel whose client tried a loopback port where nothing listens: the tooltip only asks whether one
// exists.
inline bool CreateUnconnectedPushClient(const std::string& clientId) {
    g_app.settings.mqttBrokerHost = "127.0.0.1";
    g_app.settings.mqttBrokerPort = 1;
    ConnectPushChannel(clientId);
    return HasPushChannel();
}

// The session's push-service client, knowing only this account name.
inline void SetAccountName(const std::u16string& name) {
    g_app.pushService = std::make_unique<PushServiceClient>(PushServiceSettings{}, nullptr, u"", u"",
                                                            PushClientState{{}, {}, name});
}

} // namespace qntest
