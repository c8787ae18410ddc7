// Balloons as desktop notifications on a private session bus, with a notification service written for
// the tests that records each call and clicks, closes or lets expire; a stand-in xdg-open on PATH records
// what a click opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "app/app_state.h"
#include "support/app_session.h"
#include "app/startup.h"
#include "notify/balloon.h"
#include "platform/desktop_notification.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "pushchannel/push_channel.h"
#include "push_peers.h"
#include "notification_peer.h"
#include "support/session_bus.h"

using namespace qntest;
using bustest::NotificationServer;
using pushtest::RecordedRuns;

namespace {

using Clock = std::chrono::steady_clock;

// The desktop entry the build installs: its id (the file name without ".desktop") and its Name.
struct DesktopEntry {
    std::string id;
    std::string name;
};
DesktopEntry BuiltDesktopEntry() {
    DesktopEntry entry;
    for (const auto& file : std::filesystem::directory_iterator(BinaryDir() + "/desktop/share/applications")) {
        if (file.path().extension() != ".desktop") continue;
        entry.id = file.path().stem().string();
        for (const std::string& line : ReadLines(file.path().string()))
            if (line.rfind("Name=", 0) == 0) entry.name = line.substr(5);
    }
    return entry;
}

// The hints of a recorded Notify, each as "name:type" (image-data by its type only) plus the value of the
// ones that are not the image, in the order of their names.
std::vector<std::string> HintsOf(const Json::Value& notify) {
    std::vector<std::string> out;
    for (const std::string& name : notify["hintTypes"].getMemberNames()) {
        std::string hint = name + ":" + notify["hintTypes"][name].asString();
        if (name != "image-data") hint += "=" + pushtest::Compact(notify["hints"][name]);
        out.push_back(hint);
    }
    return out;
}

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

class BalloonTest : public ::testing::Test {
protected:
    void SetUp() override {
        pushtest::WriteRecordingProgram(dir_ / "xdg-open", openLog_);
        path_.emplace("PATH", pushtest::PathWith(dir_.path()));
    }

    // A bus with the test service answering in `modes`; the balloon object created on it.
    void StartService(const std::string& modes, const std::vector<std::string>& extra = {}) {
        std::string error;
        bus_ = PrivateSessionBus::Start(dir_, &error);
        ASSERT_TRUE(bus_) << error;
        server_ = NotificationServer::Start(dir_, modes, extra, &error);
        ASSERT_TRUE(server_) << error;
        app_.balloons = OpenBalloons();
        ASSERT_NE(app_.balloons, nullptr);
    }
    static std::unique_ptr<notify::Balloons> OpenBalloons() {
        return notify::Balloons::Open(platform::LoadIcon(IDI_MAIN_ICON));
    }
    // A push payload as the channel's delivery callback hands it, presented over the test's own state.
    void Deliver(const std::string& payload) {
        PushChannel channel(PushChannelSettings{"", 0, app_.settings.liveLinkHost}, app_.presenter);
        channel.Deliver(payload.data(), payload.size());
    }

    std::vector<std::vector<std::string>> Opened() { return RecordedRuns(openLog_); }
    // Waits until `count` links have been opened, then a little longer for any that should not be.
    std::vector<std::vector<std::string>> OpenedSettled(std::size_t count) {
        WaitUntil([&] { return Opened().size() >= count; }, 5s);
        std::this_thread::sleep_for(300ms);
        return Opened();
    }

