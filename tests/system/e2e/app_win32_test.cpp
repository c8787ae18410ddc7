// QuorNotify64.exe as built, run under Wine in an install folder of its own: one level below the signed
// development player module and the stand-in player program, with the local broker on its built-in port
// and the push service on its built-in host (both started by .ci/windows-test in a private network
// namespace). Start-up and shutdown in order, the single-instance rule, a push shown through the player,
// a click that opens the link through ShellExecuteW, and the tray menu with the push among its recent
// items for the run's screenshot.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_io.h"
#include "support/peers.h"
#include "support/test_support.h"

using namespace qntest;

namespace {

constexpr UINT kWmTrayNotify = WM_USER + 10;
constexpr WPARAM kIdmExit = 32772;
constexpr WPARAM kIdmNotifySound = 32778;
const wchar_t kWindowClass[] = L"QuorNotify64";

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// One JSON-line request to a control port on loopback (the broker's), answered with one line.
Json::Value ControlRequest(int port, const Json::Value& request) {
    const int fd = port > 0 ? peerio::ConnectLoopback(port) : -1;
    if (fd < 0) return peerio::Failure("no control port");
    const Json::Value answer = peerio::RequestOnce(fd, request, std::chrono::seconds(20));
    return answer.isObject() ? answer : peerio::Failure("no answer");
}

std::vector<Json::Value> JsonLines(const std::string& path) {
    std::vector<Json::Value> out;
    for (const auto& line : ReadLines(path))
        if (!line.empty()) out.push_back(JsonParse(line));
    return out;
}

std::string Base64Decode(const std::string& text) {
    DWORD size = 0;
    if (text.empty() || !CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr))
        return {};
    std::string out(size, '\0');
    if (!CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(out.data()), &size,
                              nullptr, nullptr))
        return {};
    out.resize(size);
    return out;
}

HWND NotifierWindow() { return FindWindowW(kWindowClass, nullptr); }

int CountNotifierWindows() {
    int n = 0;
    EnumWindows(
        [](HWND hwnd, LPARAM count) -> BOOL {
            wchar_t name[64] = {};
            if (GetClassNameW(hwnd, name, 64) && std::wstring(name) == kWindowClass) ++*reinterpret_cast<int*>(count);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&n));
    return n;
}

