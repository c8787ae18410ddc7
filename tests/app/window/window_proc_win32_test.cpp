// The program's main window under Wine on the virtual clock: its own window class, window and start-up
// steps, then its timers against the real broker (a Linux process started through the peer launcher), the
// push service of the test run (QN_HTTPS_HOST, its request log in QN_HTTPS_SERVICE_LOG) and the Windows
// player module loaded into the test, which gets the window calls from this executable's exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/startup.h"
#include "app/window_proc.h"
#include "device/device_id.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "platform/session_events.h"
#include "platform/window_system.h"
#include "pushchannel/push_channel.h"
#include "support/app_session.h"
#include "support/peers.h"
#include "support/test_support.h"

namespace {

using namespace platform;
using namespace qntest;

const std::string kTitle = u8"오르빅TV va vir-64비트";
const std::string kNotConnected = kTitle + u8"(연결 안 됨)";
const std::string kNamed = kTitle + u8"(개발 계정)"; // the service's account name

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

class MainWindowOnWine : public ::testing::Test {
protected:
    void SetUp() override {
        InstallVirtualClock();
        ASSERT_FALSE(Env("QN_HTTPS_HOST").empty()) << "QN_HTTPS_HOST is not set (.ci/windows-test sets it)";
        ASSERT_FALSE(Env("QN_HTTPS_SERVICE_LOG").empty()) << "QN_HTTPS_SERVICE_LOG is not set";
        std::string error;
        broker_ = TestBroker::Start(&error);
        ASSERT_TRUE(broker_) << error;
        requestsBefore_ = Requests().size();
    }
    void TearDown() override {
        Finish();
        session_.End();
    }

    void Start(bool loggedIn) {
        PrepareMainWindowRun(broker_->port(), Env("QN_HTTPS_HOST"));
        Json::Value config(Json::objectValue);
        config["loggedIn"] = loggedIn;
        std::string error;
        player_ = HandOverDevPlayer(dir_, config, &error);
        ASSERT_TRUE(player_) << error;
        ASSERT_TRUE(OpenMainWindow());
        running_ = true;
        start_ = GetTickCount64();
    }
    // Ends the run as the program does once its loop has ended.
    void Finish() {
        if (!running_) return;
        EndMainWindowRun();
        running_ = false;
    }
    bool AdvanceTo(std::uint64_t ms) {
        const std::uint64_t now = GetTickCount64() - start_;
        return AdvanceVirtualClock(ms > now ? ms - now : 0);
    }

    std::string Tooltip() const {
        const auto icon = GetNotifyIcon(session_.Window(), 0);
        return icon ? Utf16ToUtf8(NotifyIconTip(*icon)) : "<no icon>";
    }
    std::string ClientId() const { return Utf16ToUtf8(session_.DeviceId()); }
    std::size_t BrokerConnects() {
        std::size_t n = 0;
        for (const auto& c : broker_->Connects()) n += c["id"].asString() == ClientId() ? 1 : 0;
        return n;
    }
    std::vector<Json::Value> Requests() const {
        std::vector<Json::Value> out;
        for (const auto& line : ReadLines(Env("QN_HTTPS_SERVICE_LOG"))) {
            Json::Value v = JsonParse(line);
            // The test run's other programs use the service's fault paths only.
            if (v.isObject() && v["target"].asString().rfind("/api/", 0) == 0) out.push_back(v);
        }
        return out;
    }
    // "METHOD target" of this test's requests.
    std::vector<std::string> Exchanges() const {
        std::vector<std::string> out;
        const auto all = Requests();
        for (std::size_t i = requestsBefore_; i < all.size(); ++i)
            out.push_back(all[i]["method"].asString() + " " + all[i]["target"].asString());
        return out;
    }
    std::string Record() const { return "PUT /api/v1/app/pushclients/" + ClientId() + "@windows"; }