    TempDir dir_;
    IsolatedHome home_;
    std::string openLog_ = dir_ / "xdg-open.log";
    std::optional<ScopedEnv> path_;
    std::unique_ptr<PrivateSessionBus> bus_;
    std::optional<NotificationServer> server_;
    AppState app_; // the state the presenter shows pushes from: its balloons, history and sound
};

// Without a bus, or without a notification service on it, the balloon object still exists: its balloons
// show nothing and wait for nothing.
TEST_F(BalloonTest, WithoutBusOrServiceTheBalloonsShowNothingAndWaitForNothing) {
    std::string error;
    TempDir busDir;
    struct Case {
        const char* name;
        std::function<std::unique_ptr<PrivateSessionBus>()> setup;
        std::optional<std::string> address; // DBUS_SESSION_BUS_ADDRESS when no bus is started
    } cases[] = {
        {"no session bus at all", [] { return nullptr; }, std::nullopt},
        {"address of a bus that is not there", [] { return nullptr; },
         "unix:path=" + busDir.path() + "/no-such-bus"},
        {"bus without a notification service", [&] { return PrivateSessionBus::Start(busDir, &error); }, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The isolated home's runtime directory holds no bus either.
        ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
        auto bus = c.setup();
        app_.balloons = OpenBalloons();
        ASSERT_NE(app_.balloons, nullptr) << "the object exists before any service";
        const auto start = Clock::now();
        app_.balloons->Show(u"title", u"text");
        app_.balloons->ShowLink(0, u"title", u"text", u"https://x/1", 5000);
        EXPECT_LT(ElapsedMs(start), 1000) << "nothing to show, nothing to wait for";
        EXPECT_TRUE(Opened().empty());
        // A push then has nothing to be shown by, and nothing to wait for; it is listed all the same.
        Deliver(R"({"push_type":"all_push","all_push":{"title":"t","link":"https://x/1"}})");
        EXPECT_LT(ElapsedMs(start), 1000) << "nothing to show, nothing to wait for";
        EXPECT_EQ(app_.notifications.Recent().size(), 1u);
        app_.notifications.Clear();
        app_.balloons.reset();
    }
}

// The notification service may start after the program (autostart order, no D-Bus activation) or be
// restarted: each balloon looks for it, and the diagnostics say each change once.
TEST_F(BalloonTest, AServiceThatComesLaterOrComesBackIsFoundByTheNextBalloon) {
    bustest::StderrCapture diagnostics(dir_ / "stderr.log");
    std::string error;
    bus_ = PrivateSessionBus::Start(dir_, &error);
    ASSERT_TRUE(bus_) << error;
    app_.balloons = OpenBalloons();
    ASSERT_NE(app_.balloons, nullptr) << "the object exists before the service";
    auto start = Clock::now();
    app_.balloons->ShowLink(0, u"t", u"before", u"https://x/before", 5000);
    app_.balloons->Show(u"t", u"before");
    EXPECT_LT(ElapsedMs(start), 1000) << "no service: nothing shown, nothing waited for";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        server_ = NotificationServer::Start(dir_, "click", {}, &error);
        ASSERT_TRUE(server_) << error;
        const std::string link = "https://x/" + std::to_string(round);
        start = Clock::now();
        app_.balloons->ShowLink(0, u"t", u"x", platform::Utf8ToUtf16(link), 8000);
        EXPECT_LT(ElapsedMs(start), 3000) << "the click ends the balloon";
        const auto calls = server_->Calls("Notify");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(pushtest::Compact(calls[0]["actions"]), R"(["default","열기"])") << "a link balloon, clickable";
        EXPECT_EQ(OpenedSettled(round).back(), (std::vector<std::string>{"1", link}));
        app_.balloons->Show(u"t", u"plain, while it answers");
        EXPECT_EQ(server_->Calls("Notify").size(), 2u);
        server_->Stop(); // killed
        server_.reset();
        start = Clock::now();
        app_.balloons->ShowLink(0, u"t", u"gone", u"https://x/gone", 5000);
        EXPECT_LT(ElapsedMs(start), 2000) << "a service that is gone is not waited for";
    }
    std::vector<std::string> said;
    for (const std::string& line : diagnostics.Lines())
        if (line.find("notification server") != std::string::npos) said.push_back(line);
    EXPECT_EQ(said, (std::vector<std::string>{"<4>no notification server answers",
                                              "<6>a notification server answers again",
                                              "<4>no notification server answers",
                                              "<6>a notification server answers again",
                                              "<4>no notification server answers"}));
    EXPECT_EQ(Opened().size(), 2u);
}

// A server that D-Bus activation cannot start yet (an activation environment without a display, say):
// a later balloon's call starts it, once it can be started.
TEST_F(BalloonTest, ALaterBalloonStartsTheServerThatActivationCouldNotStartBefore) {
    const std::string services = dir_ / "services";
    std::filesystem::create_directories(services);
    const std::string ready = dir_ / "display-ready";
    const std::string log = dir_ / "activated.jsonl";
    const std::string starter = dir_ / "start-notifications.sh";
    ASSERT_TRUE(WriteFile(starter, "#!/bin/sh\n[ -e '" + ready + "' ] || exit 1\nexec /usr/bin/python3 '" +
                                       SourceDir() + "/tests/notify/notification_server.py' '" + log +
                                       "' --modes click --delay 50 >/dev/null\n"));
    std::filesystem::permissions(starter, std::filesystem::perms::owner_all);
    ASSERT_TRUE(WriteFile(services + "/org.freedesktop.Notifications.service",
                          "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=" + starter + "\n"));
    std::string error;
    auto bus = bustest::ActivatingSessionBus::Start(dir_, services, &error);
    ASSERT_TRUE(bus) << error;
    app_.balloons = OpenBalloons();
    ASSERT_NE(app_.balloons, nullptr);
    auto start = Clock::now();
    app_.balloons->ShowLink(0, u"t", u"x", u"https://x/early", 5000);
    EXPECT_LT(ElapsedMs(start), 3000);
    ASSERT_TRUE(WriteFile(ready, ""));
    start = Clock::now();
    app_.balloons->ShowLink(0, u"t", u"x", u"https://x/activated", 8000);
    EXPECT_LT(ElapsedMs(start), 5000) << "started on demand, then clicked";
    EXPECT_EQ(OpenedSettled(1), (std::vector<std::vector<std::string>>{{"1", "https://x/activated"}}));
    std::size_t notifies = 0;
    for (const std::string& line : ReadLines(log)) notifies += JsonParse(line)["call"].asString() == "Notify";
    EXPECT_EQ(notifies, 1u);
    app_.balloons.reset();
}

TEST_F(BalloonTest, PlainBalloonHasTheDefaultTitleTheServicesTimeAndNoAction) {
    StartService("expire", {"--default-expire", "400"});
    const auto start = Clock::now();
    app_.balloons->Show(u"", u"모듈을 불러올 수 없습니다");
    const long elapsed = ElapsedMs(start);
    const auto calls = server_->Calls("Notify");
    ASSERT_EQ(calls.size(), 1u);
    const Json::Value& n = calls[0];
    EXPECT_EQ(n["summary"].asString(), "va vir");
    EXPECT_EQ(n["body"].asString(), "모듈을 불러올 수 없습니다");
    EXPECT_EQ(n["appName"].asString(), "QuorNotify64") << "the sender as the desktop entry names it";
    const DesktopEntry entry = BuiltDesktopEntry();
    EXPECT_EQ(n["appName"].asString(), entry.name);
    // The entry by its id, so that the desktop finds the program's name and icon; nothing else is said.
    std::vector<std::string> hints = {"desktop-entry:s=\"" + entry.id + "\""};
    if (n["hints"].isMember("image-data")) hints.insert(hints.begin() + 1, "image-data:(iiibiiay)");
    EXPECT_EQ(HintsOf(n), hints);
    EXPECT_EQ(n["appIcon"].asString(), "quornotify64") << "the installed icon, by its theme name";
    EXPECT_EQ(n["expireTimeout"].asInt(), -1) << "show time 0: the service's default";
    EXPECT_EQ(n["actions"].size(), 0u);
    EXPECT_GE(elapsed, 400) << "returns when the balloon is gone";

    // The program's icon, in its large form, goes with the balloon.
    const platform::IconResource* icon = platform::GetIconResource(platform::LoadIcon(IDI_MAIN_ICON));
    if (icon && icon->imageCount > 0) {
        const platform::IconImage& large = icon->images[icon->imageCount - 1];
        const Json::Value& image = n["hints"]["image-data"];
        EXPECT_EQ(image["width"].asInt(), large.width);
        EXPECT_EQ(image["height"].asInt(), large.height);
        EXPECT_EQ(image["channels"].asInt(), 4);
        EXPECT_EQ(image["bytes"].asInt(), large.width * large.height * 4);
    } else {
        EXPECT_FALSE(n["hints"].isMember("image-data"));
    }

    app_.balloons->Show(u"제목", u"text");
    EXPECT_EQ(server_->Calls("Notify").at(1)["summary"].asString(), "제목");
}

TEST_F(BalloonTest, ClickOnALinkBalloonOpensItsLinkOnce) {
    StartService("click,clicktwice", {"--delay", "100"});
    for (const char* link : {"https://x/first", "live://host/?livelinkid=7"}) {
        SCOPED_TRACE(link);
        const std::size_t before = Opened().size();
        const auto start = Clock::now();
        app_.balloons->ShowLink(0, u"", u"body", platform::Utf8ToUtf16(link), 8000);
        EXPECT_LT(ElapsedMs(start), 8000) << "the click ends the balloon";
        const auto opened = OpenedSettled(before + 1);
        ASSERT_EQ(opened.size(), before + 1) << "one click, one open";
        EXPECT_EQ(opened.back(), (std::vector<std::string>{"1", link}));
    }
    const auto calls = server_->Calls("Notify");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["summary"].asString(), "") << "a link balloon keeps an empty title";
    EXPECT_EQ(calls[0]["expireTimeout"].asInt(), 8000);
    for (const Json::Value& n : calls) {
        // One action, the click on the notification; a service that shows it as a button writes "open".
        EXPECT_EQ(pushtest::Compact(n["actions"]), R"(["default","열기"])");
        EXPECT_EQ(n["appName"].asString(), "QuorNotify64");
        EXPECT_EQ(n["appIcon"].asString(), "quornotify64");
        EXPECT_EQ(n["hints"]["desktop-entry"].asString(), BuiltDesktopEntry().id);
        EXPECT_FALSE(n["hints"].isMember("urgency") || n["hints"].isMember("transient"));
    }
    EXPECT_TRUE(server_->Calls("CloseNotification").empty());
}

// The player module cannot be loaded on every start without the player: the desktop shows that message
// at normal urgency and keeps no copy of it in its history.
TEST_F(BalloonTest, TheStartUpMessageOfAModuleThatCannotBeLoadedIsTransient) {
    StartService("expire", {"--default-expire", "50"});
    // The start-up step of the program, on its own state.
    qntest::AppSession session;
    session.SetBalloons(std::move(app_.balloons));
    session.SetPlayerModulePath(dir_ / "QuorPlayer64.dll"); // not there
    LoadPlayerModule();
    EXPECT_EQ(session.PlayerFunctions(), nullptr);
    session.Balloons()->Show(u"", u"after it"); // and the next balloon is an ordinary one again
    const auto calls = server_->Calls("Notify");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["summary"].asString(), "va vir");
    EXPECT_EQ(calls[0]["body"].asString(), "쿼르플레이어 모듈을 로딩 할 수 없습니다.");
    EXPECT_EQ(calls[0]["actions"].size(), 0u);
    EXPECT_EQ(calls[0]["expireTimeout"].asInt(), -1);
    const std::string entry = "desktop-entry:s=\"" + BuiltDesktopEntry().id + "\"";
    std::vector<std::string> startup = {entry, "transient:b=true", "urgency:y=1"};
    std::vector<std::string> after = {entry};
    if (calls[0]["hints"].isMember("image-data")) {
        startup.insert(startup.begin() + 1, "image-data:(iiibiiay)");
        after.push_back("image-data:(iiibiiay)");
    }
    EXPECT_EQ(HintsOf(calls[0]), startup);
    EXPECT_EQ(HintsOf(calls[1]), after);
}

