// The built program on a desktop tray: it shows its icon when it starts, its menu is the program's, a
// click on an item is a command, and the exit item takes the icon along.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/tray_menu.h"
#include "platform/registry.h"
#include "sni_peers.h"
#include "support/session_bus.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using snitest::TrayHost;

Json::Value Args(std::initializer_list<Json::Value> values) {
    Json::Value a(Json::arrayValue);
    for (const Json::Value& v : values) a.append(v);
    return a;
}

// The labels of the menu's items, "[x]" in front of a checked one, "---" for a separator.
std::vector<std::string> Labels(const Json::Value& layout) {
    std::vector<std::string> out;
    for (const Json::Value& child : layout["children"]) {
        const Json::Value& p = child["props"];
        if (p["type"].asString() == "separator") out.push_back("---");
        else out.push_back((p["toggle-state"].asInt() == 1 ? "[x]" : "") + p["label"].asString());
    }
    return out;
}

// The built program copied alone into a folder of its own under dir, so that no player module is found
// beside it; its path.
std::string ProgramAlone(const qntest::TempDir& dir) {
    std::filesystem::create_directories(dir / "app/bin");
    const std::string exe = dir / "app/bin/QuorNotify64";
    std::filesystem::copy_file(QN_NOTIFIER_EXE, exe);
    return exe;
}

TEST(ProgramTray, TheProgramShowsItsIconAndEndsThroughItsMenu) {
    qntest::TempDir dir;
    qntest::IsolatedHome home;
    std::string error;
    auto bus = qntest::PrivateSessionBus::Start(dir, &error);
    ASSERT_TRUE(bus) << error;
    auto host = TrayHost::Start(dir, &error);
    ASSERT_TRUE(host) << error;

    // No player module is found, so the menu offers the login.
    const std::string exe = ProgramAlone(dir);
    auto notifier = qntest::ChildProcess::Start({exe}, {}, dir / "notifier.err");
    ASSERT_TRUE(notifier);

    const Json::Value item = host->WaitForItem(15s);
    ASSERT_TRUE(item.isObject()) << "the program's icon did not appear";
    EXPECT_NE(item["name"].asString().find("-" + std::to_string(notifier->pid()) + "-"), std::string::npos)
        << item["name"].asString();
    const Json::Value props = host->Properties("item");
    EXPECT_EQ(props["Id"].asString(), "QuorNotify64");
    EXPECT_EQ(props["Title"].asString(), u8"오르빅TV va vir-64비트");
    EXPECT_EQ(props["ToolTip"][2].asString(), u8"오르빅TV va vir-64비트(연결 안 됨)");

    const std::vector<std::string> menu = {u8"쿼르플레이어 실행", u8"로그인", "---", u8"[x]알림 시 소리 출력", "---",
                                           u8"종료"};
    EXPECT_EQ(Labels(host->OpenMenu()["layout"]), menu);
    EXPECT_FALSE(host->Call("menu", "Event", "isvu", Args({IDM_NOTIFY_SOUND, "clicked", "", 0})).isMember("error"));
    std::vector<std::string> soundOff = menu;
    soundOff[3] = u8"알림 시 소리 출력";
    EXPECT_TRUE(snitest::PumpUntil([&] { return Labels(host->OpenMenu()["layout"]) == soundOff; }, 5s))
        << "the click did not switch the sound off";

    EXPECT_FALSE(host->Call("menu", "Event", "isvu", Args({IDM_EXIT, "clicked", "", 0})).isMember("error"));
    EXPECT_EQ(notifier->Wait(20s), 0) << "the exit item ends the program normally";
    EXPECT_EQ(host->Signals("unregistered", 1, 5s).size(), 1u) << "the icon leaves the tray with the program";

    // The normal shutdown saved what the tray's click changed.
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(u"Software\\HANVEL", &key), 0);
    std::int32_t sound = -1;
    std::uint32_t size = sizeof sound;
    EXPECT_EQ(platform::RegQueryValueEx(key, u"NotifySound", nullptr, &sound, &size), 0);
    EXPECT_EQ(sound, 0);
    platform::RegCloseKey(key);
}

