// The MQTT connection against the real local broker over loopback, with the development player module
// showing what arrives and a window of the test's own receiving what the connection posts.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "support/app_session.h"
#include "app/window_proc.h"
#include "broker_channel_test.h"
#include "device/device_id.h"
#include "player/click_callback.h"
#include "push_peers.h"
#include "support/connect_checks.h"
#include "pushchannel/push_channel.h"

#include <MQTTClient.h>

using namespace qntest;
using pushtest::DevPlayer;
using pushtest::ParseJson;
using pushtest::RandomClientId;
using pushtest::TestBroker;
using pushtest::Utf8;

namespace {

class PushChannelTest : public pushtest::BrokerChannelTest {
protected:
    void SetUp() override {
        ResetDeviceIdCacheForTests();
        BrokerChannelTest::SetUp();
    }

    void LoadPlayer() {
        std::string error;
        player_ = DevPlayer::Load(dir_, window_->handle(), Json::Value(Json::objectValue), &error);
        ASSERT_TRUE(player_) << error;
        app_.playerFunctions = player_->functions;
        app_.playerInstance = player_->instance;
    }

    std::size_t PendingCount() {
        return app_.notifications.Pending().size();
    }

    std::optional<DevPlayer> player_;
    const std::string clientId_ = RandomClientId();
};

TEST_F(PushChannelTest, ConnectsWithItsOptionsAndShowsPushesOfItsTopicsWithoutSubscribing) {
    LoadPlayer();
    ASSERT_TRUE(Connect(clientId_));
    ASSERT_TRUE(HasClient());
    EXPECT_TRUE(IsConnected());

    const Json::Value connect = LastConnectOf(*broker_, clientId_);
    ASSERT_TRUE(connect.isObject()) << "the broker saw no CONNECT of " << clientId_;
    ExpectProgramConnectOptions(connect);

    const std::string payload = R"({"push_type":"all_push","hit_uri":"/hit?m=1","imp_uri":"/imp?m=1",
        "cancel_Uri":"/cancel?m=1","expireTimeMillis":7000,
        "all_push":{"title":"새 공지","description":"본문","imageUrl":"https://img/a.png","link":"https://x/1",
                    "uniqMessageId":41}})";
    ASSERT_TRUE(broker_->PublishToClient(clientId_, payload));
    ASSERT_TRUE(WaitUntil([&] { return player_->Shown().size() == 1; }, 10s));
    const Json::Value shown = player_->Shown().at(0);
    const std::string api = "https://" + app_.settings.pushApiHost;
    std::optional<PendingLink> pending;
    {
        const std::vector<PendingLink> links = app_.notifications.Pending();
        ASSERT_EQ(links.size(), 1u);
        pending = links.back();
    }
    EXPECT_FALSE(shown["live"].asBool());
    EXPECT_EQ(shown["title"].asString(), "새 공지");
    EXPECT_EQ(shown["text"].asString(), "본문");
    EXPECT_EQ(shown["callback"].asString(),
              Utf8(ClickCallbackText(window_->handle(), WM_NOTIFICATION_CLICK, pending->token, pending->token)));
    EXPECT_EQ(shown["imageUrl"].asString(), "https://img/a.png");
    EXPECT_EQ(shown["impressionUrl"].asString(), api + "/imp?m=1");
    EXPECT_EQ(shown["hitUrl"].asString(), api + "/hit?m=1");
    EXPECT_EQ(shown["cancelUrl"].asString(), api + "/cancel?m=1");
    EXPECT_EQ(shown["deviceId"].asString(), Utf8(GetDeviceId(app_.playerFunctions, true)));
    EXPECT_FALSE(shown["deviceId"].asString().empty());
    EXPECT_EQ(shown["showTimeMs"].asInt(), 7000);
    EXPECT_EQ(pending->link, u"https://x/1");

    // The broadcast topic reaches it too, at either quality of service.
    ASSERT_TRUE(broker_->PublishToTopic("push/all", R"({"push_type":"target_push","target_push":{"title":"all"}})", 1));
    ASSERT_TRUE(broker_->PublishToTopic("push/all", R"({"push_type":"target_push","target_push":{"title":"all 2"}})", 0));
    ASSERT_TRUE(WaitUntil([&] { return player_->Shown().size() == 3; }, 10s));
    EXPECT_EQ(player_->Shown().at(1)["title"].asString(), "all");
    EXPECT_EQ(player_->Shown().at(2)["title"].asString(), "all 2");
    // A push for another client does not.
    ASSERT_TRUE(broker_->PublishToClient(clientId_ + "_other", R"({"push_type":"all_push","all_push":{"title":"x"}})"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(player_->Shown().size(), 3u);
}

// Payloads the parser gives up on (nesting beyond its limit), broken text and an empty payload are
// dropped on the library's thread without disturbing the connection or the pushes after them.
TEST_F(PushChannelTest, BadPayloadsAreDroppedAndTheConnectionStays) {
    LoadPlayer();
    ASSERT_TRUE(Connect(clientId_));
    ASSERT_TRUE(broker_->WaitClient(clientId_));
    const std::string deep = R"({"push_type":"all_push","all_push":{"title":"deep"},"x":)" + std::string(200000, '[');
    for (const std::string& bad : {deep, std::string("{\"push_type\":"), std::string(), std::string("\xFF\xFE")})
        ASSERT_TRUE(broker_->PublishToClient(clientId_, bad));
    ASSERT_TRUE(broker_->PublishToClient(clientId_, R"({"push_type":"all_push","all_push":{"title":"after"}})"));
    ASSERT_TRUE(WaitUntil([&] { return player_->Shown().size() == 1; }, 10s));
    EXPECT_EQ(player_->Shown().at(0)["title"].asString(), "after");
    EXPECT_TRUE(IsConnected());
    EXPECT_TRUE(window_->Messages(WM_ARM_CONNECTION_RESET).empty());
}

// Payloads over the size limit arrive whole from the broker and are dropped unread, and handled like every
// other drop: at either quality of service the library does not hand them over again, and the pushes
// around them are shown in order.
TEST_F(PushChannelTest, PayloadsOverTheSizeLimitAreDroppedAndCountAsHandled) {
    LoadPlayer();
    ASSERT_TRUE(Connect(clientId_));
    ASSERT_TRUE(broker_->WaitClient(clientId_));
    struct Push {
        std::string payload;
        int qos;
    } pushes[] = {
        {pushtest::AllPushOfSize(kMaxPushPayloadBytes + 1, "just over", 1), 1},
        {pushtest::AllPushOfSize(kMaxPushPayloadBytes, "at the limit", 2), 1},
        {pushtest::AllPushOfSize(20 * 1024 * 1024, "20 MB", 3), 1},
        {pushtest::AllPushOfSize(kMaxPushPayloadBytes + 1, "just over", 4), 0},
        {pushtest::AllPushOfSize(200, "after", 5), 0},
    };
    for (const Push& p : pushes) ASSERT_TRUE(broker_->PublishToClient(clientId_, p.payload, p.qos));
    ASSERT_TRUE(WaitUntil([&] { return player_->Shown().size() >= 2; }, 20s));
    std::this_thread::sleep_for(500ms); // time for anything handed over again
    std::vector<std::string> titles;
    for (const Json::Value& shown : player_->Shown()) titles.push_back(shown["title"].asString());
    EXPECT_EQ(titles, (std::vector<std::string>{"at the limit", "after"}));
    EXPECT_EQ(LastMessageId(), 5u);
    EXPECT_TRUE(IsConnected());
    EXPECT_TRUE(window_->Messages(WM_ARM_CONNECTION_RESET).empty());
}

// However the connection is lost, the window is asked to arm the reset; after the reset discards the
// client, a new connect succeeds.
TEST_F(PushChannelTest, LostConnectionPostsTheResetAndTheNextConnectSucceeds) {
    struct Case {
        const char* name;
        bool killBroker;
    } cases[] = {{"broker dropped the connection", false}, {"broker process ended", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = window_->Messages(WM_ARM_CONNECTION_RESET).size();
        ASSERT_TRUE(Connect(clientId_));
        ASSERT_TRUE(broker_->WaitClient(clientId_));
        if (c.killBroker) broker_->Kill();
        else ASSERT_TRUE(broker_->Drop(clientId_));

        ASSERT_TRUE(window_->PumpUntil(WM_ARM_CONNECTION_RESET, before + 1, 15s));
        EXPECT_FALSE(IsConnected());
        EXPECT_TRUE(HasClient()) << "the client is discarded by the reset, not by the callback";
        Close();
        EXPECT_FALSE(HasClient());

        if (c.killBroker) {
            std::string error;
            broker_ = TestBroker::Start(&error);
            ASSERT_TRUE(broker_) << error;
            settings_.brokerPort = broker_->port();
        }
        ASSERT_TRUE(Connect(clientId_));
        EXPECT_TRUE(IsConnected());
        Close();
    }
}

TEST_F(PushChannelTest, ClosingDoesNotReportALostConnection) {
    ASSERT_TRUE(Connect(clientId_));
    ASSERT_TRUE(broker_->WaitClient(clientId_));
    Close();
    EXPECT_FALSE(HasClient());
    EXPECT_FALSE(IsConnected());
    window_->PumpFor(500ms);
    EXPECT_TRUE(window_->Messages(WM_ARM_CONNECTION_RESET).empty());
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& c : broker_->Clients())
            if (c["id"].asString() == clientId_) return false;
        return true;
    }, 5s)) << "the broker still holds the connection";
    Close(); // without a client: nothing
    EXPECT_FALSE(HasClient());
}

