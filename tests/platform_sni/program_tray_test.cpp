// The built program on a desktop tray: it shows its icon when it starts, its menu is the program's, a
// click on an item is a command, and the exit item takes the icon along.
#include <gtest/gtest.h>

#include <filesystem>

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

TEST(ProgramTray, TheProgramShowsItsIconAndEndsThroughItsMenu) {
    qntest::TempDir dir;
    qntest::IsolatedHome home;
    std::string error;
    auto bus = qntest::PrivateSessionBus::Start(dir, &error);
    ASSERT_TRUE(bus) << error;
    auto host = TrayHost::Start(dir, &error);
    ASSERT_TRUE(host) << error;

    // Alone in a folder of its own: no player module is found, so the menu offers the login.
    std::filesystem::create_directories(dir / "app/bin");
    const std::string exe = dir / "app/bin/QuorNotify64";
    std::filesystem::copy_file(QN_NOTIFIER_EXE, exe);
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

} // namespace
