// The push-client exchanges with a fault proxy between the notifier and the real HTTPS push service: a
// failed exchange changes nothing but the registration state, the next check tries again, and no exchange
// holds the main thread past its 6 s limits.
#include <gtest/gtest.h>

#include <functional>

#include "app/app_state.h"
#include "support/app_session.h"
#include "notifier_harness.h"
#include "platform/text.h"

using namespace std::chrono_literals;
using qntest::Command;
using qntest::SessionPushState;
using reltest::Notifier;

namespace {

const std::string kAccountName = "개발 계정"; // the service's default account

bool EndsWith(const std::u16string& s, const std::u16string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class ServiceFaults : public ::testing::Test {
protected:
    void SetUp() override {
        reltest::NotifierOptions o;
        o.loggedIn = true;
        o.pushService = true;
        o.serviceProxy = true;
        std::string error;
        n_ = Notifier::Start(o, &error);
        ASSERT_TRUE(n_) << error;
    }
    void TearDown() override { n_.reset(); }

    qntest::FaultProxy& proxy() { return *n_->serviceProxy(); }

    std::vector<std::string> RequestLines() {
        std::vector<std::string> out;
        for (const auto& r : n_->service()->Requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    void ExpectRegistered() {
        EXPECT_EQ(platform::Utf16ToUtf8(SessionPushState().registeredDeviceId), n_->clientId());
        EXPECT_EQ(SessionPushState().registeredPlatform, u"windows");
        EXPECT_EQ(platform::Utf16ToUtf8(SessionPushState().userName), kAccountName);
        EXPECT_TRUE(EndsWith(n_->Tooltip(), platform::Utf8ToUtf16("(" + kAccountName + ")")))
            << platform::Utf16ToUtf8(n_->Tooltip());
    }

    std::unique_ptr<Notifier> n_;
};

struct ExchangeFault {
    const char* name;
    std::function<void(qntest::FaultProxy& proxy)> inject;
    int attemptsSeen; // connections that reached the proxy: one for each exchange, unless it refuses them
};

void PrintTo(const ExchangeFault& f, std::ostream* os) { *os << f.name; }

class FailedExchanges : public ServiceFaults, public ::testing::WithParamInterface<ExchangeFault> {};

// The check tick's registration pass fails in every exchange (GET, PUT, POST, PUT, POST), fast; the state
// stays unregistered without a name, and the next check, with the fault gone, registers.
TEST_P(FailedExchanges, LeaveTheNotifierUnregisteredUntilTheNextCheck) {
    GetParam().inject(proxy());
    n_->ResetMeasures();
    n_->AdvanceTo(Notifier::CheckAt(0));
    ASSERT_TRUE(n_->Connected()) << "the broker is not behind this fault";
    const auto checks = n_->HandledTimers(TIMER_CONNECTION_CHECK);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_LT(checks[0].realMs, 6000.0) << "failing exchanges held the main thread";
    EXPECT_TRUE(SessionPushState().registeredDeviceId.empty());
    EXPECT_TRUE(SessionPushState().registeredPlatform.empty());
    EXPECT_TRUE(SessionPushState().userName.empty());
    EXPECT_EQ(n_->Tooltip(), kWindowTitle) << "connected, no name known";
    const Json::Value counters = proxy().Request(Command("status"))["counters"];
    EXPECT_EQ(counters["accepted"].asInt() + counters["refused"].asInt(), GetParam().attemptsSeen)
        << "GET, PUT, POST, PUT, POST: each tried once";
    EXPECT_TRUE(RequestLines().empty()) << "no request may have reached the service";

    ASSERT_TRUE(proxy().Ok(Command("resume")));
    ASSERT_TRUE(proxy().Ok(Command("accept")));
    n_->AdvanceTo(Notifier::CheckAt(1));
    ExpectRegistered();
    EXPECT_LT(n_->LongestProbeWaitMs(), 6000.0);
}

Json::Value CutEveryConnection(const char* direction) {
    Json::Value r = Command("cut");
    r["direction"] = direction;
    r["then"] = "close";
    r["new"] = true;
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedExchanges,
    ::testing::Values(ExchangeFault{"Refused",
                                    [](qntest::FaultProxy& p) {
                                        Json::Value r = Command("refuse");
                                        r["how"] = "closed";
                                        ASSERT_TRUE(p.Ok(r));
                                    },
                                    0},
                      ExchangeFault{"ResetOnAccept",
                                    [](qntest::FaultProxy& p) {
                                        Json::Value r = Command("refuse");
                                        r["how"] = "reset";
                                        ASSERT_TRUE(p.Ok(r));
                                    },
                                    5},
                      // The first chunk upwards is the TLS client hello: cut in half, no request is made.
                      ExchangeFault{"ClientHandshakeCutInHalf",
                                    [](qntest::FaultProxy& p) { ASSERT_TRUE(p.Ok(CutEveryConnection("up"))); },
                                    5},
                      // The first chunk downwards is the server's handshake flight; the request would follow it.
                      ExchangeFault{"ServerHandshakeCutInHalf",
                                    [](qntest::FaultProxy& p) { ASSERT_TRUE(p.Ok(CutEveryConnection("down"))); },
                                    5}),
    [](const auto& info) { return std::string(info.param.name); });

// A service that takes the connection and never answers holds one exchange for its 6 s limit and no
// longer; a logout is one exchange, so the main thread answers again after about 6 s.
TEST_F(ServiceFaults, AStalledServiceHoldsAnExchangeForItsTimeLimitAndNoLonger) {
    n_->AdvanceTo(Notifier::CheckAt(0));
    ExpectRegistered();
    const std::size_t before = n_->service()->Requests().size();
    ASSERT_TRUE(proxy().Ok(Command("stall")));
    n_->ResetMeasures();
    platform::PostMessage(n_->session().Window(), WM_LOGOUT_REQUEST, 154, 154);
    ASSERT_TRUE(n_->PumpUntil([&] { return !n_->HandledMessages(WM_LOGOUT_REQUEST).empty(); }, 30s));
    const double took = n_->HandledMessages(WM_LOGOUT_REQUEST).back().realMs;
    EXPECT_GE(took, 5500.0) << "the exchange gave up before its limit: the stall did not take";
    EXPECT_LE(took, 7500.0) << "the exchange outlasted its 6 s limit";
    EXPECT_LE(n_->LongestProbeWaitMs(), 8000.0);
    std::printf("figure: a stalled service held the logout exchange %.0f ms, the longest probe wait was %.0f ms\n",
                took, n_->LongestProbeWaitMs());
    EXPECT_TRUE(SessionPushState().registeredDeviceId.empty());
    EXPECT_TRUE(SessionPushState().userName.empty());
    EXPECT_EQ(n_->PlayerCalls("CompleteLogout").size(), 1u);
    EXPECT_EQ(n_->service()->Requests().size(), before) << "nothing passed the stall";

    // The logout request logged the player out too; the user logs in again, the service is back, and the
    // next check registers.
    ASSERT_FALSE(n_->session().PlayerFunctions()->IsLoggedIn());
    platform::SendMessage(n_->session().PlayerClient(), platform::WM_COMMAND, PLAYER_CMD_LOGIN, 0);
    ASSERT_TRUE(n_->session().PlayerFunctions()->IsLoggedIn());
    ASSERT_TRUE(proxy().Ok(Command("resume")));
    n_->AdvanceTo(Notifier::CheckAt(1));
    ExpectRegistered();
}

// An answer that comes a byte at a time, slower than one byte a second, is given up once it has been that
// slow for 6 s: the same limit as for silence.
TEST_F(ServiceFaults, AnAnswerTricklingBelowOneBytePerSecondIsGivenUpAfterSixSeconds) {
    n_->AdvanceTo(Notifier::CheckAt(0));
    ExpectRegistered();
    ASSERT_TRUE(n_->service()->SetFaults(
        R"([{"method":"POST","path":"/api/v1/app/pushclients/","trickle_bytes":1,"trickle_ms":7000}])"));
    n_->ResetMeasures();
    platform::PostMessage(n_->session().Window(), WM_LOGOUT_REQUEST, 154, 154);
    ASSERT_TRUE(n_->PumpUntil([&] { return !n_->HandledMessages(WM_LOGOUT_REQUEST).empty(); }, 60s));
    const double took = n_->HandledMessages(WM_LOGOUT_REQUEST).back().realMs;
    std::printf("figure: an answer trickling 1 byte in 7 s held the logout exchange %.0f ms\n", took);
    EXPECT_GE(took, 5500.0);
    EXPECT_LE(took, 9000.0) << "a trickle below one byte a second kept the exchange going";
    EXPECT_TRUE(SessionPushState().registeredDeviceId.empty());
    EXPECT_EQ(n_->PlayerCalls("CompleteLogout").size(), 1u);
}

struct ExitFault {
    const char* name;
    bool stallBroker;
    bool stallService;
    double limitMs; // the exit takes less
};

void PrintTo(const ExitFault& f, std::ostream* os) { *os << f.name; }

class ExitWithStalledPeers : public ServiceFaults, public ::testing::WithParamInterface<ExitFault> {};

// The program's shutdown with its peers gone silent: closing the MQTT channel does not wait for the broker
// (disconnect with time-out 0), and the release is one exchange, given up after its 6 s.
TEST_P(ExitWithStalledPeers, EndsWithinOneExchangeLimit) {
    n_->AdvanceTo(Notifier::CheckAt(0));
    ExpectRegistered();
    const std::size_t before = n_->service()->Requests().size();
    if (GetParam().stallBroker) {
        ASSERT_TRUE(n_->proxy().Ok(Command("stall")));
    }
    if (GetParam().stallService) {
        ASSERT_TRUE(proxy().Ok(Command("stall")));
    }
    const double took = n_->ShutDownAsTheProgramDoes();
    std::printf("figure: the shutdown with %s took %.0f ms\n", GetParam().name, took);
    EXPECT_LT(took, GetParam().limitMs);
    EXPECT_FALSE(n_->HasClient());
    EXPECT_EQ(n_->PlayerCalls("DestroyClient").size(), 1u);
    EXPECT_EQ(n_->PlayerCalls("Uninitialize").size(), 1u);
    const auto requests = n_->service()->Requests();
    const bool released = requests.size() > before && requests.back().method == "PUT";
    EXPECT_EQ(released, !GetParam().stallService) << "the release PUT";
}

INSTANTIATE_TEST_SUITE_P(Faults, ExitWithStalledPeers,
                         ::testing::Values(ExitFault{"SilentBroker", true, false, 2000.0},
                                           ExitFault{"SilentService", false, true, 7500.0},
                                           ExitFault{"BothSilent", true, true, 7500.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A slow network only makes the exchanges slower.
TEST_F(ServiceFaults, ADelayedServiceStillRegistersInTheFirstCheck) {
    Json::Value r = Command("delay");
    r["ms"] = 150;
    ASSERT_TRUE(proxy().Ok(r));
    n_->AdvanceTo(Notifier::CheckAt(0));
    ExpectRegistered();
    const auto checks = n_->HandledTimers(TIMER_CONNECTION_CHECK);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_GE(checks[0].realMs, 4 * 150.0) << "four exchanges, each at least one delayed answer";
    EXPECT_LT(checks[0].realMs, 4 * 6000.0);
}

} // namespace