TEST_F(BalloonTest, EndsWithExpiryDismissalOrItsBoundedWait) {
    StartService("expire,close,silent,spoof,otherid");
    struct Case {
        const char* name;
        std::uint32_t showMs;
        long atLeastMs;
        long belowMs;
        bool withdrawn; // the balloon withdraws the notification itself
    } cases[] = {
        {"expires after its show time", 600, 600, 600 + 3000, false},
        {"dismissed by the user", 5000, 0, 5000, false},
        {"service that never answers: the wait ends after the show time and a margin, and the notice stays", 400,
         400 + static_cast<long>(notify::kBalloonWaitMarginMs), 400 + 5000, false},
        {"signals of another connection do not count", 700, 700, 700 + 3000, false},
        {"signals about another notification do not count", 700, 700, 700 + 3000, false},
    };
    std::size_t withdrawn = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        app_.balloons->ShowLink(0, u"t", u"x", u"https://x/never", c.showMs);
        const long elapsed = ElapsedMs(start);
        EXPECT_GE(elapsed, c.atLeastMs);
        EXPECT_LT(elapsed, c.belowMs);
        // The withdrawal is sent without waiting for its answer.
        if (c.withdrawn) ++withdrawn;
        EXPECT_TRUE(WaitUntil([&] { return server_->Calls("CloseNotification").size() == withdrawn; }, 3s));
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server_->Calls("CloseNotification").size(), withdrawn);
    EXPECT_TRUE(OpenedSettled(0).empty());
}

