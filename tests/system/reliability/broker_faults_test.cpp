// The notifier's push channel with a fault proxy between it and the real broker: for each fault, what the
// window's timers make of it (the reset 500 ms after a lost connection, the reconnect at the next
// five-minute check), that nothing is shown twice, that nothing that reached the notifier whole is lost,
// and how long the main thread was kept from its messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "app/app_state.h"
#include "notifier_harness.h"
#include "platform/text.h"
#include "support/app_session.h"

using namespace std::chrono_literals;
using qntest::Command;
using qntest::LastPushMessageId;
using reltest::Notifier;
using reltest::PushPayload;

namespace {

constexpr char16_t kNotConnected[] = u"(연결 안 됨)";

bool EndsWith(const std::u16string& s, const std::u16string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Whatever the notifier was shown: each id once, and exactly the ids that reached it whole.
void ExpectShownOnceAndNothingDeliveredLost(Notifier& n) {
    const std::map<std::uint64_t, int> shown = n.ShownIds();
    for (const auto& [id, count] : shown) EXPECT_EQ(count, 1) << "push " << id << " shown " << count << " times";
    const std::multiset<std::uint64_t> delivered = n.DeliveredIds();
    std::set<std::uint64_t> deliveredOnce(delivered.begin(), delivered.end());
    std::set<std::uint64_t> shownIds;
    for (const auto& [id, count] : shown) shownIds.insert(id);
    EXPECT_EQ(shownIds, deliveredOnce) << "what reached the notifier whole is what it showed";
}

class BrokerFaults : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        n_ = Notifier::Start(reltest::NotifierOptions{}, &error);
        ASSERT_TRUE(n_) << error;
    }
    void TearDown() override { n_.reset(); }

    // The first check, 3 s after the window was made, connects through the proxy.
    void ConnectAtTheFirstCheck() {
        n_->AdvanceTo(Notifier::CheckAt(0) - 1);
        ASSERT_FALSE(n_->HasClient());
        n_->AdvanceTo(Notifier::CheckAt(0));
        ASSERT_TRUE(n_->Connected());
        WaitSubscribed();
    }

    void WaitSubscribed() {
        ASSERT_TRUE(n_->WaitSubscribed());
    }

    void PublishAndSee(std::uint64_t id, int qos = 0) {
        ASSERT_TRUE(n_->Publish(PushPayload(id), qos));
        ASSERT_TRUE(n_->PumpUntil([&] { return n_->ShownIds().count(id) == 1; }, 10s)) << "push " << id;
    }

    // Waits (in real time, handling messages) until the connection-lost callback's request was handled;
    // returns the virtual time at which it was.
    std::uint64_t WaitForResetRequest(std::size_t count = 1) {
        EXPECT_TRUE(n_->PumpUntil([&] { return n_->HandledMessages(WM_ARM_CONNECTION_RESET).size() >= count; }, 20s))
            << "the lost connection was not reported";
        const auto handled = n_->HandledMessages(WM_ARM_CONNECTION_RESET);
        return handled.empty() ? 0 : handled.back().virtualMs;
    }

    // From the reset request at `armedAt` on: the client stays 499 ms, is gone at 500 ms, and the next
    // check `k` (not a millisecond earlier) connects anew.
    void ExpectResetAndReconnectAtCheck(std::uint64_t armedAt, int k) {
        const int acceptedBefore = n_->ProxyAccepted();
        n_->AdvanceTo(armedAt + 499);
        EXPECT_TRUE(n_->HasClient()) << "discarded before its 500 ms";
        n_->AdvanceTo(armedAt + 500);
        EXPECT_FALSE(n_->HasClient()) << "not discarded 500 ms after the loss";
        EXPECT_TRUE(EndsWith(n_->Tooltip(), kNotConnected)) << platform::Utf16ToUtf8(n_->Tooltip());
        const auto resets = n_->HandledTimers(TIMER_RESET_CONNECTION);
        ASSERT_FALSE(resets.empty());
        EXPECT_EQ(resets.back().virtualMs, armedAt + 500);

        n_->AdvanceTo(Notifier::CheckAt(k) - 1);
        EXPECT_FALSE(n_->HasClient()) << "reconnected before the check";
        EXPECT_EQ(n_->ProxyAccepted(), acceptedBefore) << "a connection before the check";
        n_->AdvanceTo(Notifier::CheckAt(k));
        EXPECT_TRUE(n_->Connected()) << "the check did not reconnect";
        EXPECT_EQ(n_->ProxyAccepted(), acceptedBefore + 1);
        WaitSubscribed();
    }

