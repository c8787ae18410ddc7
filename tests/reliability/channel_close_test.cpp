// Closing the push channel (the exit does, and so does the reset) while the MQTT library's delivery
// thread is handing a push to OnMessageArrived: the library frees its queued messages on disconnect, so
// the close must not meet a delivery that still holds its message.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "app/app_state.h"
#include "notifier_harness.h"
#include "pushchannel/push_channel.h"
#include "pushchannel/push_message.h"

using namespace std::chrono_literals;
using qntest::Command;
using reltest::Notifier;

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
        Json::Value w = Command("waitClient");
        w["client"] = n->clientId();
        ASSERT_TRUE(n->broker().Ok(w));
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