// The service may report a notification's end before its answer to Notify has been read: the report is
// kept until the balloon knows its id.
TEST_F(BalloonTest, ASignalBeforeTheNotifyReplyStillEndsItsBalloon) {
    StartService("early");
    auto start = Clock::now();
    app_.balloons->ShowLink(0, u"t", u"x", u"https://x/early", 8000);
    EXPECT_LT(ElapsedMs(start), 3000) << "the click that came first ends the balloon";
    EXPECT_EQ(OpenedSettled(1), (std::vector<std::vector<std::string>>{{"1", "https://x/early"}}));
    start = Clock::now();
    app_.balloons->Show(u"t", u"x");
    EXPECT_LT(ElapsedMs(start), 3000) << "the close that came first ends the balloon";
    EXPECT_EQ(server_->Calls("Notify").size(), 2u);
    EXPECT_TRUE(server_->Calls("CloseNotification").empty());
}

// Listening to the service's signals costs two match rules at the bus for the whole connection, not two
// calls to add and two to remove them around every balloon.
TEST_F(BalloonTest, TheSignalsAreMatchedOnceForTheConnection) {
    StartService("close,click,expire", {"--delay", "20", "--default-expire", "50", "--watch-matches"});
    app_.balloons->ShowLink(0, u"a", u"x", u"https://x/a", 3000);
    app_.balloons->ShowLink(0, u"b", u"x", u"https://x/b", 3000);
    app_.balloons->Show(u"c", u"x");
    const auto calls = server_->Calls("Notify");
    ASSERT_EQ(calls.size(), 3u);
    const std::string sender = calls[0]["sender"].asString();
    for (const auto& n : calls) EXPECT_EQ(n["sender"].asString(), sender) << "one connection";
    auto matches = [&](const std::string& call) {
        std::vector<std::string> rules;
        for (const auto& r : server_->Records())
            if (r["bus"].asString() == call && r["sender"].asString() == sender) rules.push_back(r["rule"].asString());
        return rules;
    };
    ASSERT_TRUE(WaitUntil([&] { return matches("AddMatch").size() >= 2; }, 5s));
    std::this_thread::sleep_for(300ms); // for any that should not come
    const auto added = matches("AddMatch");
    ASSERT_EQ(added.size(), 2u);
    for (const char* member : {"member='ActionInvoked'", "member='NotificationClosed'"})
        EXPECT_EQ(std::count_if(added.begin(), added.end(),
                                [&](const std::string& rule) { return rule.find(member) != std::string::npos; }),
                  1)
            << member;
    EXPECT_TRUE(matches("RemoveMatch").empty());
    EXPECT_EQ(Opened().size(), 1u) << "the click still reaches its balloon";
}

