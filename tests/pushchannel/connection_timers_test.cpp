// The push channel as the main window's timers drive it: the program's own window procedure on the
// virtual clock (the five-minute cadence runs in milliseconds), the connection over the real loopback
// network to the local broker.
#include <gtest/gtest.h>


#include "app/app_state.h"
#include "app/startup.h"
#include "app/tray_icon.h"
#include "platform/text.h"
#include "push_peers.h"
#include "pushchannel/push_channel.h"

using namespace qntest;
using pushtest::TestBroker;

namespace {

class ConnectionTimersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetAppState();
        platform::InstallVirtualClock();
        std::string error;
        broker_ = TestBroker::Start(&error);
        ASSERT_TRUE(broker_) << error;
        g_app.settings.mqttBrokerHost = "127.0.0.1";
        g_app.settings.mqttBrokerPort = broker_->port();
        clientId_ = pushtest::RandomClientId();
        g_app.deviceId = platform::FromAnsiCodePage(clientId_);
        ASSERT_TRUE(RegisterMainWindowClass());
        ASSERT_TRUE(CreateMainWindow());
    }
    void TearDown() override {
        ClosePushChannel();
        if (g_app.window) platform::DestroyWindow(g_app.window);
        platform::PumpMessages();
        g_app.trayIcon.reset();
        ResetAppState();
    }

    // Dispatches what other threads post until the connection-lost message has been handled (the reset
    // timer is then armed at the current virtual time), without letting the virtual clock move.
    bool DispatchConnectionLost(std::chrono::milliseconds timeout) {
        bool seen = false;
        WaitUntil([&] {
            platform::MSG m;
            while (!seen && platform::PeekMessage(m)) {
                seen = m.message == WM_ARM_CONNECTION_RESET;
                platform::DispatchMessage(m);
            }
            return seen;
        }, timeout, 2ms);
        return seen;
    }

    IsolatedHome home_;
    std::optional<TestBroker> broker_;
    std::string clientId_;
};

TEST_F(ConnectionTimersTest, LostConnectionIsResetAfterHalfASecondAndTheNextCheckConnects) {
    platform::AdvanceVirtualClock(FIRST_CONNECTION_CHECK_MS - 1);
    EXPECT_FALSE(HasPushChannel());
    platform::AdvanceVirtualClock(1);
    ASSERT_TRUE(HasPushChannel());
    ASSERT_TRUE(IsPushChannelConnected());

    broker_->Kill();
    ASSERT_TRUE(DispatchConnectionLost(15s));
    EXPECT_TRUE(HasPushChannel());
    platform::AdvanceVirtualClock(RESET_CONNECTION_DELAY_MS - 1);
    EXPECT_TRUE(HasPushChannel()) << "the reset comes 500 ms after the loss";
    platform::AdvanceVirtualClock(1);
    EXPECT_FALSE(HasPushChannel());

    std::string error;
    broker_ = TestBroker::Start(&error);
    ASSERT_TRUE(broker_) << error;
    g_app.settings.mqttBrokerPort = broker_->port();
    // The next check is five minutes after the first one.
    platform::AdvanceVirtualClock(CONNECTION_CHECK_PERIOD_MS - RESET_CONNECTION_DELAY_MS - 1);
    EXPECT_FALSE(HasPushChannel());
    platform::AdvanceVirtualClock(1);
    ASSERT_TRUE(HasPushChannel());
    EXPECT_TRUE(IsPushChannelConnected());
    EXPECT_TRUE(broker_->WaitClient(clientId_));
}

TEST_F(ConnectionTimersTest, UnreachableBrokerLeavesAClientThatTheNextCheckDiscards) {
    const int closedPort = pushtest::ClosedLoopbackPort();
    ASSERT_NE(closedPort, 0);
    g_app.settings.mqttBrokerPort = closedPort;
    platform::AdvanceVirtualClock(FIRST_CONNECTION_CHECK_MS);
    ASSERT_TRUE(HasPushChannel()) << "a client that failed to connect stays";
    EXPECT_FALSE(IsPushChannelConnected());

    g_app.settings.mqttBrokerPort = broker_->port();
    // The next check finds it unconnected and arms the reset; the reset discards it.
    platform::AdvanceVirtualClock(CONNECTION_CHECK_PERIOD_MS);
    EXPECT_TRUE(HasPushChannel());
    EXPECT_FALSE(IsPushChannelConnected()) << "the unconnected client is not reconnected in place";
    platform::AdvanceVirtualClock(RESET_CONNECTION_DELAY_MS);
    EXPECT_FALSE(HasPushChannel());
    // The check after that connects anew.
    platform::AdvanceVirtualClock(CONNECTION_CHECK_PERIOD_MS - RESET_CONNECTION_DELAY_MS);
    ASSERT_TRUE(HasPushChannel());
    EXPECT_TRUE(IsPushChannelConnected());
}

TEST_F(ConnectionTimersTest, WithoutADeviceIdNoClientIsEverCreated) {
    g_app.deviceId.clear();
    platform::AdvanceVirtualClock(FIRST_CONNECTION_CHECK_MS + 3 * CONNECTION_CHECK_PERIOD_MS);
    EXPECT_FALSE(HasPushChannel());
    Json::Value r;
    r["cmd"] = "connects";
    EXPECT_EQ(broker_->Request(r)["connects"].size(), 0u);
}

} // namespace
