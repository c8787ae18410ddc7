// Closing the push channel (the exit does, and so does the reset) while the MQTT library's delivery
// thread is handing a push to OnMessageArrived: the library frees its queued messages on disconnect, so
// the close must not meet a delivery that still holds its message. Without the player, a push holds the
// delivery thread for as long as its balloon is shown: the close must not wait for that either.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "app/app_state.h"
#include "support/app_session.h"
#include "notifier_harness.h"
#include "pushchannel/push_channel.h"

using namespace std::chrono_literals;
using qntest::Command;
using qntest::LastPushMessageId;
using reltest::Notifier;

namespace {

std::string BalloonPush(std::uint64_t id, int showMs) {
    Json::Value p = qntest::JsonParse(reltest::PushPayload(id));
    p["expireTimeMillis"] = showMs;
    return qntest::JsonLine(p);
}

class BalloonWhileClosing : public ::testing::Test {
protected:
    void SetUp() override {
        reltest::NotifierOptions o;
        o.player = false;
        o.balloonModes = "expire";
        std::string error;
        n_ = Notifier::Start(o, &error);
        ASSERT_TRUE(n_) << error;
        n_->AdvanceTo(Notifier::CheckAt(0));
        ASSERT_TRUE(n_->Connected());
        ASSERT_TRUE(n_->WaitSubscribed());
    }
    void TearDown() override { n_.reset(); }

    std::vector<Json::Value> Shown(const std::string& title) {
        std::vector<Json::Value> out;
        for (const auto& c : n_->NotificationCalls("Notify"))
            if (c["summary"].asString() == title) out.push_back(c);
        return out;
    }

    std::unique_ptr<Notifier> n_;
};

// The balloon would stay 12 s; the close must not wait for it (it waited 10 s and then freed the message
// still in use).
TEST_F(BalloonWhileClosing, TheCloseEndsTheBalloonAtOnceAndTheNextBalloonsShowAsUsual) {
    ASSERT_TRUE(n_->Publish(BalloonPush(1, 12000)));
    ASSERT_TRUE(n_->PumpUntil([&] { return !Shown("push 1").empty(); }, 10s));

    const auto start = std::chrono::steady_clock::now();
    ClosePushChannel();
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("figure: closing the channel under a shown balloon took %.0f ms\n", took);
    EXPECT_LT(took, 1500.0) << "the close waited for the balloon (disconnect has time-out 0)";
    EXPECT_FALSE(n_->HasClient());

    // The balloon whose click nobody would hear any more is withdrawn.
    const std::uint32_t first = Shown("push 1").at(0)["id"].asUInt();
    EXPECT_TRUE(n_->PumpUntil([&] {
        for (const auto& c : n_->NotificationCalls("CloseNotification"))
            if (c["id"].asUInt() == first) return true;
        return false;
    }, 3s)) << "the balloon was left up";
    // (Beyond the library's 10 s wait the message was freed under the waiting delivery thread, which freed
    // it once more when its balloon ended.)

    // The next check connects again, and balloons show and end by themselves as before.
    n_->AdvanceTo(Notifier::CheckAt(1));
    ASSERT_TRUE(n_->Connected());
    ASSERT_TRUE(n_->WaitSubscribed());
    ASSERT_TRUE(n_->Publish(BalloonPush(2, 300)));
    ASSERT_TRUE(n_->Publish(BalloonPush(3, 300)));
    ASSERT_TRUE(n_->PumpUntil([&] { return !Shown("push 3").empty(); }, 10s)) << "balloons stopped after the close";
    EXPECT_EQ(Shown("push 2").size(), 1u);
    EXPECT_EQ(n_->NotificationCalls("CloseNotification").size(), 1u) << "only the balloon of the close is withdrawn";
    // Every push is in the recent list, also the one whose balloon the close ended.
    const auto recent = n_->session().Notifications().Recent();
    ASSERT_EQ(recent.size(), 3u);
    // The delivery thread set the id before it added push 3 to the list under the list lock, which the
    // snapshot took after it: only now may this thread read the id.
    EXPECT_EQ(LastPushMessageId(), 3u);
    EXPECT_EQ(recent[0].title, u"push 1");
}

} // namespace

namespace {

// Closing the channel while pushes stream in through the player: each close meets a delivery at some
// point of its way. The process lives through every one (under valgrind or the address sanitiser: without
// freeing any message twice), and no push is shown twice.
TEST(ChannelCloseUnderLoad, ClosesInTheMiddleOfAStreamOfPushes) {
    std::string error;
    auto n = Notifier::Start(reltest::NotifierOptions{}, &error);
    ASSERT_TRUE(n) << error;
    std::uint64_t next = 1;
    std::mt19937 rng(11);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        n->AdvanceTo(Notifier::CheckAt(round));
        ASSERT_TRUE(n->Connected());
        ASSERT_TRUE(n->WaitSubscribed());
        // The broker hands the stream on without waiting for the answer.
        std::vector<Json::Value> requests;
        for (int i = 0; i < 300; ++i, ++next) {
            Json::Value r = Command("publish");
            r["client"] = n->clientId();
            r["payload"] = reltest::PushPayload(next);
            requests.push_back(r);
        }
        const std::size_t shownBefore = n->ShownTitles().size();
        std::thread publisher([&] { n->broker().RequestAll(requests); });
        n->PumpUntil([&] { return n->ShownTitles().size() > shownBefore + rng() % 150; }, 10s);
        ClosePushChannel();
        publisher.join();
        EXPECT_FALSE(n->HasClient());
    }
    for (const auto& [id, count] : n->ShownIds()) ASSERT_EQ(count, 1) << "push " << id;
    EXPECT_GT(n->ShownIds().size(), 12u);
}

} // namespace