// A new session bus (the desktop session was restarted): the balloon object connects to it again, with
// its matches, and clicks reach their balloons as before.
TEST_F(BalloonTest, ANewSessionBusGetsTheMatchesAgain) {
    StartService("click");
    app_.balloons->ShowLink(0, u"t", u"x", u"https://x/1", 8000);
    ASSERT_EQ(OpenedSettled(1).size(), 1u);
    server_->Stop();
    server_.reset();
    bus_.reset();
    std::string error;
    bus_ = PrivateSessionBus::Start(dir_, &error);
    ASSERT_TRUE(bus_) << error;
    server_ = NotificationServer::Start(dir_, "click", {}, &error);
    ASSERT_TRUE(server_) << error;
    // The first balloon may find the old connection gone (it is not shown); the next connects anew.
    long clickedInMs = -1;
    for (int attempt = 0; attempt < 2 && clickedInMs < 0; ++attempt) {
        const auto start = Clock::now();
        app_.balloons->ShowLink(0, u"t", u"x", u"https://x/2", 8000);
        if (!server_->Calls("Notify").empty()) clickedInMs = ElapsedMs(start);
    }
    ASSERT_EQ(server_->Calls("Notify").size(), 1u);
    EXPECT_LT(clickedInMs, 3000) << "the click on the new bus ends the balloon";
    EXPECT_EQ(OpenedSettled(2).back(), (std::vector<std::string>{"1", "https://x/2"}));
}