    AppSession session_;
    TempDir dir_;
    std::optional<TestBroker> broker_;
    std::optional<LoadedDevPlayer> player_;
    std::size_t requestsBefore_ = 0;
    bool running_ = false;
    std::uint64_t start_ = 0;
};

TEST_F(MainWindowOnWine, LoggedInConnectsRegistersAndNamesAtThreeSecondsAndNoPromptFollows) {
    Start(true);
    ASSERT_TRUE(AdvanceTo(2999));
    EXPECT_FALSE(HasPushChannel());
    EXPECT_EQ(Tooltip(), kNotConnected);
    EXPECT_TRUE(Exchanges().empty());
    ASSERT_TRUE(AdvanceTo(3000));
    EXPECT_TRUE(IsPushChannelConnected());
    EXPECT_EQ(BrokerConnects(), 1u);
    const auto exchanges = Exchanges();
    ASSERT_GE(exchanges.size(), 2u);
    EXPECT_EQ(exchanges.front(), "GET /api/v1/app/my?fields=-*,name");
    EXPECT_EQ(exchanges.back(), Record()) << "the record is written in the same tick";
    EXPECT_EQ(Tooltip(), kNamed);
    EXPECT_EQ(Utf16ToUtf8(SessionPushState().registeredPlatform), "windows");
    // The prompt's tick at 5 s finds a login and shows nothing; the next check leaves the record alone.
    ASSERT_TRUE(AdvanceTo(303000));
    EXPECT_TRUE(player_->Calls("ShowNotification").empty());
    EXPECT_EQ(Exchanges(), exchanges);
    EXPECT_EQ(BrokerConnects(), 1u);
}

TEST_F(MainWindowOnWine, LostConnectionIsDiscardedHalfASecondLaterAndRebuiltAtTheNextCheck) {
    Start(false);
    ASSERT_TRUE(AdvanceTo(3000));
    ASSERT_TRUE(IsPushChannelConnected());
    ASSERT_TRUE(broker_->WaitClient(ClientId()));
    ASSERT_TRUE(broker_->Drop(ClientId()));
    // The library's thread posts the request to arm the reset; the clock stands still meanwhile.
    ASSERT_TRUE(WaitUntil(
        [] {
            AdvanceVirtualClock(0);
            return !IsPushChannelConnected();
        },
        10s, 5ms));
    const std::uint64_t lostAt = GetTickCount64() - start_;
    // The request to arm the reset comes right after; the reset timer runs from its arrival.
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) AdvanceVirtualClock(0);
    ASSERT_TRUE(AdvanceTo(lostAt + 499));
    EXPECT_TRUE(HasPushChannel()) << "discarded before its 500 ms";
    ASSERT_TRUE(AdvanceTo(lostAt + 500));
    EXPECT_FALSE(HasPushChannel());
    EXPECT_EQ(Tooltip(), kNotConnected);
    ASSERT_TRUE(AdvanceTo(303000));
    EXPECT_TRUE(IsPushChannelConnected());
    EXPECT_EQ(BrokerConnects(), 2u);
}

TEST_F(MainWindowOnWine, ExitCommandShutsDownInOrderAndSavesTheSettingInTheRegistry) {
    HKEY stored = nullptr;
    ASSERT_EQ(RegCreateKeyEx(u"Software\\HANVEL", &stored), ERROR_SUCCESS);
    const std::int32_t on = 1;
    ASSERT_EQ(RegSetValueEx(stored, u"NotifySound", REG_DWORD, &on, sizeof on), ERROR_SUCCESS);
    RegCloseKey(stored);
    Start(true);
    ASSERT_TRUE(AdvanceTo(3000));
    ASSERT_TRUE(IsPushChannelConnected());
    PostMessage(session_.Window(), WM_COMMAND, IDM_NOTIFY_SOUND, 0);
    ASSERT_TRUE(AdvanceTo(3001));
    PostMessage(session_.Window(), WM_COMMAND, IDM_EXIT, 0);
    AdvanceTo(3002);
    EXPECT_FALSE(IsWindow(session_.Window()));
    // The service answers the whole run's tests at once, so only the exchanges with this device's record
    // are counted: the release is one more of them, and the last.
    const auto ownRecord = [&] {
        std::vector<std::string> own;
        for (const std::string& e : Exchanges())
            if (e.find(ClientId()) != std::string::npos) own.push_back(e);
        return own;
    };
    const std::size_t before = ownRecord().size();
    Finish();
    const auto after = ownRecord();
    std::string seen;
    for (std::size_t i = before; i < after.size(); ++i) seen += " [" + after[i] + "]";
    ASSERT_EQ(after.size(), before + 1) << "the release; after the exit:" << seen;
    EXPECT_EQ(after.back(), Record());
    const auto names = player_->CallNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "DestroyClient"), 1);
    EXPECT_EQ(names.back(), "Release");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(u"Software\\HANVEL", &key), ERROR_SUCCESS);
    std::int32_t value = -1;
    std::uint32_t size = sizeof value;
    EXPECT_EQ(RegQueryValueEx(key, u"NotifySound", nullptr, &value, &size), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(value, 0) << "toggled from on";
}

// The machine resumes (WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC): one check after the delay replaces
// the client whose connect failed at once, instead of the reset at the next tick and a connect after it.
TEST_F(MainWindowOnWine, AResumeBringsOneCheckForwardThatReplacesAClientWithoutConnection) {
    Start(false);
    session_.Settings().mqttBrokerPort = ClosedLoopbackPort();
    ASSERT_TRUE(AdvanceTo(3000));
    ASSERT_TRUE(HasPushChannel());
    ASSERT_FALSE(IsPushChannelConnected());
    session_.Settings().mqttBrokerPort = broker_->port();
    SetEventCheckDelaySource([] { return UINT{4000}; });
    WatchSessionEvents(session_.Window(), {WM_SESSION_ENDING, WM_MACHINE_RESUMED, WM_NETWORK_BACK});
    constexpr UINT kPowerBroadcast = 0x0218, kResumeAutomatic = 0x0012;
    SendMessage(session_.Window(), kPowerBroadcast, kResumeAutomatic, 0);
    ASSERT_TRUE(AdvanceTo(6999));
    EXPECT_FALSE(IsPushChannelConnected());
    ASSERT_TRUE(AdvanceTo(7000));
    EXPECT_TRUE(IsPushChannelConnected());
    EXPECT_EQ(BrokerConnects(), 1u);
    StopWatchingSessionEvents();
    SetEventCheckDelaySource(nullptr);
}

} // namespace