TEST_F(PushChannelTest, UnreachableBrokerLeavesAnUnconnectedClientUntilTheReset) {
    const int closedPort = pushtest::ClosedLoopbackPort();
    ASSERT_NE(closedPort, 0);
    settings_.brokerPort = closedPort;
    EXPECT_FALSE(Connect(clientId_));
    EXPECT_EQ(connectError_, (PushChannelError{PushChannelError::Kind::ConnectFailed, MQTTCLIENT_FAILURE}));
    EXPECT_TRUE(HasClient()) << "a client that failed to connect stays";
    EXPECT_FALSE(IsConnected());
    window_->PumpFor(300ms);
    EXPECT_TRUE(window_->Messages(WM_ARM_CONNECTION_RESET).empty()) << "nothing was lost";

    Close();
    EXPECT_FALSE(HasClient());
    settings_.brokerPort = broker_->port();
    EXPECT_TRUE(Connect(clientId_));
    EXPECT_TRUE(IsConnected());
}

// What a connect returns, and the journal's line of it in the error's own words.
TEST_F(PushChannelTest, ConnectSaysWhyItDidNotConnect) {
    const int closedPort = pushtest::ClosedLoopbackPort();
    ASSERT_NE(closedPort, 0);
    struct Case {
        const char* name;
        int port; // 0: the broker's
        std::string clientId;
        std::optional<PushChannelError> expected;
        const char* journal; // the line it leaves, "" for none
    } cases[] = {
        {"connected", 0, clientId_, std::nullopt, "push broker connected"},
        {"refused", closedPort, clientId_, PushChannelError{PushChannelError::Kind::ConnectFailed, MQTTCLIENT_FAILURE},
         "push broker connect failed, MQTT code -1"},
        {"client id that is no UTF-8", 0, "v1_\xff\xfe_x64",
         PushChannelError{PushChannelError::Kind::NotCreated, MQTTCLIENT_BAD_UTF8_STRING},
         "push broker client not created, MQTT code -5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.brokerPort = c.port ? c.port : broker_->port();
        carried_ = {}; // a new outage for each: its failed connect is told
        ::testing::internal::CaptureStderr();
        const bool connected = Connect(c.clientId);
        const std::string journal = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(connected, !c.expected);
        EXPECT_EQ(connectError_, c.expected);
        EXPECT_NE(journal.find(c.journal), std::string::npos) << journal;
        if (c.expected) {
            EXPECT_NE(journal.find("push broker " + PushChannelErrorText(*c.expected)), std::string::npos);
        }
        Close();
    }
    // A channel connects once: a second connect leaves the client as it is.
    settings_.brokerPort = broker_->port();
    ASSERT_TRUE(Connect(clientId_));
    EXPECT_EQ(channel_->Connect(clientId_), (PushChannelError{PushChannelError::Kind::ClientExists, 0}));
    EXPECT_TRUE(IsConnected());
}

// Pushes arrive on the library's thread while this thread reads the recent list and takes pending links,
// as the tray menu and the click message do.
TEST_F(PushChannelTest, ListsStayConsistentUnderConcurrentPushes) {
    LoadPlayer();
    ASSERT_TRUE(Connect(clientId_));
    ASSERT_TRUE(broker_->WaitClient(clientId_));
    constexpr int kPushes = 400;

    auto publisher = std::async(std::launch::async, [this] {
        std::vector<Json::Value> requests;
        for (int n = 1; n <= kPushes; ++n) {
            Json::Value r;
            r["cmd"] = "publish";
            r["client"] = clientId_;
            const std::string s = std::to_string(n);
            r["payload"] = R"({"push_type":"all_push","all_push":{"uniqMessageId":)" + s + R"(,"title":")" + s +
                           R"(","description":"text )" + s + R"(","link":"https://x/)" + s + R"("}})";
            requests.push_back(r);
        }
        int ok = 0;
        for (const auto& a : broker_->RequestAll(requests)) ok += a["ok"].asBool() ? 1 : 0;
        return ok;
    });

    std::set<std::uintptr_t> taken;
    int snapshots = 0;
    int lastFirst = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto recent = app_.notifications.Recent();
        ++snapshots;
        ASSERT_LE(recent.size(), kMaxRecentNotifications);
        for (std::size_t i = 0; i < recent.size(); ++i) {
            const std::string title = Utf8(recent[i].title);
            const int n = std::atoi(title.c_str());
            ASSERT_GE(n, 1) << title;
            EXPECT_EQ(Utf8(recent[i].text), "text " + title);
            EXPECT_EQ(Utf8(recent[i].link), "https://x/" + title);
            if (i > 0) {
                ASSERT_EQ(n, std::atoi(Utf8(recent[i - 1].title).c_str()) + 1) << "entries in arrival order";
            }
        }
        if (!recent.empty()) {
            const int first = std::atoi(Utf8(recent.front().title).c_str());
            EXPECT_GE(first, lastFirst) << "the list only moves forward";
            lastFirst = first;
        }
        // Take the entries that the player has been told about, as clicks would.
        for (const auto& shown : player_->Shown()) {
            const std::string cb = shown["callback"].asString();
            const auto token = static_cast<std::uintptr_t>(std::stoull(cb.substr(cb.rfind(':') + 1), nullptr, 16));
            if (!taken.insert(token).second) continue;
            const auto link = app_.notifications.TakePendingLink(token);
            ASSERT_TRUE(link) << "token of " << shown["title"].asString();
            EXPECT_EQ(Utf8(*link), "https://x/" + shown["title"].asString());
        }
        if (taken.size() == static_cast<std::size_t>(kPushes)) break;
    }
    EXPECT_EQ(publisher.get(), kPushes);
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(kPushes)) << "after " << snapshots << " snapshots";
    EXPECT_EQ(PendingCount(), 0u);
    const auto recent = app_.notifications.Recent();
    ASSERT_EQ(recent.size(), kMaxRecentNotifications);
    EXPECT_EQ(Utf8(recent.front().title), std::to_string(kPushes - 10));
    EXPECT_EQ(Utf8(recent.back().title), std::to_string(kPushes));
    EXPECT_EQ(LastMessageId(), static_cast<std::uint64_t>(kPushes));
}