TEST_F(BalloonTest, ShowTimeIsCappedSoTheDeliveryThreadIsNotHeldForLong) {
    StartService("close", {"--delay", "50"});
    app_.balloons->ShowLink(0, u"t", u"x", u"https://x/1", 3600000);
    EXPECT_EQ(server_->Calls("Notify").at(0)["expireTimeout"].asInt(), static_cast<int>(notify::kMaxBalloonShowMs));
}

TEST_F(BalloonTest, ServiceWithoutActionsGetsThePlainBalloon) {
    StartService("expire", {"--no-actions", "--default-expire", "100"});
    app_.balloons->ShowLink(0, u"", u"body", u"https://x/1", 3000);
    const auto calls = server_->Calls("Notify");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["summary"].asString(), "va vir");
    EXPECT_EQ(calls[0]["actions"].size(), 0u);
    EXPECT_EQ(calls[0]["expireTimeout"].asInt(), -1);
}

TEST_F(BalloonTest, BalloonsFromTwoThreadsAreShownOneAfterTheOther) {
    StartService("close", {"--delay", "300"});
    auto other = std::async(std::launch::async, [this] { app_.balloons->ShowLink(0, u"a", u"x", u"https://x/a", 5000); });
    app_.balloons->ShowLink(0, u"b", u"x", u"https://x/b", 5000);
    other.get();
    // Each Notify follows the close of the one before.
    std::vector<std::string> order;
    for (const auto& r : server_->Records()) {
        if (r["call"].asString() == "Notify") order.push_back("notify " + r["id"].asString());
        if (r["event"].asString() == "NotificationClosed") order.push_back("closed " + r["id"].asString());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"notify 1", "closed 1", "notify 2", "closed 2"}));
}

TEST_F(BalloonTest, PushWithoutThePlayerBecomesALinkBalloon) {
    StartService("click");
    app_.notifySound = 1;
    pushtest::WriteRecordingProgram(dir_ / "paplay", dir_ / "paplay.log");
    app_.soundPath = dir_ / "Alarm.wav";
    ASSERT_TRUE(WriteFile(app_.soundPath, "RIFF"));
    const std::string payload = R"({"push_type":"all_push","expireTimeMillis":6000,
        "all_push":{"title":"공지","description":"본문","link":"https://x/push"}})";
    Deliver(payload);
    const auto calls = server_->Calls("Notify");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["summary"].asString(), "공지");
    EXPECT_EQ(calls[0]["body"].asString(), "본문");
    EXPECT_EQ(calls[0]["expireTimeout"].asInt(), 6000);
    const auto opened = OpenedSettled(1);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], (std::vector<std::string>{"1", "https://x/push"}));
    EXPECT_TRUE(RecordedRuns(dir_ / "paplay.log").empty()) << "no sound with a balloon";
    EXPECT_EQ(app_.notifications.Recent().size(), 1u);
    EXPECT_TRUE(app_.notifications.Pending().empty());
}

// A link notice whose wait ended stays in the desktop's list until the service lets it expire (nothing
// withdraws it); a click on it there later opens its link once, also while another notice is up, and
// only when the service that showed it reports the click.
TEST_F(BalloonTest, AClickFromTheDesktopsListAfterTheWaitOpensTheLinkOnce) {
    StartService("silent");
    app_.balloons->ShowLink(0, u"a", u"x", u"https://x/later", 300);
    auto calls = server_->Calls("Notify");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["expireTimeout"].asInt(), 300) << "the expiry is the service's";
    const std::uint32_t first = calls[0]["id"].asUInt();
    ASSERT_TRUE(server_->Invoke({first}, /*spoofed=*/true));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(Opened().empty()) << "a click reported by another connection";

    auto second = std::async(std::launch::async, [this] { app_.balloons->ShowLink(0, u"b", u"x", u"https://x/second", 4000); });
    ASSERT_TRUE(WaitUntil([&] { return server_->Calls("Notify").size() == 2; }, 5s));
    ASSERT_TRUE(server_->Invoke({first})); // two clicks, then its close
    EXPECT_TRUE(WaitUntil([&] { return Opened().size() == 1; }, 2s)) << "opened while the next notice is up";
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    second.get();
    ASSERT_TRUE(server_->Invoke({first})); // closed already: forgotten
    EXPECT_EQ(OpenedSettled(1), (std::vector<std::vector<std::string>>{{"1", "https://x/later"}}));
    EXPECT_TRUE(server_->Calls("CloseNotification").empty());

    // The second one, clicked after its wait, opens its own link.
    ASSERT_TRUE(server_->Invoke({server_->Calls("Notify").at(1)["id"].asUInt()}));
    EXPECT_EQ(OpenedSettled(2).back(), (std::vector<std::string>{"1", "https://x/second"}));
}