std::optional<DWORD> NotifySoundValue() {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\HANVEL", L"NotifySound", RRF_RT_REG_DWORD, nullptr, &value,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

class App : public ::testing::Test {
protected:
    void SetUp() override {
        brokerControl_ = std::atoi(Env("QN_APP_BROKER_CONTROL_PORT").c_str());
        serviceLog_ = Env("QN_APP_SERVICE_LOG");
        ASSERT_GT(brokerControl_, 0) << "QN_APP_BROKER_CONTROL_PORT is not set (.ci/windows-test sets it)";
        ASSERT_FALSE(serviceLog_.empty()) << "QN_APP_SERVICE_LOG is not set";
        ASSERT_EQ(NotifierWindow(), nullptr) << "a notifier of another test still runs";
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::create_directories(dir_ / "install/bin", ec);
        const std::string module = Env("QN_SIGNED_DIR") + "/devplayer/QuorPlayer64.dll";
        ASSERT_TRUE(fs::copy_file(module, dir_ / "install/QuorPlayer64.dll", ec)) << module << ": " << ec.message();
        ASSERT_TRUE(fs::copy_file(BinaryDir() + "/devplayer/QuorPlayer64.exe", dir_ / "install/QuorPlayer64.exe", ec))
            << ec.message();
        ASSERT_TRUE(fs::copy_file(BinaryDir() + "/QuorNotify64.exe", dir_ / "install/bin/QuorNotify64.exe", ec))
            << ec.message();
        RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\HANVEL", L"NotifySound");
        servicedBefore_ = JsonLines(serviceLog_).size();
    }
    void TearDown() override {
        for (auto& p : notifiers_)
            if (p.Running()) p.Kill();
        WaitUntil([] { return NotifierWindow() == nullptr; }, 10s);
    }

    // Starts the program with the player's configuration (keys of tools/devplayer/README.md).
    ChildProcess& Start(Json::Value config = Json::Value(Json::objectValue)) {
        const std::string configPath = dir_ / "player.json";
        WriteFile(configPath, JsonLine(config));
        auto p = ChildProcess::Start({dir_ / "install/bin/QuorNotify64.exe"},
                                     {{"QN_DEVPLAYER_CONFIG", configPath},
                                      {"QN_DEVPLAYER_LOG", callLog()},
                                      {"QN_DEVPLAYER_CONTROL", dir_ / "player.control"},
                                      {"QN_STANDIN_LOG", standinLog()}});
        EXPECT_TRUE(p) << "the program did not start";
        notifiers_.push_back(std::move(*p));
        return notifiers_.back();
    }
    std::string callLog() const { return dir_ / "player.calls.jsonl"; }
    std::string standinLog() const { return dir_ / "standin.jsonl"; }

    std::vector<Json::Value> Calls(const std::string& name) {
        std::vector<Json::Value> out;
        for (const auto& c : JsonLines(callLog()))
            if (c["call"].asString() == name) out.push_back(c);
        return out;
    }
    std::vector<std::string> CallNames() {
        std::vector<std::string> out;
        for (const auto& c : JsonLines(callLog()))
            if (c.isMember("call")) out.push_back(c["call"].asString());
        return out;
    }
    std::string LastCalls() {
        const auto names = CallNames();
        std::string out;
        for (std::size_t i = names.size() > 12 ? names.size() - 12 : 0; i < names.size(); ++i) out += names[i] + " ";
        return out;
    }
    Json::Value Broker(const char* cmd) {
        Json::Value r;
        r["cmd"] = cmd;
        return ControlRequest(brokerControl_, r);
    }
    // The client id of the newest CONNECT, once one has come after `before` of them.
    std::optional<std::string> WaitConnect(std::size_t before) {
        std::string id;
        WaitUntil(
            [&] {
                const Json::Value c = Broker("connects")["connects"];
                if (c.size() <= before) return false;
                id = c[c.size() - 1]["id"].asString();
                return true;
            },
            20s, 50ms);
        if (id.empty()) return std::nullopt;
        return id;
    }
    std::size_t Connects() { return Broker("connects")["connects"].size(); }
    bool Publish(const std::string& clientId, const Json::Value& payload) {
        Json::Value r;
        r["cmd"] = "publish";
        r["client"] = clientId;
        r["payload"] = JsonLine(payload);
        return ControlRequest(brokerControl_, r)["ok"].asBool();
    }
    std::vector<Json::Value> ServiceRequests() {
        auto all = JsonLines(serviceLog_);
        std::vector<Json::Value> out;
        for (std::size_t i = servicedBefore_; i < all.size(); ++i)
            if (all[i].isMember("method")) out.push_back(all[i]);
        return out;
    }
    // One request to the player module's control port, whose number its control file holds.
    Json::Value Player(const Json::Value& request) {
        auto port = ReadFile(dir_ / "player.control");
        return ControlRequest(port ? std::atoi(port->c_str()) : 0, request);
    }

    TempDir dir_;
    int brokerControl_ = 0;
    std::string serviceLog_;
    std::size_t servicedBefore_ = 0;
    std::list<ChildProcess> notifiers_; // references to its elements stay valid
};

TEST_F(App, StartsRegistersAndShutsDownInOrder) {
    Json::Value config;
    config["loggedIn"] = true;
    const std::size_t connectsBefore = Connects();
    ChildProcess& p = Start(config);
    const auto clientId = WaitConnect(connectsBefore);
    ASSERT_TRUE(clientId) << "the program did not connect to the broker";
    EXPECT_TRUE(std::regex_match(*clientId, std::regex("v1_[0-9A-F]{32}_x64"))) << *clientId;
    const std::string record = "/api/v1/app/pushclients/" + *clientId + "@windows";
    // 3 s after the start: connected and logged in, so the same tick fetches the name and registers. A new
    // device's record is tried as an update (PUT, not found), created (POST) and updated again (PUT): the
    // registration is over once a PUT has followed the POST.
    ASSERT_TRUE(WaitUntil(
        [&] {
            bool created = false;
            for (const auto& r : ServiceRequests()) {
                if (r["method"].asString() == "POST" && r["target"].asString() == "/api/v1/app/pushclients")
                    created = true;
                if (created && r["method"].asString() == "PUT" && r["target"].asString() == record) return true;
            }
            return false;
        },
        20s, 50ms))
        << "no registration; the player's last calls: " << LastCalls() << " requests: " << ServiceRequests().size();
    HWND window = NotifierWindow();
    ASSERT_NE(window, nullptr);
    // The setting starts on (no value) and is saved at shutdown.
    EXPECT_FALSE(NotifySoundValue());
    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, kIdmNotifySound, 0));
    const std::size_t requestsBeforeExit = ServiceRequests().size();
    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, kIdmExit, 0));
    const auto status = p.Wait(30s);
    ASSERT_TRUE(status) << "the program did not end; the player's last calls: " << LastCalls();
    EXPECT_EQ(*status, 0);

    EXPECT_EQ(NotifySoundValue(), std::optional<DWORD>(0)) << "the toggled setting in the Wine registry";
    const auto requests = ServiceRequests();
    std::string seen;
    for (const auto& r : requests) seen += r["method"].asString() + " " + r["target"].asString() + "; ";
    ASSERT_EQ(requests.size(), requestsBeforeExit + 1) << "one request at shutdown, the release; all: " << seen;
    const Json::Value& release = requests.back();
    EXPECT_EQ(release["method"].asString(), "PUT");
    EXPECT_EQ(release["target"].asString(), record);
    EXPECT_EQ(Base64Decode(release["body"].asString()),
              "{\n\"canTakeEventPush\": false,\n\"canTakeBroadcastingPush\": false\n}\n");
    // The player's side of the shutdown: the client once (by the exit command), then the release's texts,
    // then Uninitialize.
    const auto names = CallNames();
    const auto destroy = std::find(names.begin(), names.end(), "DestroyClient");
    const auto uninit = std::find(names.begin(), names.end(), "Uninitialize");
    ASSERT_NE(destroy, names.end());
    ASSERT_NE(uninit, names.end());
    EXPECT_LT(destroy, uninit);
    EXPECT_EQ(std::count(names.begin(), names.end(), "DestroyClient"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Uninitialize"), 1);
    EXPECT_NE(std::find(destroy, uninit, "GetText"), uninit) << "the release takes its texts from the player";
    // The channel was closed with a DISCONNECT: the broker holds no client of that id.
    bool held = false;
    for (const auto& c : Broker("clients")["clients"]) held = held || c["id"].asString() == *clientId;
    EXPECT_FALSE(held);
}

// A log-off: the session asks (WM_QUERYENDSESSION) and then ends (WM_ENDSESSION); the program may be
// ended as soon as the second call returns, so by then the shutdown has run, the switched sound included.
TEST_F(App, TheSessionsEndRunsTheShutdownBeforeWmEndSessionReturns) {
    const std::size_t connectsBefore = Connects();
    ChildProcess& p = Start();
    const auto clientId = WaitConnect(connectsBefore);
    ASSERT_TRUE(clientId) << "the program did not connect to the broker";
    HWND window = NotifierWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(NotifySoundValue());
    DWORD_PTR answer = 0;
    // Sent, not posted: a sent message would come before a posted one.
    ASSERT_NE(SendMessageTimeoutW(window, WM_COMMAND, kIdmNotifySound, 0, SMTO_BLOCK, 10000, &answer), 0);
    const std::size_t requestsBefore = ServiceRequests().size();
    ASSERT_NE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer), 0);
    EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE)) << "the program lets the session end";
    EXPECT_EQ(ServiceRequests().size(), requestsBefore) << "nothing yet: the session's end may still be cancelled";
    ASSERT_NE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 30000, &answer), 0);

    // All of it before WM_ENDSESSION returned.
    EXPECT_EQ(NotifySoundValue(), std::optional<DWORD>(0)) << "the sound switched in the session is saved";
    const auto requests = ServiceRequests();
    ASSERT_EQ(requests.size(), requestsBefore + 1) << "the release";
    EXPECT_EQ(requests.back()["method"].asString(), "PUT");
    EXPECT_EQ(requests.back()["target"].asString(), "/api/v1/app/pushclients/" + *clientId + "@windows");
    const auto names = CallNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "DestroyClient"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Uninitialize"), 1);
    const auto status = p.Wait(30s);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(ServiceRequests().size(), requestsBefore + 1) << "the shutdown ran once";
}

