// The push channel as the main window's timers drive it: the program's own window procedure on the
// virtual clock (the five-minute cadence runs in milliseconds), the connection over the real loopback
// network to the local broker.
#include <gtest/gtest.h>

#include <functional>


#include "support/app_session.h"
#include "platform/text.h"
#include "push_peers.h"
#include "pushchannel/push_channel.h"
#include "pushchannel/push_decoder.h"

using namespace qntest;
using pushtest::TestBroker;

namespace {

class ConnectionTimersTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::InstallVirtualClock();
        std::string error;
        broker_ = TestBroker::Start(&error);
        ASSERT_TRUE(broker_) << error;
        session_.SetBroker("127.0.0.1", broker_->port());
        clientId_ = pushtest::RandomClientId();
        session_.SetDeviceId(platform::FromAnsiCodePage(clientId_));
        ASSERT_TRUE(session_.CreateProgramWindow());
    }
    void TearDown() override {
        ClosePushChannel();
        if (session_.Window()) platform::DestroyWindow(session_.Window());
        platform::PumpMessages();
        session_.End();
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
    AppSession session_;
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
    session_.Settings().mqttBrokerPort = broker_->port();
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
    session_.Settings().mqttBrokerPort = closedPort;
    platform::AdvanceVirtualClock(FIRST_CONNECTION_CHECK_MS);
    ASSERT_TRUE(HasPushChannel()) << "a client that failed to connect stays";
    EXPECT_FALSE(IsPushChannelConnected());

    session_.Settings().mqttBrokerPort = broker_->port();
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

// The MQTT library keeps its read buffer as large as the largest packet it read until its client goes:
// after a push over the size limit the connection is renewed at once, and pushes flow again. A second
// such push in the same check period waits for the next check, which renews it then.
TEST_F(ConnectionTimersTest, APushOverTheSizeLimitRenewsTheConnectionOnceACheckPeriod) {
    auto connects = [&] {
        std::size_t n = 0;
        for (const Json::Value& c : broker_->Connects()) n += c["id"].asString() == clientId_;
        return n;
    };
    auto shown = [&](const std::string& title) {
        for (const auto& r : session_.Notifications().Recent())
            if (platform::Utf16ToUtf8(r.title) == title) return true;
        return false;
    };
    // Handles what the library's threads post, without letting the virtual clock move.
    auto pumpUntil = [&](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        return WaitUntil([&] {
            platform::MSG m;
            while (platform::PeekMessage(m)) platform::DispatchMessage(m);
            return done();
        }, timeout, 2ms);
    };
    platform::AdvanceVirtualClock(FIRST_CONNECTION_CHECK_MS);
    ASSERT_TRUE(IsPushChannelConnected());
    ASSERT_EQ(connects(), 1u);

    const std::string over = pushtest::AllPushOfSize(kMaxPushPayloadBytes + 1, "over", 1);
    ASSERT_TRUE(broker_->PublishToClient(clientId_, over, 0));
    ASSERT_TRUE(pumpUntil([&] { return connects() == 2 && IsPushChannelConnected(); }, 15s))
        << "no new connection after the push over the limit";
    ASSERT_TRUE(broker_->WaitClient(clientId_));
    ASSERT_TRUE(broker_->PublishToClient(clientId_, pushtest::AllPushOfSize(200, "after the renewal", 2), 1));
    EXPECT_TRUE(pumpUntil([&] { return shown("after the renewal"); }, 15s));

    ASSERT_TRUE(broker_->PublishToClient(clientId_, pushtest::AllPushOfSize(kMaxPushPayloadBytes + 1, "over", 3), 0));
    pumpUntil([] { return false; }, 1500ms);
    EXPECT_EQ(connects(), 2u) << "a second renewal in the same check period";
    EXPECT_TRUE(IsPushChannelConnected());

    platform::AdvanceVirtualClock(CONNECTION_CHECK_PERIOD_MS);
    EXPECT_EQ(connects(), 3u) << "the check did not renew the connection asked for";
    ASSERT_TRUE(IsPushChannelConnected());
    ASSERT_TRUE(broker_->WaitClient(clientId_));
    ASSERT_TRUE(broker_->PublishToClient(clientId_, pushtest::AllPushOfSize(200, "after the check", 4), 1));
    EXPECT_TRUE(pumpUntil([&] { return shown("after the check"); }, 15s));
    EXPECT_FALSE(shown("over"));
}

TEST_F(ConnectionTimersTest, WithoutADeviceIdNoClientIsEverCreated) {
    session_.SetDeviceId(u"");
    platform::AdvanceVirtualClock(FIRST_CONNECTION_CHECK_MS + 3 * CONNECTION_CHECK_PERIOD_MS);
    EXPECT_FALSE(HasPushChannel());
    Json::Value r;
    r["cmd"] = "connects";
    EXPECT_EQ(broker_->Request(r)["connects"].size(), 0u);
}

} // namespace