// A watcher that reads the item's properties as soon as the registration comes and answers it a moment
// later, as a host that follows the item's bus name does (it asks the name's owner first): the properties
// reach it after its answer, and whole; from a watcher that takes too long to answer, after the item's wait.
TEST(ProgramTray, AWatcherThatReadsTheItemBeforeAnsweringGetsItsPropertiesAfterItsAnswer) {
    struct Case {
        const char* name;
        int answerAfterMs;
        std::vector<std::string> order;
    };
    for (const Case& c : {Case{"a watcher that answers soon", 500, {"answered", "read"}},
                          Case{"a watcher that answers late", 8000, {"read", "answered"}}}) {
        SCOPED_TRACE(c.name);
        qntest::TempDir dir;
        qntest::IsolatedHome home;
        std::string error;
        auto bus = qntest::PrivateSessionBus::Start(dir, &error);
        ASSERT_TRUE(bus) << error;
        auto host = TrayHost::Start(dir, &error, true,
                                    {"--read-first", "--answer-after=" + std::to_string(c.answerAfterMs)});
        ASSERT_TRUE(host) << error;
        const std::string exe = ProgramAlone(dir);
        const auto started = std::chrono::steady_clock::now();
        auto notifier = qntest::ChildProcess::Start({exe}, {}, dir / "notifier.err");
        ASSERT_TRUE(notifier);

        ASSERT_EQ(host->Signals("read", 1, 15s).size(), 1u) << "the watcher's read was not answered";
        const auto readAfter = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(host->WaitForItem(15s).isObject()) << "the program's icon did not appear";
        std::vector<std::string> order;
        Json::Value read;
        Json::Value events;
        events["cmd"] = "events";
        const Json::Value log = host->Request(events);
        for (const Json::Value& e : log["events"]) {
            const std::string signal = e["signal"].asString();
            if (signal == "read") read = e["args"][0];
            if (signal == "read" || signal == "answered") order.push_back(signal);
        }
        EXPECT_EQ(order, c.order) << "the order in which the read and the watcher's answer came";
        if (c.answerAfterMs > 3000) {
            EXPECT_LT(readAfter, 7s) << "a late watcher holds the read beyond the wait";
        }
        EXPECT_FALSE(read.isMember("error")) << read.toStyledString();
        const Json::Value now = host->Properties("item");
        for (const char* p : {"Id", "Menu", "Status", "Category", "IconName", "IconPixmap", "ToolTip", "IconThemePath"}) {
            EXPECT_TRUE(read.isMember(p)) << p;
            EXPECT_EQ(read[p], now[p]) << p << ": the held read differs from a later one";
        }
        EXPECT_EQ(read["Status"].asString(), "Active");
        notifier->Terminate(10s);
    }
}

constexpr char kNoHost[] = "<4>no tray host is registered: the tray icon cannot be shown; the program goes on without it";
constexpr char kHostCame[] = "<6>a tray host is registered: the tray icon is shown";

std::size_t Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The journal says once that the icon cannot be shown for want of a tray host, and once when one comes:
// with no watcher on the bus, with a watcher that has no host yet, and (saying nothing) with a tray.
TEST(ProgramTray, TheJournalSaysOnceWhenNoTrayHostShowsTheIconAndOnceWhenOneComes) {
    enum class Start { NoWatcher, WatcherWithoutHost, Tray };
    struct Case {
        const char* name;
        Start start;
    };
    for (const Case& c : {Case{"no watcher on the bus", Start::NoWatcher},
                          Case{"a watcher whose host has not registered", Start::WatcherWithoutHost},
                          Case{"a tray from the start", Start::Tray}}) {
        SCOPED_TRACE(c.name);
        qntest::TempDir dir;
        qntest::IsolatedHome home;
        std::string error;
        auto bus = qntest::PrivateSessionBus::Start(dir, &error);
        ASSERT_TRUE(bus) << error;
        std::optional<TrayHost> host;
        if (c.start != Start::NoWatcher) {
            host = TrayHost::Start(dir, &error, c.start == Start::Tray);
            ASSERT_TRUE(host) << error;
        }
        const std::string exe = ProgramAlone(dir);
        const std::string err = dir / "notifier.err";
        auto notifier = qntest::ChildProcess::Start({exe}, {}, err);
        ASSERT_TRUE(notifier);
        if (host) {
            EXPECT_TRUE(host->WaitForItem(15s).isObject()) << "the icon registers with the watcher";
        }

        if (c.start == Start::Tray) {
            snitest::PumpFor(1500ms);
            EXPECT_EQ(Count(qntest::ReadJournalLines(err), kNoHost), 0u);
            EXPECT_EQ(Count(qntest::ReadJournalLines(err), kHostCame), 0u) << "nothing to say while all is well";
            notifier->Terminate(10s);
            continue;
        }
        EXPECT_TRUE(snitest::PumpUntil([&] { return Count(qntest::ReadJournalLines(err), kNoHost) == 1; }, 10s))
            << "no line says why there is no icon";
        snitest::PumpFor(1000ms);
        EXPECT_EQ(Count(qntest::ReadJournalLines(err), kNoHost), 1u) << "said once";
        EXPECT_EQ(Count(qntest::ReadJournalLines(err), kHostCame), 0u);

        if (c.start == Start::NoWatcher) {
            host = TrayHost::Start(dir, &error);
            ASSERT_TRUE(host) << error;
            EXPECT_TRUE(host->WaitForItem(15s).isObject()) << "the icon comes with the tray";
        } else {
            EXPECT_FALSE(host->Request([] {
                                 Json::Value r;
                                 r["cmd"] = "register_host";
                                 return r;
                             }())
                             .isMember("error"));
        }
        EXPECT_TRUE(snitest::PumpUntil([&] { return Count(qntest::ReadJournalLines(err), kHostCame) == 1; }, 10s))
            << "no line says that the icon shows now";
        snitest::PumpFor(500ms);
        EXPECT_EQ(Count(qntest::ReadJournalLines(err), kHostCame), 1u);
        EXPECT_EQ(Count(qntest::ReadJournalLines(err), kNoHost), 1u);
        EXPECT_TRUE(notifier->Terminate(10s).has_value());
    }
}

} // namespace
