// The tray icon on a real desktop tray from the distribution: the panel's notification area (which hosts
// StatusNotifierItems and brings its own watcher) under a virtual X server. The icon shows, a right click
// opens the program's menu with its Korean texts, and an item chosen with the keyboard runs its command.
// The screen with the open menu is kept under the build tree (tests/platform/sni/artifacts) for a person
// to look at.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <iostream>
#include <optional>

#include "app/app_state.h"
#include "support/app_session.h"
#include "app/startup.h"
#include "app/tray_icon.h"
#include "platform/shell.h"
#include "platform/status_notifier.h"
#include "player/links/dev_player.h"
#include "sni_peers.h"
#include "support/session_bus.h"
#include "support/shell_recorder.h"
#include "support/test_support.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;

struct Screen {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    const std::uint8_t* at(int x, int y) const { return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3; }
};

// A binary PPM (P6, maxval 255), as the screen grabber writes it.
std::optional<Screen> ReadPpm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    Screen s;
    int maxval = 0;
    if (!(in >> magic >> s.width >> s.height >> maxval) || magic != "P6" || maxval != 255 || s.width <= 0 ||
        s.height <= 0)
        return std::nullopt;
    in.get();
    s.rgb.resize(static_cast<std::size_t>(s.width) * s.height * 3);
    if (!in.read(reinterpret_cast<char*>(s.rgb.data()), static_cast<std::streamsize>(s.rgb.size()))) return std::nullopt;
    return s;
}

std::optional<std::string> FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> FindXfconfd() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", ec)) {
        const std::string candidate = entry.path().string() + "/xfce4/xfconf/xfconfd";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Runs a helper program to its end while this thread's window keeps answering the tray.
bool RunToEnd(const std::vector<std::string>& argv, const std::string& log) {
    auto child = qntest::ChildProcess::Start(argv, {}, log);
    if (!child) return false;
    std::optional<int> code;
    snitest::PumpUntil([&] { return (code = child->Wait(5ms)).has_value(); }, 20s);
    return code && *code == 0;
}

using Recorder = qntest::ShellRecorder;

class DesktopTray : public ::testing::Test {
protected:
    void TearDown() override {
        StopStatusNotifier();
        session_.RemoveTrayIcon();
        if (IsWindow(session_.Window())) DestroyWindow(session_.Window());
        MSG msg;
        for (int i = 0; i < 10000 && PeekMessage(msg); ++i) {
        }
        session_.SetPlayerFunctions(nullptr);
        player_.reset();
        session_.End();
        recorder_.reset();
        // The panel first, the X server last, each by the pid the test started it with.
        for (auto* p : {&panel_, &settings_, &xserver_})
            if (*p) (*p)->Terminate(3s);
    }

    qntest::AppSession session_;
    qntest::TempDir dir_;
    qntest::IsolatedHome home_;
    std::unique_ptr<qntest::PrivateSessionBus> bus_;
    std::optional<qntest::ChildProcess> xserver_, settings_, panel_;
    std::unique_ptr<qntest::DevPlayer> player_;
    std::optional<Recorder> recorder_;
};

