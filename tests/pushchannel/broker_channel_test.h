// A fixture for the tests of the channel on the local push broker: the broker runs, the channel's settings
// point at it and a recording window of the test's own stands in for the program's window. After each test
// the channel is closed and the program's state reset.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/app_state.h"
#include "push_peers.h"
#include "pushchannel/push_channel.h"

namespace pushtest {

class BrokerChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetAppState();
        window_.emplace();
        g_app.window = window_->handle();
        g_app.notifySound = 0;
        std::string error;
        broker_ = TestBroker::Start(&error);
        ASSERT_TRUE(broker_) << error;
        g_app.settings.mqttBrokerHost = "127.0.0.1";
        g_app.settings.mqttBrokerPort = broker_->port();
    }
    void TearDown() override {
        ClosePushChannel();
        g_app.playerInstance = nullptr;
        g_app.playerFunctions = nullptr;
        ResetAppState();
    }

    qntest::TempDir dir_;
    qntest::IsolatedHome home_;
    std::optional<RecordingWindow> window_;
    std::optional<TestBroker> broker_;
};

} // namespace pushtest