    std::unique_ptr<Notifier> n_;
};

struct LosingFault {
    const char* name;
    // Injects the fault; `n` may publish the push that the fault destroys.
    std::function<void(Notifier& n)> inject;
    bool destroysPush2;
};

// Each way of losing an established connection ends the same: the reset 500 ms after the loss, no client
// until the next check, a new connection at that check, and the pushes before and after shown once.
void PrintTo(const LosingFault& f, std::ostream* os) { *os << f.name; }

class LostConnection : public BrokerFaults, public ::testing::WithParamInterface<LosingFault> {};

TEST_P(LostConnection, IsResetAfterHalfASecondAndReconnectedAtTheNextCheck) {
    ConnectAtTheFirstCheck();
    PublishAndSee(1);
    n_->ResetMeasures();
    GetParam().inject(*n_);
    const std::uint64_t armedAt = WaitForResetRequest();
    EXPECT_TRUE(n_->HasClient()) << "the callback itself must not discard the client";
    EXPECT_FALSE(n_->Connected());
    ExpectResetAndReconnectAtCheck(armedAt, 1);
    PublishAndSee(3);

    if (GetParam().destroysPush2) {
        EXPECT_EQ(n_->ShownIds().count(2), 0u) << "half a push is no push";
    }
    ExpectShownOnceAndNothingDeliveredLost(*n_);
    EXPECT_EQ(LastPushMessageId(), 3u);
    EXPECT_EQ(n_->BrokerConnects(), 2);
    // Nothing here waits on the network: the main thread answered every probe at once.
    EXPECT_LT(n_->LongestProbeWaitMs(), 2000.0);
    EXPECT_GT(n_->ProbesHandled(), 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LostConnection,
    ::testing::Values(
        LosingFault{"DropWithFin",
                    [](Notifier& n) {
                        Json::Value r = Command("drop");
                        r["how"] = "fin";
                        ASSERT_EQ(n.proxy().Request(r)["dropped"].asInt(), 1);
                    },
                    false},
        LosingFault{"DropWithReset",
                    [](Notifier& n) {
                        Json::Value r = Command("drop");
                        r["how"] = "rst";
                        ASSERT_EQ(n.proxy().Request(r)["dropped"].asInt(), 1);
                    },
                    false},
        LosingFault{"PushCutInHalfThenClosed",
                    [](Notifier& n) {
                        Json::Value r = Command("cut");
                        r["packet"] = "publish";
                        r["then"] = "close";
                        ASSERT_EQ(n.proxy().Request(r)["armed"].asInt(), 1);
                        ASSERT_TRUE(n.Publish(PushPayload(2), 1));
                    },
                    true},
        LosingFault{"RequestCutInHalfThenClosed",
                    [](Notifier& n) {
                        // The notifier's next packet upwards is its PUBACK of a QoS 1 push: cut in half.
                        Json::Value r = Command("cut");
                        r["packet"] = "puback";
                        r["direction"] = "up";
                        r["then"] = "close";
                        ASSERT_EQ(n.proxy().Request(r)["armed"].asInt(), 1);
                        ASSERT_TRUE(n.Publish(PushPayload(2), 1));
                    },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

struct KeepingFault {
    const char* name;
    std::function<void(Notifier& n)> inject;
    bool holdsPushes; // nothing arrives until the fault is lifted
};

// Faults that hold bytes back without ending the connection: what was held arrives once the fault is
// lifted, once each, and the connection is neither reset nor made anew.
void PrintTo(const KeepingFault& f, std::ostream* os) { *os << f.name; }

class HeldConnection : public BrokerFaults, public ::testing::WithParamInterface<KeepingFault> {};

TEST_P(HeldConnection, DeliversWhatWasHeldOnceAndKeepsTheConnection) {
    ConnectAtTheFirstCheck();
    PublishAndSee(1);
    n_->ResetMeasures();
    GetParam().inject(*n_);
    ASSERT_TRUE(n_->Publish(PushPayload(2), 0));
    ASSERT_TRUE(n_->Publish(PushPayload(3), 1));
    if (GetParam().holdsPushes) {
        n_->PumpFor(1500ms);
        EXPECT_EQ(n_->ShownIds().count(2), 0u) << "the fault let the push through";
        EXPECT_EQ(n_->ShownIds().count(3), 0u);
    }
    ASSERT_TRUE(n_->proxy().Ok(Command("resume")));
    ASSERT_TRUE(n_->PumpUntil([&] { return n_->ShownIds().count(3) == 1; }, 10s));
    PublishAndSee(4);

    EXPECT_TRUE(n_->HandledMessages(WM_ARM_CONNECTION_RESET).empty()) << "the connection was reported lost";
    n_->AdvanceTo(Notifier::CheckAt(1) + 1000);
    EXPECT_TRUE(n_->HandledTimers(TIMER_RESET_CONNECTION).empty()) << "the check found the connection down";
    EXPECT_TRUE(n_->Connected());
    EXPECT_EQ(n_->ProxyAccepted(), 1);
    const std::map<std::uint64_t, int> expected{{1, 1}, {2, 1}, {3, 1}, {4, 1}};
    EXPECT_EQ(n_->ShownIds(), expected);
    ExpectShownOnceAndNothingDeliveredLost(*n_);
    EXPECT_LT(n_->LongestProbeWaitMs(), 2000.0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HeldConnection,
    ::testing::Values(KeepingFault{"StalledBothWays",
                                   [](Notifier& n) { ASSERT_TRUE(n.proxy().Ok(Command("stall"))); }, true},
                      KeepingFault{"StalledTowardsTheNotifier",
                                   [](Notifier& n) {
                                       Json::Value r = Command("stall");
                                       r["direction"] = "down";
                                       ASSERT_TRUE(n.proxy().Ok(r));
                                   },
                                   true},
                      KeepingFault{"PushCutInHalfThenStalled",
                                   [](Notifier& n) {
                                       Json::Value r = Command("cut");
                                       r["packet"] = "publish";
                                       r["then"] = "stall";
                                       ASSERT_EQ(n.proxy().Request(r)["armed"].asInt(), 1);
                                   },
                                   true},
                      KeepingFault{"Delayed400ms",
                                   [](Notifier& n) {
                                       Json::Value r = Command("delay");
                                       r["ms"] = 400;
                                       ASSERT_TRUE(n.proxy().Ok(r));
                                   },
                                   false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ConnectFault {
    const char* name;
    std::function<void(Notifier& n)> inject;
    const char* lift;      // the command that ends it
    int connectsSeen;      // CONNECTs that reached the broker in the failed check
};

// A check whose connect fails leaves a client without connection; the next check arms the reset, which
// discards it 500 ms later, and the check after that connects. The failed connect itself returns at once.
void PrintTo(const ConnectFault& f, std::ostream* os) { *os << f.name; }

class FailedConnect : public BrokerFaults, public ::testing::WithParamInterface<ConnectFault> {};

TEST_P(FailedConnect, LeavesAnUnconnectedClientThatTheNextTwoChecksReplace) {
    GetParam().inject(*n_);
    n_->AdvanceTo(Notifier::CheckAt(0));
    EXPECT_TRUE(n_->HasClient()) << "a client that failed to connect stays";
    EXPECT_FALSE(n_->Connected());
    const auto checks = n_->HandledTimers(TIMER_CONNECTION_CHECK);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_LT(checks[0].realMs, 3000.0) << "a refused connect must not wait for the time-out";
    // MQTT 3.1.1 first, then 3.1, within the one connect.
    const Json::Value connects = n_->broker().Connects();
    ASSERT_EQ(static_cast<int>(connects.size()), GetParam().connectsSeen);
    if (GetParam().connectsSeen == 2) {
        EXPECT_EQ(connects[0]["protocolVersion"].asInt(), 4);
        EXPECT_EQ(connects[1]["protocolVersion"].asInt(), 3);
    }
    n_->PumpFor(300ms);
    EXPECT_TRUE(n_->HandledMessages(WM_ARM_CONNECTION_RESET).empty()) << "nothing was connected, nothing lost";
    ASSERT_TRUE(n_->proxy().Ok(Command(GetParam().lift)));

    n_->AdvanceTo(Notifier::CheckAt(1) + 499);
    EXPECT_TRUE(n_->HasClient());
    n_->AdvanceTo(Notifier::CheckAt(1) + 500);
    EXPECT_FALSE(n_->HasClient()) << "the second check's reset did not discard the client";
    const int acceptedBefore = n_->ProxyAccepted();
    n_->AdvanceTo(Notifier::CheckAt(2) - 1);
    EXPECT_FALSE(n_->HasClient());
    EXPECT_EQ(n_->ProxyAccepted(), acceptedBefore);
    n_->AdvanceTo(Notifier::CheckAt(2));
    ASSERT_TRUE(n_->Connected());
    WaitSubscribed();
    PublishAndSee(1);
    ExpectShownOnceAndNothingDeliveredLost(*n_);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedConnect,
    ::testing::Values(ConnectFault{"Refused",
                                   [](Notifier& n) {
                                       Json::Value r = Command("refuse");
                                       r["how"] = "closed";
                                       ASSERT_TRUE(n.proxy().Ok(r));
                                   },
                                   "accept", 0},
                      ConnectFault{"ResetOnAccept",
                                   [](Notifier& n) {
                                       Json::Value r = Command("refuse");
                                       r["how"] = "reset";
                                       ASSERT_TRUE(n.proxy().Ok(r));
                                   },
                                   "accept", 0},
                      // The library tries MQTT 3.1 after a failed 3.1.1 attempt, within the same connect;
                      // the broker refuses that one, since 3.1 allows no client id as long as ours.
                      ConnectFault{"FirstConnectAnswerCutInHalf",
                                   [](Notifier& n) {
                                       Json::Value r = Command("cut");
                                       r["packet"] = "connack";
                                       r["then"] = "close";
                                       r["next"] = true;
                                       ASSERT_TRUE(n.proxy().Ok(r));
                                   },
                                   "resume", 2},
                      ConnectFault{"EveryConnectAnswerCutInHalf",
                                   [](Notifier& n) {
                                       Json::Value r = Command("cut");
                                       r["packet"] = "connack";
                                       r["then"] = "close";
                                       r["new"] = true;
                                       ASSERT_TRUE(n.proxy().Ok(r));
                                   },
                                   "resume", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Counts 10 ms sleeps on a thread of its own while it lives: the unit in which the MQTT library keeps its
// connect time-out (it waits for the answer in sleeps of 10 ms, as many as the time-out holds), so that a
// bound in these units holds on a loaded machine, where every sleep overruns, as it does on an idle one.
class SleepTicker {
public:
    SleepTicker() : thread_([this] {
        while (!stop_) {
            std::this_thread::sleep_for(10ms);
            ++ticks_;
        }
    }) {}
    ~SleepTicker() { Stop(); }
    int Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return ticks_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> ticks_{0};
    std::thread thread_;
};

// A broker that accepts the connection and never answers holds the check for the whole connect time-out
// (30 s) and not much longer; meanwhile no message of the window is handled. Then the usual repair follows.
TEST_F(BrokerFaults, AStalledConnectBlocksTheCheckForTheConnectTimeOutAndNoLonger) {
    ASSERT_TRUE(n_->proxy().Ok(Command("stall")));
    const int acceptedBefore = n_->proxy().Request(Command("status"))["counters"]["accepted"].asInt();
    n_->ResetMeasures();
    SleepTicker ticker;
    n_->AdvanceTo(Notifier::CheckAt(0));
    const int ticks = ticker.Stop();
    const auto checks = n_->HandledTimers(TIMER_CONNECTION_CHECK);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_GE(checks[0].realMs, 29000.0) << "the connect gave up before its time-out";
    // The library's 30 s, then its own winding down (it stops its thread in steps of up to a second), at
    // most 40 s in all, counted as the library counts: in its sleeps. A second try with the older protocol
    // must not get a 30 s of its own, nor a connection of its own.
    EXPECT_LE(ticks, 4000) << "the connect outlasted its 30 s time-out (" << checks[0].realMs << " ms)";
    EXPECT_EQ(n_->proxy().Request(Command("status"))["counters"]["accepted"].asInt(), acceptedBefore + 1);
    EXPECT_LE(n_->LongestProbeWaitMs(), checks[0].realMs + 500.0) << "a message waited longer than the check";
    std::printf("figure: a stalled connect held the check %.0f ms (%d sleeps of 10 ms), the longest probe wait "
                "was %.0f ms\n",
                checks[0].realMs, ticks, n_->LongestProbeWaitMs());
    EXPECT_TRUE(n_->HasClient());
    EXPECT_FALSE(n_->Connected());

    ASSERT_TRUE(n_->proxy().Ok(Command("resume")));
    n_->AdvanceTo(Notifier::CheckAt(1) + 500);
    EXPECT_FALSE(n_->HasClient());
    n_->AdvanceTo(Notifier::CheckAt(2));
    ASSERT_TRUE(n_->Connected());
    WaitSubscribed();
    PublishAndSee(1);
}

// Pushes 1..N with faults between the rounds, and after every reconnect the last pushes of the round
// before sent again, as a sender that never learnt whether they arrived would: the duplicate test spans
// the reconnects, so each id is shown once, and every push that reached the notifier whole was shown.
TEST_F(BrokerFaults, NoPushIsShownTwiceAcrossReconnects) {
    ConnectAtTheFirstCheck();
    std::uint64_t next = 1;
    const char* faults[] = {"fin", "cut", "rst", "cut", "fin", "rst"};
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 8; ++i, ++next) ASSERT_TRUE(n_->Publish(PushPayload(next), i % 2));
        const std::uint64_t last = next - 1;
        ASSERT_TRUE(n_->PumpUntil([&] { return n_->ShownIds().count(last) == 1; }, 10s));
        const std::size_t resetsBefore = n_->HandledMessages(WM_ARM_CONNECTION_RESET).size();
        if (std::string(faults[round]) == "cut") {
            Json::Value r = Command("cut");
            r["packet"] = "publish";
            r["then"] = "close";
            ASSERT_EQ(n_->proxy().Request(r)["armed"].asInt(), 1);
            ASSERT_TRUE(n_->Publish(PushPayload(next++), 1));
        } else {
            Json::Value r = Command("drop");
            r["how"] = faults[round];
            ASSERT_EQ(n_->proxy().Request(r)["dropped"].asInt(), 1);
        }
        const std::uint64_t armedAt = WaitForResetRequest(resetsBefore + 1);
        // The sender's retry while the notifier has no connection reaches nobody.
        ASSERT_TRUE(n_->Publish(PushPayload(last), 1));
        ExpectResetAndReconnectAtCheck(armedAt, round + 1);
        for (std::uint64_t again = last - 3; again <= last; ++again) ASSERT_TRUE(n_->Publish(PushPayload(again), 1));
        ASSERT_TRUE(n_->Publish(PushPayload(next), 0));
        ASSERT_TRUE(n_->PumpUntil([&] { return n_->ShownIds().count(next) == 1; }, 10s));
        ++next;
    }
    ExpectShownOnceAndNothingDeliveredLost(*n_);
    EXPECT_EQ(LastPushMessageId(), next - 1);
    const std::multiset<std::uint64_t> delivered = n_->DeliveredIds();
    EXPECT_GT(delivered.size(), std::set<std::uint64_t>(delivered.begin(), delivered.end()).size())
        << "the repeated pushes did reach the notifier";
}

} // namespace