TEST_F(DesktopTray, ThePanelShowsTheIconAndTheProgramsMenu) {
    std::vector<std::string> missing;
    std::map<std::string, std::string> tools;
    for (const char* name : {"Xvfb", "xfce4-panel", "xdotool", "import", "convert"}) {
        if (auto path = FindProgram(name)) tools[name] = *path;
        else missing.push_back(name);
    }
    const auto xfconfd = FindXfconfd();
    if (!xfconfd) missing.push_back("xfconfd");
    if (!missing.empty()) {
        std::string list;
        for (const auto& m : missing) list += " " + m;
        GTEST_SKIP() << "a desktop tray needs" << list << " (Debian: xvfb xfce4-panel xdotool imagemagick)";
    }

    const qntest::TempDir& dir = dir_;
    std::string error;
    bus_ = qntest::PrivateSessionBus::Start(dir, &error);
    ASSERT_TRUE(bus_) << error;

    xserver_ = qntest::ChildProcess::Start(
        {tools["Xvfb"], "-displayfd", "1", "-screen", "0", "640x400x24", "-nolisten", "tcp"}, {}, dir / "xvfb.log");
    ASSERT_TRUE(xserver_);
    const auto display = xserver_->ReadLine(15s);
    ASSERT_TRUE(display && !display->empty()) << "the X server did not start";
    qntest::ScopedEnv displayEnv("DISPLAY", ":" + *display);
    qntest::ScopedEnv noAccessibility("NO_AT_BRIDGE", std::string("1"));
    qntest::ScopedEnv gdk("GDK_BACKEND", std::string("x11"));

    const std::string panelConfig = home_.configHome() + "/xfce4/xfconf/xfce-perchannel-xml";
    std::filesystem::create_directories(panelConfig);
    std::filesystem::copy_file(qntest::SourceDir() + "/tests/platform/sni/xfce4-panel.xml", panelConfig + "/xfce4-panel.xml");
    settings_ = qntest::ChildProcess::Start({*xfconfd}, {}, dir / "xfconfd.log");
    ASSERT_TRUE(settings_);
    // No window manager runs here: the panel must not wait for one.
    panel_ = qntest::ChildProcess::Start({tools["xfce4-panel"], "--disable-wm-check"}, {}, dir / "panel.log");
    ASSERT_TRUE(panel_);

    // The program in this process, logged in, with two recent notifications and the sound on.
    session_.End();
    ASSERT_TRUE(session_.CreateProgramWindow());
    KillTimer(session_.Window(), TIMER_LOGIN_PROMPT);
    KillTimer(session_.Window(), TIMER_CONNECTION_CHECK);
    Json::Value config;
    config["loggedIn"] = true;
    player_ = std::make_unique<qntest::DevPlayer>(dir, config);
    ASSERT_TRUE(player_->functions());
    session_.SetPlayerFunctions(player_->functions());
    qntest::SetAccountName(u"시청자");
    session_.SetNotifySound(1);
    session_.Notifications().AddRecent(u"새 방송", u"채널 하나 방송 시작", u"live://1");
    session_.Notifications().AddRecent(u"공지", u"서버 점검 안내", u"https://example.invalid/n");
    Recorder& recorder = recorder_.emplace();
    ASSERT_TRUE(StartStatusNotifier(session_.Window(), u"QuorNotify64"));

    const std::string shot = dir / "screen.ppm";
    std::optional<Screen> screen;
    auto capture = [&] {
        screen.reset();
        if (RunToEnd({tools["import"], "-window", "root", "-depth", "8", shot}, dir / "import.log")) screen = ReadPpm(shot);
        return screen.has_value();
    };

    // The icon: its blue in the panel along the top.
    long sumX = 0, sumY = 0, count = 0;
    const bool iconShown = snitest::PumpUntil(
        [&] {
            sumX = sumY = count = 0;
            if (!capture()) return false;
            for (int y = 0; y < std::min(32, screen->height); ++y)
                for (int x = 0; x < screen->width; ++x) {
                    const std::uint8_t* p = screen->at(x, y);
                    if (std::abs(p[0] - 0x2E) < 16 && std::abs(p[1] - 0x6B) < 16 && std::abs(p[2] - 0xE6) < 16) {
                        sumX += x;
                        sumY += y;
                        ++count;
                    }
                }
            return count >= 30;
        },
        30s);
    ASSERT_TRUE(iconShown) << "the icon did not show in the panel (see " << dir.path() << "/panel.log)";
    const int iconX = static_cast<int>(sumX / count), iconY = static_cast<int>(sumY / count);

    // A right click: the panel opens the menu, which the program builds as for its own tray.
    ASSERT_TRUE(RunToEnd({tools["xdotool"], "mousemove", std::to_string(iconX), std::to_string(iconY), "click", "3"},
                         dir / "xdotool.log"));
    const bool menuShown = snitest::PumpUntil(
        [&] {
            if (!capture()) return false;
            long light = 0;
            for (int y = 40; y < screen->height; ++y)
                for (int x = 0; x < screen->width; ++x) {
                    const std::uint8_t* p = screen->at(x, y);
                    if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++light;
                }
            return light > 3000;
        },
        15s);
    ASSERT_TRUE(menuShown) << "no menu opened";
    EXPECT_FALSE(recorder.menus.empty()) << "the panel's menu was not the one the program built";
    snitest::PumpFor(300ms); // let the menu settle before the picture is kept
    capture();

    const std::string artifacts = qntest::BinaryDir() + "/tests/platform/sni/artifacts";
    std::filesystem::create_directories(artifacts);
    const std::string picture = artifacts + "/desktop_tray_menu.png";
    EXPECT_TRUE(RunToEnd({tools["convert"], shot, picture}, dir / "convert.log"));
    std::cout << "the panel with the open menu: " << picture << std::endl;
    RecordProperty("screenshot", picture);

    // Down past the two recent notifications, the player and the login item to the sound item, and choose it.
    ASSERT_TRUE(RunToEnd({tools["xdotool"], "key", "Down", "Down", "Down", "Down", "Down", "Return"},
                         dir / "xdotool.log"));
    EXPECT_TRUE(snitest::PumpUntil([this] { return session_.NotifySound() == 0; }, 10s))
        << "choosing the sound item in the panel's menu did not switch the sound off";
}

} // namespace