// Only the newest notices are kept for a later click: a bounded table, whose entries go when their
// notice is clicked or closed or the table is full.
TEST_F(BalloonTest, TheNewestNotificationsAreKeptForALaterClick) {
    StartService("silent");
    auto service = platform::DesktopNotifications::Open();
    ASSERT_TRUE(service);
    constexpr std::size_t kShown = platform::kMaxKeptNotifications + 2;
    std::vector<std::atomic<int>> clicks(kShown);
    auto token = std::make_shared<int>(0); // held by every kept click
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < kShown; ++i) {
        platform::NotificationRequest request;
        request.title = u"t";
        request.clickable = true;
        request.waitLimitMs = 10;
        request.laterClick = [&clicks, i, token] { clicks[i].fetch_add(1); };
        const platform::NotificationResult result = service->Show(request);
        ASSERT_EQ(result.outcome, platform::NotificationOutcome::WaitLimit);
        ids.push_back(result.id);
    }
    EXPECT_EQ(token.use_count(), static_cast<long>(platform::kMaxKeptNotifications) + 1);
    ASSERT_TRUE(server_->Invoke(ids));
    auto total = [&] {
        int n = 0;
        for (auto& c : clicks) n += c.load();
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return total() >= static_cast<int>(platform::kMaxKeptNotifications); }, 10s));
    std::this_thread::sleep_for(300ms);
    for (std::size_t i = 0; i < kShown; ++i)
        EXPECT_EQ(clicks[i].load(), i < kShown - platform::kMaxKeptNotifications ? 0 : 1) << "notice " << i;
    EXPECT_TRUE(WaitUntil([&] { return token.use_count() == 1; }, 2s)) << "every kept click let go";
    service.reset();
}

// Between the balloons the connection is read: the signals of other programs' notifications are dropped
// as they come, not left in the socket (nor at the bus daemon), and the next balloon is as quick as ever.
TEST_F(BalloonTest, OtherProgramsSignalsDoNotPileUpWhileIdle) {
    std::string error;
    bus_ = PrivateSessionBus::Start(dir_, &error);
    ASSERT_TRUE(bus_) << error;
    server_ = NotificationServer::Start(dir_, "expire,click", {"--delay", "20", "--default-expire", "50"}, &error);
    ASSERT_TRUE(server_) << error;
    const std::set<unsigned long> before = bustest::SocketInodes();
    app_.balloons = OpenBalloons();
    std::vector<unsigned long> ours;
    for (unsigned long inode : bustest::SocketInodes())
        if (!before.count(inode)) ours.push_back(inode);
    ASSERT_EQ(ours.size(), 1u) << "one connection of the balloon object";
    app_.balloons->Show(u"t", u"x");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(server_->Flood(3000));
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(WaitUntil([&] { return bustest::ReceiveQueueBytes(ours[0]) == std::optional<long>(0); }, 3s))
            << "bytes waiting: " << bustest::ReceiveQueueBytes(ours[0]).value_or(-1);
    }
    const auto start = Clock::now();
    app_.balloons->ShowLink(0, u"t", u"x", u"https://x/after", 8000);
    EXPECT_LT(ElapsedMs(start), 3000);
    EXPECT_EQ(OpenedSettled(1).size(), 1u);
}