#ifndef _WIN32 // the sound is heard through a recording program on PATH; the Windows build plays through WinMM
// The sound switch is a menu command on the main thread, read by the delivery thread for each push: flipped
// while pushes stream in, every push is still shown once, and once the flipping stops with the switch on,
// the next push plays the sound.
TEST_F(PushChannelTest, TheSoundSwitchFlipsWhilePushesArrive) {
    pushtest::AlarmSoundRecorder sound;
    ASSERT_TRUE(sound.ready());
    const std::string& soundLog = sound.log();
    LoadPlayer();
    // The switch is the program's own, flipped by its window procedure: this channel presents through the
    // program's state.
    qntest::AppSession session;
    ASSERT_NE(session.OpenWindow(), 0u);
    session.SetNotifySound(0);
    session.SetPlayerFunctions(player_->functions);
    session.SetPlayerInstance(player_->instance);
    session.SetSoundPath(sound.path());
    PushChannel channel(settings_, session.Presenter());
    ASSERT_EQ(channel.Connect(clientId_), std::nullopt);
    ASSERT_TRUE(broker_->WaitClient(clientId_));
    auto push = [](int n) {
        const std::string s = std::to_string(n);
        return R"({"push_type":"all_push","all_push":{"uniqMessageId":)" + s + R"(,"title":")" + s + R"("}})";
    };
    auto flip = [&session] { platform::SendMessage(session.Window(), platform::WM_COMMAND, IDM_NOTIFY_SOUND, 0); };

    constexpr int kPushes = 60;
    auto publisher = std::async(std::launch::async, [&] {
        std::vector<Json::Value> requests;
        for (int n = 1; n <= kPushes; ++n) {
            Json::Value r;
            r["cmd"] = "publish";
            r["client"] = clientId_;
            r["payload"] = push(n);
            requests.push_back(r);
        }
        int ok = 0;
        for (const auto& a : broker_->RequestAll(requests)) ok += a["ok"].asBool() ? 1 : 0;
        return ok;
    });
    int flips = 0;
    while (player_->Shown().size() < static_cast<std::size_t>(kPushes) && flips < 100000) {
        flip();
        ++flips;
        std::this_thread::sleep_for(50us);
    }
    EXPECT_EQ(publisher.get(), kPushes);
    ASSERT_TRUE(WaitUntil([&] { return player_->Shown().size() == static_cast<std::size_t>(kPushes); }, 20s));
    if (flips % 2 == 0) flip();
    ASSERT_EQ(session.NotifySound(), 1) << "an odd number of flips from off";
    EXPECT_LE(RecordedRuns(soundLog).size(), static_cast<std::size_t>(kPushes)) << "at most one sound a push";

    const std::size_t before = RecordedRuns(soundLog).size();
    ASSERT_TRUE(broker_->PublishToClient(clientId_, push(kPushes + 1)));
    EXPECT_TRUE(WaitUntil([&] { return RecordedRuns(soundLog).size() > before; }, 10s)) << "no sound with the switch on";
    EXPECT_TRUE(WaitUntil([&] { return player_->Shown().size() == kPushes + 1u; }, 10s));
    channel.Close();
}
#endif

} // namespace