TEST_F(App, ASecondInstanceExitsAtOnceWithoutAWindowOrARequest) {
    const std::size_t connectsBefore = Connects();
    ChildProcess& first = Start();
    ASSERT_TRUE(WaitConnect(connectsBefore));
    ASSERT_EQ(CountNotifierWindows(), 1);
    const std::size_t requests = ServiceRequests().size();
    const std::size_t connects = Connects();
    ChildProcess& second = Start();
    const auto status = second.Wait(20s);
    ASSERT_TRUE(status) << "the second instance still runs";
    EXPECT_EQ(*status, -1);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(CountNotifierWindows(), 1);
    EXPECT_EQ(ServiceRequests().size(), requests);
    EXPECT_EQ(Connects(), connects);
    EXPECT_TRUE(first.Running());
}

// The push goes through the Windows player module; its click posts the message of its click text to the
// program's window, which starts the player program with the link through ShellExecuteW.
TEST_F(App, APushIsShownThroughThePlayerAndItsClickOpensTheLinkThroughTheShell) {
    const std::size_t connectsBefore = Connects();
    Start();
    const auto clientId = WaitConnect(connectsBefore);
    ASSERT_TRUE(clientId);
    ASSERT_FALSE(Calls("CreateClient").empty());
    Json::Value push;
    push["push_type"] = "channel_subscribe";
    push["hit_uri"] = "/hit?m=9";
    push["channel_subscribe"]["channelName"] = "채널 9";
    push["channel_subscribe"]["liveTitle"] = "방송 중";
    push["channel_subscribe"]["liveLinkId"] = 77;
    ASSERT_TRUE(Publish(*clientId, push));
    std::optional<std::size_t> index;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto shown = Calls("ShowNotification");
            for (std::size_t i = 0; i < shown.size(); ++i)
                if (shown[i]["title"].asString() == "채널 9") index = i;
            return index.has_value();
        },
        20s, 50ms));
    const Json::Value n = Calls("ShowNotification").at(*index);
    EXPECT_TRUE(n["live"].asBool());
    EXPECT_EQ(n["text"].asString(), "방송 중");
    EXPECT_EQ(n["hitUrl"].asString(), "https://localhost:8443/hit?m=9");
    EXPECT_EQ(n["deviceId"].asString(), *clientId + "@windows");
    EXPECT_TRUE(std::regex_match(n["callback"].asString(), std::regex("hWnd [0-9A-F]{16}:40f:([0-9A-F]{16}):\\1")))
        << n["callback"].asString();

    Json::Value click;
    click["cmd"] = "click";
    click["index"] = static_cast<Json::UInt64>(*index);
    ASSERT_TRUE(Player(click)["ok"].asBool());
    ASSERT_TRUE(WaitUntil([&] { return !JsonLines(standinLog()).empty(); }, 20s, 50ms)) << "the player program";
    const Json::Value started = JsonLines(standinLog()).at(0);
    ASSERT_EQ(started["argv"].size(), 2u);
    EXPECT_EQ(started["argv"][1].asString(), "live://127.0.0.1/?livelinkid=77");
    const std::string commandLine = started["commandLine"].asString();
    const std::string link = "live://127.0.0.1/?livelinkid=77";
    ASSERT_GE(commandLine.size(), link.size());
    EXPECT_EQ(commandLine.substr(commandLine.size() - link.size()), link) << "the link as the whole parameter string";
    // The same click again opens nothing: its entry is gone.
    ASSERT_TRUE(Player(click)["ok"].asBool());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(JsonLines(standinLog()).size(), 1u);
}