// Pushed texts are plain text. A service that reads the body as markup gets its special characters as
// entities, so that a push can neither garble the body nor bring its own links and images into it; a
// service without markup, and every summary, get the text as it is.
class BalloonMarkupTest : public BalloonTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BalloonMarkupTest, BodyIsPlainTextForEveryService) {
    const bool markup = GetParam();
    std::vector<std::string> extra = {"--delay", "20"};
    if (markup) extra.push_back("--body-markup");
    StartService("close", extra);
    struct Case {
        const char* text;
        const char* escaped; // the body a service that reads markup receives
    } cases[] = {
        {"Tom & Jerry", "Tom &amp; Jerry"},
        {"a<b", "a&lt;b"},
        {R"(<a href="file:///etc/passwd">x</a>)", "&lt;a href=&quot;file:///etc/passwd&quot;&gt;x&lt;/a&gt;"},
        {R"(<img src="file:///x">)", "&lt;img src=&quot;file:///x&quot;&gt;"},
        {"it's <b>bold</b>", "it&#39;s &lt;b&gt;bold&lt;/b&gt;"},
        {"&amp; stays as typed", "&amp;amp; stays as typed"},
        {"방송 > 시작", "방송 &gt; 시작"},
        {"plain", "plain"},
    };
    std::size_t shown = 0;
    auto check = [&](const char* how, const Case& c) {
        SCOPED_TRACE(how);
        const auto calls = server_->Calls("Notify");
        ASSERT_EQ(calls.size(), ++shown);
        EXPECT_EQ(calls.back()["body"].asString(), markup ? c.escaped : c.text);
        EXPECT_EQ(calls.back()["summary"].asString(), c.text) << "the summary is plain text for every service";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::u16string text = platform::Utf8ToUtf16(c.text);
        app_.balloons->Show(text, text);
        check("plain balloon", c);
        app_.balloons->ShowLink(0, text, text, u"https://x/1", 3000);
        check("link balloon", c);
        Json::Value payload;
        payload["push_type"] = "all_push";
        payload["all_push"]["title"] = c.text;
        payload["all_push"]["description"] = c.text;
        const std::string json = pushtest::Compact(payload);
        Deliver(json);
        check("push without the player", c);
    }
    EXPECT_EQ(server_->Calls("GetCapabilities").size(), 1u) << "asked once for the connection";
}

INSTANTIATE_TEST_SUITE_P(Services, BalloonMarkupTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "BodyMarkup" : "PlainBody");
                         });

// ---- The click ------------------------------------------------------------------------------------------

TEST_F(BalloonTest, AClickOpensWebAndLiveLinksOnlyAsOneArgument) {
    struct Case {
        const char* link;
        bool opened;
    } cases[] = {
        {"https://x/a?b=1&c=2", true},
        {"http://x/a b", true},
        {"HTTPS://X/upper", true},
        {"live://host/?livelinkid=3", true},
        {"file:///etc/passwd", false},
        {"/usr/bin/xterm", false},
        {"xterm", false},
        {"javascript:alert(1)", false},
        {"ftp://x/file", false},
        {" https://x/leading-blank", false},
        {"-https://x", false},
        {"", false},
    };
    std::vector<std::vector<std::string>> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(notify::IsOpenableLink(platform::Utf8ToUtf16(c.link)), c.opened);
        notify::OpenBalloonLink(0, platform::Utf8ToUtf16(c.link));
        if (c.opened) expected.push_back({"1", c.link});
        // Opened one by one, so that the record shows which click opened what.
        EXPECT_TRUE(WaitUntil([&] { return Opened().size() >= expected.size(); }, 5s));
    }
    EXPECT_EQ(OpenedSettled(expected.size()), expected) << "one open per click, and only for web and live links";
}

} // namespace

// A push shown as a balloon holds the library's delivery thread while it is up; closing the channel then
// (the reset, or the exit) ends the balloon instead of waiting out its show time, and must not free the
// library's message under the running callback.
TEST_F(BalloonTest, ClosingTheChannelEndsABalloonThatIsUp) {
    StartService("silent");
    std::string error;
    auto broker = pushtest::TestBroker::Start(&error);
    ASSERT_TRUE(broker) << error;
    PushChannel channel(PushChannelSettings{"127.0.0.1", broker->port(), app_.settings.liveLinkHost}, app_.presenter);
    const std::string id = "v1_BALLOONCLOSE000000000000000000000_x64";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(channel.Connect(id), std::nullopt);
        ASSERT_TRUE(broker->PublishToClient(id, R"({"push_type":"all_push","expireTimeMillis":20000,"all_push":{"title":"up"}})"));
        ASSERT_TRUE(WaitUntil([&] { return server_->Calls("Notify").size() == static_cast<std::size_t>(round); }, 10s));
        const auto start = Clock::now();
        channel.Close();
        EXPECT_LT(ElapsedMs(start), 20000) << "the close waited for the balloon's show time";
        EXPECT_FALSE(channel.HasClient());
        EXPECT_TRUE(WaitUntil([&] { return server_->Calls("CloseNotification").size() == static_cast<std::size_t>(round); }, 5s))
            << "the ended balloon is withdrawn";
    }
    EXPECT_TRUE(OpenedSettled(0).empty());
}
