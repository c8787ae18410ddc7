// What the tests check of the MQTT CONNECT the test broker saw (support/peers.h); shared by the push
// channel's tests and the MQTT client's own tests, so both hold the client to the same options.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "support/peers.h"

namespace qntest {

// The last CONNECT the broker saw from `clientId`; null when it saw none.
inline Json::Value LastConnectOf(TestBroker& broker, const std::string& clientId) {
    Json::Value connect;
    for (const auto& c : broker.Connects())
        if (c["id"].asString() == clientId) connect = c;
    return connect;
}

// The program's options: MQTT 3.1.1, a clean session, 60 s keep-alive, an empty user name and password
// (present, not left out), no will.
inline void ExpectProgramConnectOptions(const Json::Value& connect) {
    EXPECT_EQ(connect["protocolId"].asString(), "MQTT");
    EXPECT_EQ(connect["protocolVersion"].asInt(), 4) << "MQTT 3.1.1 first";
    EXPECT_TRUE(connect["clean"].asBool());
    EXPECT_EQ(connect["keepalive"].asInt(), 60);
    EXPECT_TRUE(connect["hasUsername"].asBool()) << "an empty user name, not none";
    EXPECT_EQ(connect["username"].asString(), "");
    EXPECT_TRUE(connect["hasPassword"].asBool()) << "an empty password, not none";
    EXPECT_EQ(connect["password"].asString(), "");
    EXPECT_FALSE(connect["will"].asBool());
}

} // namespace qntest