// For the run's screenshot (.ci/windows-test runs it on its own): the program's tray menu, opened as a
// right click on the icon opens it, with the push among the recent items. Prints "menu open" and waits
// for the file QN_SCREENSHOT_TAKEN before it closes the menu.
TEST_F(App, TrayMenuWithAPushAmongTheRecentItems) {
    const std::string taken = Env("QN_SCREENSHOT_TAKEN");
    if (taken.empty()) GTEST_SKIP() << "run by .ci/windows-test for its screenshot";
    const std::size_t connectsBefore = Connects();
    ChildProcess& p = Start();
    const auto clientId = WaitConnect(connectsBefore);
    ASSERT_TRUE(clientId);
    Json::Value push;
    push["push_type"] = "all_push";
    push["all_push"]["title"] = "새 공지 - 점검 안내";
    push["all_push"]["description"] = "본문";
    push["all_push"]["link"] = "https://example.invalid/notice";
    ASSERT_TRUE(Publish(*clientId, push));
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const auto& n : Calls("ShowNotification"))
                if (n["title"].asString() == "새 공지 - 점검 안내") return true;
            return false;
        },
        20s, 50ms));
    SetCursorPos(420, 300);
    HWND window = NotifierWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(PostMessageW(window, kWmTrayNotify, 1, WM_RBUTTONUP));
    // The menu is a window of the class "#32768" while it is open.
    ASSERT_TRUE(WaitUntil([] { return FindWindowW(L"#32768", nullptr) != nullptr; }, 10s, 20ms));
    std::printf("menu open\n");
    std::fflush(stdout);
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(taken).has_value(); }, 60s, 50ms));
    PostMessageW(FindWindowW(L"#32768", nullptr), WM_KEYDOWN, VK_ESCAPE, 0);
    PostMessageW(window, WM_CANCELMODE, 0, 0);
    ASSERT_TRUE(WaitUntil(
        [] {
            HWND menu = FindWindowW(L"#32768", nullptr);
            return menu == nullptr || !IsWindowVisible(menu);
        },
        10s));
    // The program's own end is the business of StartsRegistersAndShutsDownInOrder; here the menu has to
    // be gone and the program still alive.
    EXPECT_TRUE(p.Running());
}

} // namespace
