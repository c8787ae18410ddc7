// The development player module, loaded as the notifier loads it, with its control socket driven the way
// the other tests drive it.
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cctype>
#include <iterator>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devplayer/control_socket.h"
#include "platform/window_system.h"
#include "player/click_callback.h"
#include "player/player_interface.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using qntest::ScopedEnv;
using qntest::TempDir;

// In hexadecimal this is 40f, the form in which it appears in the click texts further down.
constexpr platform::UINT kNotificationClick = 1039;
// The message that the logout-request command is expected to post to the owner window.
constexpr platform::UINT kLogoutRequest = 1178;
// Sent as the wParam of WM_COMMAND to the player's client window, where it toggles the login.
constexpr platform::WPARAM kPlayerCmdLogin = 10187;

// The function-local static loads the module once for the whole test process and there is no
// dlclose, so module state outlives a single test. A failed load is remembered as nullptr, and
// SetUp then fails each test of the fixture.
GetPlayerFunctionsFn LoadModule() {
    static GetPlayerFunctionsFn fn = [] {
        const std::string path = qntest::DevPlayerDir() + "/QuorPlayer64.dll";
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle, nullptr) << dlerror();
        // The handle is checked because dlsym with a null handle means a search of the global
        // scope on Linux, which could report something other than the failed load.
        return handle ? reinterpret_cast<GetPlayerFunctionsFn>(dlsym(handle, "GetPlayerFunctions")) : nullptr;
    }();
    return fn;
}

// Text that does not parse becomes a JSON null. Looking up a key in it gives null again and asBool
// gives false, so a missing or torn answer shows up as a failed expectation instead of an
// exception.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    if (!r->parse(text.data(), text.data() + text.size(), &v, &errors)) return Json::Value(Json::nullValue);
    return v;
}

std::string Compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

std::string Utf8(const char16_t* s) {
    // Test texts are ASCII or Korean from the Basic Multilingual Plane.
    std::string out;
    // The pointer is tested in the loop condition, so a null text gives an empty string. The
    // message of the IsPlayerLink check relies on this for its null link.
    for (; s && *s; ++s) {
        const char32_t c = *s;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Three bytes carry 4, 6 and 6 bits. For example U+AC00 becomes EA B0 80.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// One connection to the control socket; one answer line per command line.
class ControlConnection {
public:
    // A failed connect leaves fd_ at -1, which connected() reports and Exchange answers with
    // nullopt, so a test can check for a missing server without special handling.
    explicit ControlConnection(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The struct was zeroed and one byte is held back from the copy, so the path stays
        // terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ControlConnection() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // Sends one command and waits for one answer line. The result is nullopt when there is no
    // connection, the send is short, five seconds pass or the peer closes. Callers can send
    // several commands over one connection, one after the other.
    std::optional<std::string> Exchange(const std::string& line) {
        if (fd_ < 0) return std::nullopt;
        const std::string text = line + "\n";
        // MSG_NOSIGNAL turns a write to a closed peer into an error return. Without it SIGPIPE
        // would end the whole test process.
        if (send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (int rounds = 0; rounds < 10000; ++rounds) {
            // The buffer is searched before reading, because an earlier recv may have brought more
            // than one line. Whatever follows the line break stays in buffer_ for the next call.
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string answer = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return answer;
            }
            // The remaining time is worked out anew in each round, so an answer that trickles in
            // cannot stretch the wait beyond the one deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

    // No answer and an answer that is not JSON both come back as a null value. Tests that expect a
    // refusal therefore also check for an object or an error text where the difference matters.
    Json::Value Command(const std::string& line) {
        const auto answer = Exchange(line);
        return answer ? Parse(*answer) : Json::Value(Json::nullValue);
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// Messages that reach the test's own windows, in arrival order.
struct Received {
    platform::HWND window;
    platform::UINT message;
    platform::WPARAM wParam;
    platform::LPARAM lParam;
};
// Guards g_received. The list is global because the window procedure is a plain function without
// access to the fixture, and SetUp empties it so that one test does not see the messages of
// another.
std::mutex g_receivedMu;
std::vector<Received> g_received;

// WM_DESTROY is left out because destroying a window is the test's own doing, and counting it
// would upset the exact message counts that the tests compare.
platform::LRESULT RecordingProc(platform::HWND w, platform::UINT m, platform::WPARAM wp, platform::LPARAM lp) {
    if (m != platform::WM_DESTROY) {
        std::lock_guard<std::mutex> lock(g_receivedMu);
        g_received.push_back({w, m, wp, lp});
    }
    return 0;
}

// Returns a copy made under the lock, so the caller can examine it while further messages arrive.
std::vector<Received> ReceivedSoFar() {
    std::lock_guard<std::mutex> lock(g_receivedMu);
    return g_received;
}

// Pumps the test thread's queue until `count` messages have reached the test's windows.
bool PumpUntilReceived(std::size_t count) {
    // Posted messages reach the windows only when this thread pumps, so the pumping is part of the
    // polled condition. It is satisfied by more messages than asked for as well; tests that need
    // an exact number pump once more and then compare the size.
    return qntest::WaitUntil([&] {
        platform::PumpMessages();
        return ReceivedSoFar().size() >= count;
    }, 5s, 2ms);
}

// Gives each test its own directory with config, call log and control socket, while the loaded
// module is shared. Start or StartWithText writes the config and Bind fetches the interface. The
// fixture holds one reference in functions_; a test that releases it early sets the member to
// null, so that TearDown does not release it twice.
class DevPlayer : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_receivedMu);
            g_received.clear();
        }
        ASSERT_NE(LoadModule(), nullptr);
    }
    void TearDown() override {
        for (auto w : windows_) platform::DestroyWindow(w);
        if (functions_) functions_->Release();
    }

    std::string LogPath() const { return dir_ / "calls.jsonl"; }
    std::string ControlPath() const { return dir_ / "control.sock"; }

    // Writes the config (callLog and control added unless given) and binds the module to it.
    IPlayerFunctions* Start(Json::Value config = Json::Value(Json::objectValue)) {
        // A test can name its own log or socket path; otherwise both point into the test's
        // directory, where Log and Control look for them.
        if (!config.isMember("callLog")) config["callLog"] = LogPath();
        if (!config.isMember("control")) config["control"] = ControlPath();
        return StartWithText(Compact(config));
    }
    // Writes the text exactly as given, so that broken JSON reaches the module. No paths are added
    // here, and the log path is then offered only through the environment variable set in Bind.
    IPlayerFunctions* StartWithText(const std::string& configText) {
        EXPECT_TRUE(qntest::WriteFile(configPath_, configText));
        return Bind();
    }
    // Both variables are scoped to this function, so the module has to take the paths during the
    // binding call. functions_ is overwritten without a release: a test that binds again must
    // release the old interface first, as AnswersFollowTheConfig does.
    IPlayerFunctions* Bind() {
        ScopedEnv config("QN_DEVPLAYER_CONFIG", configPath_);
        ScopedEnv log("QN_DEVPLAYER_LOG", LogPath());
        IPlayerFunctions* f = nullptr;
        LoadModule()(PLAYER_INTERFACE_CODE, &f);
        EXPECT_NE(f, nullptr);
        functions_ = f;
        return f;
    }

    // Reads the whole log afresh on each call, in file order. A line that is not valid JSON
    // appears as a null value instead of being dropped.
    std::vector<Json::Value> Log() const {
        std::vector<Json::Value> out;
        for (const auto& line : qntest::ReadLines(LogPath())) out.push_back(Parse(line));
        return out;
    }
    // The object check comes first because looking up a key by name in a JSON array or string is
    // an error in JsonCpp.
    std::vector<Json::Value> Calls(const std::string& name) const {
        std::vector<Json::Value> out;
        for (const auto& v : Log())
            if (v.isObject() && v["call"].asString() == name) out.push_back(v);
        return out;
    }

    // The window is noted for TearDown, which destroys it even when the test stops at a failed
    // assertion.
    platform::HWND OwnWindow() {
        const platform::HWND w = platform::CreateWindowWithProc(&RecordingProc);
        EXPECT_NE(w, 0u);
        windows_.push_back(w);
        return w;
    }

    // Opens a new connection for each command. Tests that send a series of commands, or check that
    // a connection survives bad input, keep a ControlConnection of their own.
    Json::Value Control(const std::string& line) {
        ControlConnection c(ControlPath());
        EXPECT_TRUE(c.connected()) << ControlPath();
        return c.Command(line);
    }

    TempDir dir_;
    std::string configPath_ = dir_ / "player.json";
    IPlayerFunctions* functions_ = nullptr;
    std::vector<platform::HWND> windows_;
};

TEST_F(DevPlayer, OnlyTheAgreedInterfaceCodeBindsTheModule) {
    // The config is written by hand because Start would bind at once with the right code and
    // expect success.
    ASSERT_TRUE(qntest::WriteFile(configPath_, Compact([&] {
        Json::Value c;
        c["callLog"] = LogPath();
        c["control"] = ControlPath();
        return c;
    }())));
    // Only the config variable is set here, so the log entries checked below, those of the refused
    // calls included, depend on callLog in the config.
    ScopedEnv config("QN_DEVPLAYER_CONFIG", configPath_);
    // A recognisable non-null value that is not dereferenced. It shows that a refused call sets
    // the out pointer to null itself, which a pointer that was null from the start could not show.
    IPlayerFunctions* const sentinel = reinterpret_cast<IPlayerFunctions*>(std::uintptr_t{0x1234});
    // Near misses as well as extremes: zero, the lowest bit flipped, the second byte raised by
    // one, all bits set and the bytes in reverse order.
    const std::uint32_t wrong[] = {0u, PLAYER_INTERFACE_CODE ^ 1u, PLAYER_INTERFACE_CODE + 0x100u,
                                   0xFFFFFFFFu, 0x314C5051u /* byte-swapped */};
    for (const std::uint32_t code : wrong) {
        IPlayerFunctions* f = sentinel;
        LoadModule()(code, &f);
        EXPECT_EQ(f, nullptr) << std::hex << code;
        EXPECT_NE(access(ControlPath().c_str(), F_OK), 0) << "a refused binding must not open the control socket";
    }
    IPlayerFunctions* f = sentinel;
    LoadModule()(PLAYER_INTERFACE_CODE, &f);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f, sentinel);
    // Stored only now, once the pointer is known to be real, because TearDown calls Release on
    // whatever is here.
    functions_ = f;

    const auto calls = Calls("GetPlayerFunctions");
    // Refused calls are logged too: five wrong codes and one accepted call make six entries. The
    // call with a null out pointer comes after this reading of the log.
    ASSERT_EQ(calls.size(), std::size(wrong) + 1);
    for (std::size_t i = 0; i < std::size(wrong); ++i) {
        EXPECT_EQ(calls[i]["code"].asUInt(), wrong[i]);
        EXPECT_FALSE(calls[i]["accepted"].asBool());
    }
    EXPECT_TRUE(calls.back()["accepted"].asBool());
    // A null out pointer is refused without a crash.
    EXPECT_NE(LoadModule()(PLAYER_INTERFACE_CODE, nullptr), 0);
}

TEST_F(DevPlayer, GetTextAnswersEachKindFromTheConfig) {
    Json::Value config;
    config["userAgent"] = u8"QuorPlayer64/7.1 (테스트)";
    config["headers"] = "Authorization: Bearer tok-42\r\nX-Account: 7\r\n";
    config["deviceId10"] = "player-device";
    config["deviceId11"] = "player-device@windows";
    IPlayerFunctions* f = Start(config);
    ASSERT_NE(f, nullptr);

    const std::string json = "Content-Type: application/json\r\n";
    // Kind 1 is the configured header block followed by the extra text, and a null extra counts as
    // an empty one. For the other kinds in this table the answer is the configured text alone.
    struct Case {
        int kind;
        const char16_t* extra;
        std::string expected;
    } cases[] = {
        {0, u"", config["userAgent"].asString()},
        {1, u"Content-Type: application/json\r\n", config["headers"].asString() + json},
        {1, u"", config["headers"].asString()},
        {1, nullptr, config["headers"].asString()},
        {10, u"", config["deviceId10"].asString()},
        {11, u"", config["deviceId11"].asString()},
    };
    for (const auto& c : cases) {
        const char16_t* text = f->GetText(c.kind, c.extra);
        ASSERT_NE(text, nullptr) << "kind " << c.kind;
        EXPECT_EQ(Utf8(text), c.expected) << "kind " << c.kind;
    }
    EXPECT_EQ(f->GetText(2, u""), nullptr) << "kinds the player does not know have no text";

    const auto calls = Calls("GetText");
    // The additional entry is the call with kind 2, whose answer was null.
    ASSERT_EQ(calls.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(calls[i]["kind"].asInt(), cases[i].kind);
        // The log keeps null and empty apart: a null extra is recorded as JSON null, an empty one
        // as a string.
        if (cases[i].extra) EXPECT_EQ(calls[i]["extra"].asString(), Utf8(cases[i].extra));
        else EXPECT_TRUE(calls[i]["extra"].isNull());
        EXPECT_EQ(calls[i]["result"].asString(), cases[i].expected);
    }
}

TEST_F(DevPlayer, WithoutConfiguredTextsDeviceIdsAreEmptyAndTheHeaderBlockStillHoldsTheExtraText) {
    IPlayerFunctions* f = Start();
    ASSERT_NE(f, nullptr);
    // An id without a configured value is an empty string and not null. The null answer is a
    // separate case, asked for through nullKinds.
    for (int kind : {10, 11}) {
        const char16_t* id = f->GetText(kind, u"");
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(id[0], u'\0');
    }
    const char16_t* block = f->GetText(1, u"Content-Type: application/json\r\n");
    ASSERT_NE(block, nullptr);
    const std::string text = Utf8(block);
    const std::string extra = "Content-Type: application/json\r\n";
    // Checked before the substr below, whose start position would wrap round if the block were
    // shorter than the extra text.
    ASSERT_GE(text.size(), extra.size());
    EXPECT_EQ(text.substr(text.size() - extra.size()), extra);
    // Either the block is the extra text alone, or the two characters before it are CR LF.
    // Otherwise the last of the player's headers and the first extra one would run together into a
    // single line.
    EXPECT_TRUE(text.size() == extra.size() || text.substr(text.size() - extra.size() - 2, 2) == "\r\n")
        << "the player's own headers end with CR LF";
}

// GetText hands out pointers to text held by the player. The test checks that a pointer for one
// kind stays readable while another thread asks for another kind, which a single buffer shared by
// all kinds would break.
TEST_F(DevPlayer, EachKindKeepsItsTextWhileAnotherThreadAsksForKind11) {
    Json::Value config;
    config["userAgent"] = "agent-text";
    config["headers"] = "Authorization: Bearer t\r\n";
    config["deviceId11"] = "id-with-platform@windows";
    IPlayerFunctions* f = Start(config);
    ASSERT_NE(f, nullptr);

    std::atomic<bool> stop{false};
    // Atomic because the push thread writes it while the main thread runs. wrongOnMain is touched
    // by the main thread alone and can be a plain int.
    std::atomic<int> wrongOnPushThread{0};
    std::thread push([&] {
        // Ends after 3000 rounds or as soon as the main thread has finished its own, whichever
        // comes first.
        for (int i = 0; i < 3000 && !stop; ++i) {
            const char16_t* id = f->GetText(11, u"");
            if (!id || Utf8(id) != "id-with-platform@windows") ++wrongOnPushThread;
            int a = 0, b = 0, c = 0;
            f->GetVersion(&a, &b, &c);
        }
    });
    int wrongOnMain = 0;
    for (int i = 0; i < 1000; ++i) {
        const char16_t* agent = f->GetText(0, u"");
        const char16_t* block = f->GetText(1, u"Content-Type: application/json\r\n");
        // Both answers are read after both calls, as the notifier reads them before its request.
        if (!agent || Utf8(agent) != "agent-text") ++wrongOnMain;
        if (!block || Utf8(block) != "Authorization: Bearer t\r\nContent-Type: application/json\r\n") ++wrongOnMain;
    }
    stop = true;
    push.join();
    EXPECT_EQ(wrongOnMain, 0);
    EXPECT_EQ(wrongOnPushThread, 0);
}

TEST_F(DevPlayer, AnswersFollowTheConfig) {
    struct Case {
        // The second config names no version, so its 1, 0, 0 is not compared. Keys left out of a
        // config are expected to be false in the first and third case.
        const char* config;
        bool loggedIn, promptBlocked, loginPending;
        int major, minor, build;
    } cases[] = {
        {R"({"loggedIn": true, "version": [3, 14, 159]})", true, false, false, 3, 14, 159},
        {R"({"loggedIn": false, "promptBlocked": true})", false, true, false, 1, 0, 0},
        {R"({"loginPending": true, "version": [0, 0, 7]})", false, false, true, 0, 0, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // The previous case's interface goes before the next binding. Start would overwrite the
        // pointer, and the reference would be lost.
        if (functions_) functions_->Release();
        functions_ = nullptr;
        Json::Value config = Parse(c.config);
        IPlayerFunctions* f = Start(config);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->IsLoggedIn(), c.loggedIn);
        const platform::HWND owner = OwnWindow();
        const std::uintptr_t client = f->CreateClient(owner, 0, 5107, 0);
        IPlayerInstance* instance = f->GetInstance(client);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->IsPromptBlocked(), c.promptBlocked);
        EXPECT_EQ(instance->IsLoginPending(), c.loginPending);
        if (config.isMember("version")) {
            // Starts at -1, which no case expects, so an output that the call leaves untouched is
            // noticed.
            int major = -1, minor = -1, build = -1;
            f->GetVersion(&major, &minor, &build);
            EXPECT_EQ(major, c.major);
            EXPECT_EQ(minor, c.minor);
            EXPECT_EQ(build, c.build);
        }
        f->DestroyClient(client);
    }
}

TEST_F(DevPlayer, PlayerLinksAreThoseWithAConfiguredPrefix) {
    Json::Value config;
    config["playerLinkPrefixes"].append("live://");
    config["playerLinkPrefixes"].append("quorplayer:");
    IPlayerFunctions* f = Start(config);
    ASSERT_NE(f, nullptr);
    struct Case {
        const char16_t* link;
        bool player;
    } cases[] = {
        {u"live://127.0.0.1/channel/7", true},
        {u"quorplayer:open?id=3", true},
        {u"https://example.invalid/page", false},
        {u"LIVE://127.0.0.1/x", false},
        {u" live://leading-blank", false},
        {u"", false},
        {nullptr, false},
    };
    for (const auto& c : cases) EXPECT_EQ(f->IsPlayerLink(c.link), c.player) << Utf8(c.link);
    // This link has none of the configured prefixes. OpenLink still records it, with its Korean
    // characters intact.
    f->OpenLink(u"https://example.invalid/한글");
    const auto opened = Calls("OpenLink");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["link"].asString(), u8"https://example.invalid/한글");
}

// A broken config is no reason to fail: the module answers as it does without one.
TEST_F(DevPlayer, BrokenConfigFallsBackToTheDefaults) {
    // The reference values are taken from the module itself and not written down here, so the test
    // holds whatever the defaults are. It only requires that a broken config gives the same ones.
    IPlayerFunctions* reference = Bind(); // no config file at all
    ASSERT_NE(reference, nullptr);
    const std::string agent = Utf8(reference->GetText(0, u""));
    const std::string block = Utf8(reference->GetText(1, u"X: y\r\n"));
    const bool loggedIn = reference->IsLoggedIn();
    int refVersion[3] = {};
    reference->GetVersion(&refVersion[0], &refVersion[1], &refVersion[2]);

    // The first five are damaged as a whole: empty, not JSON, an array at the top, cut off, and
    // bytes that are not UTF-8. The last two parse well but hold values of the wrong type or, for
    // version, too few elements.
    const char* broken[] = {"", "not json at all", "[1, 2, 3]", "{\"loggedIn\": ", "\xff\xfe{}",
                            R"({"loggedIn": "yes", "userAgent": 5, "headers": [], "version": [1, 2]})",
                            R"({"version": ["a", "b", "c"], "playerLinkPrefixes": "live://", "nullKinds": 1})"};
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        functions_->Release();
        functions_ = nullptr;
        IPlayerFunctions* f = StartWithText(text);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Utf8(f->GetText(0, u"")), agent);
        EXPECT_EQ(Utf8(f->GetText(1, u"X: y\r\n")), block);
        EXPECT_EQ(f->IsLoggedIn(), loggedIn);
        int v[3] = {};
        f->GetVersion(&v[0], &v[1], &v[2]);
        EXPECT_EQ(std::vector<int>(v, v + 3), std::vector<int>(refVersion, refVersion + 3));
        EXPECT_TRUE(f->IsPlayerLink(u"live://x"));
    }
    // Keys of the right type still apply beside the broken ones.
    functions_->Release();
    functions_ = nullptr;
    // The fallback works key by key: the unusable loggedIn takes its default while userAgent from
    // the same file is used.
    IPlayerFunctions* f = StartWithText(R"({"loggedIn": "yes", "userAgent": "kept-agent"})");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Utf8(f->GetText(0, u"")), "kept-agent");
    EXPECT_EQ(f->IsLoggedIn(), loggedIn);
}

TEST_F(DevPlayer, CallLogRecordsShowNotificationWithEveryArgument) {
    IPlayerFunctions* f = Start();
    ASSERT_NE(f, nullptr);
    const platform::HWND owner = OwnWindow();
    IPlayerInstance* instance = f->GetInstance(f->CreateClient(owner, 0, 5107, 0));
    ASSERT_NE(instance, nullptr);

    // The first case has a line break, quotes and Korean text, which the log must escape so that
    // each call stays one line. The second has empty texts and the third null ones, since the log
    // has to tell the two apart.
    struct Case {
        bool live;
        const char16_t* title;
        const char16_t* text;
        const char16_t* callback;
        const char16_t* image;
        const char16_t* impression;
        const char16_t* hit;
        const char16_t* cancel;
        const char16_t* device;
        int showTimeMs;
    } cases[] = {
        {true, u"방송 시작", u"첫 줄\n둘째 줄 \"따옴표\"", u"hWnd 00000000000000AB:40f:0000000000000001:0000000000000001",
         u"https://img.invalid/a.png", u"https://t.invalid/imp", u"https://t.invalid/hit", u"https://t.invalid/cancel",
         u"v1_0123456789ABCDEF0123456789ABCDEF_x64@windows", 5000},
        {false, u"", u"", u"", u"", u"", u"", u"", u"", 30000},
        {false, u"t", nullptr, u"cb", nullptr, nullptr, nullptr, nullptr, nullptr, -1},
    };
    for (const auto& c : cases)
        instance->ShowNotification(c.live, c.title, c.text, c.callback, c.image, c.impression, c.hit, c.cancel,
                                   c.device, c.showTimeMs);

    const auto shown = Calls("ShowNotification");
    ASSERT_EQ(shown.size(), std::size(cases));
    // A null argument must be logged as JSON null, and an empty text as an empty string. Comparing
    // the converted text alone would treat both alike.
    auto same = [](const Json::Value& v, const char16_t* s) { return s ? v.isString() && v.asString() == Utf8(s) : v.isNull(); };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& v = shown[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(v["live"].asBool(), c.live);
        EXPECT_TRUE(same(v["title"], c.title)) << v["title"];
        EXPECT_TRUE(same(v["text"], c.text)) << v["text"];
        EXPECT_TRUE(same(v["callback"], c.callback));
        EXPECT_TRUE(same(v["imageUrl"], c.image));
        EXPECT_TRUE(same(v["impressionUrl"], c.impression));
        EXPECT_TRUE(same(v["hitUrl"], c.hit));
        EXPECT_TRUE(same(v["cancelUrl"], c.cancel));
        EXPECT_TRUE(same(v["deviceId"], c.device));
        EXPECT_EQ(v["showTimeMs"].asInt(), c.showTimeMs);
    }
    const Json::Value state = Control(R"({"cmd":"state"})");
    EXPECT_EQ(state["notificationsShown"].asUInt64(), std::size(cases));
    // The last notification is that of the third case, so the -1 has to pass through the log and
    // the state unchanged. The list below runs from the oldest to the newest.
    EXPECT_EQ(state["lastNotification"]["showTimeMs"].asInt(), cases[2].showTimeMs);
    const Json::Value listed = Control(R"({"cmd":"notifications"})");
    ASSERT_EQ(listed["notifications"].size(), std::size(cases));
    EXPECT_EQ(listed["notifications"][0]["title"].asString(), Utf8(cases[0].title));
}

TEST_F(DevPlayer, CallLogStaysOneWholeLinePerCallFromSeveralThreads) {
    IPlayerFunctions* f = Start();
    ASSERT_NE(f, nullptr);
    IPlayerInstance* instance = f->GetInstance(f->CreateClient(OwnWindow(), 0, 5107, 0));
    ASSERT_NE(instance, nullptr);
    // Each of the 3000 characters takes three bytes in UTF-8, so a title alone is 9000 bytes. Two
    // writers whose lines were written in pieces would very likely mix them.
    const std::u16string longText(3000, u'가'); // lines well beyond a pipe buffer's atomic size
    constexpr int kPerThread = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The loop counter is passed as showTimeMs, which gives each notification a number
                // that can be checked in the log.
                if (t == 0) instance->ShowNotification(false, longText.c_str(), u"x", u"", u"", u"", u"", u"", u"", i);
                else if (t == 1) f->GetText(11, u"");
                else f->GetVersion(nullptr, nullptr, nullptr);
            }
        });
    for (auto& t : threads) t.join();
    int show = 0, text = 0, version = 0;
    for (const auto& line : qntest::ReadLines(LogPath())) {
        const Json::Value v = Parse(line);
        // A line mixed from two calls would not parse, and Parse would return null here.
        ASSERT_TRUE(v.isObject()) << line.substr(0, 200);
        const std::string call = v["call"].asString();
        if (call == "ShowNotification") {
            EXPECT_EQ(v["title"].asString(), Utf8(longText.c_str()));
            // One thread makes all the ShowNotification calls, so their numbers must rise from 0
            // without a gap, whatever the other threads log between them.
            EXPECT_EQ(v["showTimeMs"].asInt(), show);
            ++show;
        }
        text += call == "GetText";
        version += call == "GetVersion";
    }
    EXPECT_EQ(show, kPerThread);
    EXPECT_EQ(text, kPerThread);
    EXPECT_EQ(version, kPerThread);
}

// The log stays open between calls; a log that is removed, replaced or truncated under the running player,
// or moved to another path, still gets every later call, in the file the path names at the time.
TEST_F(DevPlayer, CallLogFollowsItsPathWhenTheFileIsRemovedReplacedOrMoved) {
    IPlayerFunctions* f = Start();
    ASSERT_NE(f, nullptr);
    // Counts only the GetVersion calls, so entries for binding and control commands in the same
    // file do not matter.
    auto versions = [&](const std::string& path) {
        int n = 0;
        for (const auto& line : qntest::ReadLines(path)) n += Parse(line)["call"].asString() == "GetVersion";
        return n;
    };
    f->GetVersion(nullptr, nullptr, nullptr);
    ASSERT_EQ(versions(LogPath()), 1);

    // After this the descriptor the module holds open refers to a file without a name. Writing to
    // it would succeed and yet leave nothing at the path.
    ASSERT_EQ(::unlink(LogPath().c_str()), 0);
    f->GetVersion(nullptr, nullptr, nullptr);
    EXPECT_EQ(versions(LogPath()), 1) << "removed: created anew";

    // The rename puts a different file at the same path. The path exists the whole time, so
    // checking for its existence alone would not reveal the change. Both later calls must land in
    // the new file.
    const std::string aside = dir_ / "aside.jsonl";
    ASSERT_TRUE(qntest::WriteFile(aside, ""));
    ASSERT_EQ(::rename(aside.c_str(), LogPath().c_str()), 0);
    f->GetVersion(nullptr, nullptr, nullptr);
    f->GetVersion(nullptr, nullptr, nullptr);
    EXPECT_EQ(versions(LogPath()), 2) << "replaced by another file: written to that one";

    ASSERT_TRUE(qntest::WriteFile(LogPath(), ""));
    f->GetVersion(nullptr, nullptr, nullptr);
    // A write at the old position would leave zero bytes before the record, and the line would not
    // parse. One line that is an object shows that the module writes at the current end.
    const auto lines = qntest::ReadLines(LogPath());
    ASSERT_EQ(lines.size(), 1u) << "truncated: appended at the new end";
    EXPECT_TRUE(Parse(lines[0]).isObject()) << lines[0];

    // The path is changed while the module runs, through the control socket. The old file keeps
    // its single entry from the truncation step.
    const std::string moved = dir_ / "moved.jsonl";
    Json::Value set;
    set["cmd"] = "set";
    set["callLog"] = moved;
    ASSERT_TRUE(Control(Compact(set))["ok"].asBool());
    f->GetVersion(nullptr, nullptr, nullptr);
    EXPECT_EQ(versions(moved), 1);
    EXPECT_EQ(versions(LogPath()), 1) << "nothing more in the old path";
}

// Follows a client from creation to destruction and checks each step against the log. The messages
// are sent, not posted, so their effect can be read on the next line without pumping.
TEST_F(DevPlayer, ClientWindowTogglesTheLoginOnPlayerCmdLogin) {
    IPlayerFunctions* f = Start();
    ASSERT_NE(f, nullptr);
    const platform::HWND owner = OwnWindow();
    const std::uintptr_t client = f->CreateClient(owner, 0, 5107, 0);
    ASSERT_NE(client, 0u);
    EXPECT_NE(client, owner);
    EXPECT_TRUE(platform::IsWindow(client));
    EXPECT_NE(f->GetInstance(client), nullptr);
    // Zero and a window the player did not create both give null, so a caller has to check the
    // result of GetInstance.
    EXPECT_EQ(f->GetInstance(0), nullptr);
    EXPECT_EQ(f->GetInstance(owner), nullptr) << "only the player's own clients have an instance";

    const bool before = f->IsLoggedIn();
    // Other commands to the client window leave the login alone.
    platform::SendMessage(client, platform::WM_COMMAND, kPlayerCmdLogin + 1, 0);
    EXPECT_EQ(f->IsLoggedIn(), before);
    platform::SendMessage(client, platform::WM_COMMAND, kPlayerCmdLogin, 0);
    EXPECT_EQ(f->IsLoggedIn(), !before);
    platform::SendMessage(client, platform::WM_COMMAND, kPlayerCmdLogin, 0);
    EXPECT_EQ(f->IsLoggedIn(), before);

    const auto toggles = Calls("PLAYER_CMD_LOGIN");
    // Two entries for three messages: the neighbouring command is not recorded as a toggle. Each
    // entry holds the login state after the change.
    ASSERT_EQ(toggles.size(), 2u);
    EXPECT_EQ(toggles[0]["loggedIn"].asBool(), !before);
    EXPECT_EQ(toggles[1]["loggedIn"].asBool(), before);
    EXPECT_EQ(toggles[0]["window"].asUInt64(), client);

    const auto created = Calls("CreateClient");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["owner"].asUInt64(), owner);
    EXPECT_EQ(created[0]["kind"].asInt(), 5107);
    EXPECT_EQ(created[0]["result"].asUInt64(), client);

    f->DestroyClient(client);
    EXPECT_FALSE(platform::IsWindow(client));
    EXPECT_EQ(f->GetInstance(client), nullptr);
    // The call is logged with known set to false, which is why two DestroyClient entries are
    // expected although only one window went away.
    f->DestroyClient(owner); // not the player's: left alone
    EXPECT_TRUE(platform::IsWindow(owner));
    const auto destroyed = Calls("DestroyClient");
    ASSERT_EQ(destroyed.size(), 2u);
    EXPECT_TRUE(destroyed[0]["known"].asBool());
    EXPECT_FALSE(destroyed[1]["known"].asBool());
}

// Takes the text made by ClickCallbackText through ShowNotification and the click command, and
// compares the message that arrives with the values the text was made from.
TEST_F(DevPlayer, ClickPostsExactlyTheMessageOfTheClickText) {
    IPlayerFunctions* f = Start();
    ASSERT_NE(f, nullptr);
    const platform::HWND owner = OwnWindow();
    const platform::HWND other = OwnWindow();
    IPlayerInstance* instance = f->GetInstance(f->CreateClient(owner, 0, 5107, 0));
    ASSERT_NE(instance, nullptr);

    // The second case fills the upper half of both parameters: -16 as a 64-bit pattern is
    // FFFFFFFFFFFFFFF0. Cutting to 32 bits anywhere on the way would show. Two different windows
    // prove that the target comes from the text and not from the client's owner.
    struct Case {
        platform::HWND window;
        platform::UINT message;
        platform::WPARAM wParam;
        platform::LPARAM lParam;
    } cases[] = {
        {owner, kNotificationClick, 0x7F3A12C0, 0x7F3A12C0},
        {other, kNotificationClick, 0xFFFFFFFFFFFFFFF0ull, -16},
        {owner, 0xC123, 1, 2},
        {other, platform::WM_USER + 1, 0, 0},
    };
    for (const auto& c : cases) {
        const std::u16string text = ClickCallbackText(c.window, c.message, c.wParam, static_cast<std::uintptr_t>(c.lParam));
        instance->ShowNotification(false, u"t", u"x", text.c_str(), u"", u"", u"", u"", u"", 5000);
    }
    // The last one by default, then each by index, the second one twice.
    const std::vector<int> order = {-1, 0, 1, 2, 1};
    for (const int index : order) {
        const std::string cmd = index < 0 ? R"({"cmd":"click"})" : R"({"cmd":"click","index":)" + std::to_string(index) + "}";
        const Json::Value answer = Control(cmd);
        EXPECT_TRUE(answer["ok"].asBool()) << cmd << " -> " << Compact(answer);
    }
    ASSERT_TRUE(PumpUntilReceived(order.size()));
    // Pumps once more after the expected number has arrived, so that a surplus message is caught
    // by the exact size check.
    platform::PumpMessages();
    const auto got = ReceivedSoFar();
    ASSERT_EQ(got.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Translates -1 into the last case, here index 3, the one shown most recently.
        const auto& want = cases[order[i] < 0 ? std::size(cases) - 1 : static_cast<std::size_t>(order[i])];
        EXPECT_EQ(got[i].window, want.window) << i;
        EXPECT_EQ(got[i].message, want.message) << i;
        EXPECT_EQ(got[i].wParam, want.wParam) << i;
        EXPECT_EQ(got[i].lParam, want.lParam) << i;
    }
}

// The player keeps the last 1000 notifications shown and counts them all: a long run of pushes does not
// grow the notifier's process, and the indexes stay those of the whole run.
TEST_F(DevPlayer, ShownListKeepsTheLastThousandAndCountsEvery) {
    // With 1000 kept and 3 more shown, 1003 notifications get the indexes 0 to 1002. The first
    // three drop out, so the list starts at index 3.
    constexpr std::size_t kKept = 1000;
    constexpr std::size_t kMore = 3;
    IPlayerFunctions* f = Start();
    ASSERT_NE(f, nullptr);
    const platform::HWND owner = OwnWindow();
    IPlayerInstance* instance = f->GetInstance(f->CreateClient(owner, 0, 5107, 0));
    ASSERT_NE(instance, nullptr);
    for (std::size_t i = 0; i < kKept + kMore; ++i) {
        const std::string digits = std::to_string(i);
        const std::u16string title(digits.begin(), digits.end());
        // The running number is put into wParam, so the message itself tells which notification
        // was clicked.
        const std::u16string text = ClickCallbackText(owner, kNotificationClick, i, 0);
        instance->ShowNotification(false, title.c_str(), u"x", text.c_str(), u"", u"", u"", u"", u"", 0);
    }
    const Json::Value state = Control(R"({"cmd":"state"})");
    EXPECT_EQ(state["notificationsShown"].asUInt64(), kKept + kMore);
    EXPECT_EQ(state["lastNotification"]["title"].asString(), std::to_string(kKept + kMore - 1));
    const Json::Value listed = Control(R"({"cmd":"notifications"})");
    ASSERT_EQ(listed["notifications"].size(), kKept);
    EXPECT_EQ(listed["first"].asUInt64(), kMore);
    EXPECT_EQ(listed["notifications"][0]["title"].asString(), std::to_string(kMore));
    EXPECT_EQ(listed["notifications"][Json::ArrayIndex(kKept - 1)]["title"].asString(), std::to_string(kKept + kMore - 1));

    // Index 2 was shown but has dropped out, and the error says so. Index 1003 below was not
    // reached at all and is refused as well.
    const Json::Value gone = Control(R"({"cmd":"click","index":)" + std::to_string(kMore - 1) + "}");
    EXPECT_FALSE(gone["ok"].asBool()) << Compact(gone);
    EXPECT_NE(gone["error"].asString().find("no longer kept"), std::string::npos) << Compact(gone);
    EXPECT_FALSE(Control(R"({"cmd":"click","index":)" + std::to_string(kKept + kMore) + "}")["ok"].asBool());
    // The first one kept and the last, by their indexes in the whole run.
    for (const std::size_t index : {kMore, kKept + kMore - 1}) {
        const Json::Value answer = Control(R"({"cmd":"click","index":)" + std::to_string(index) + "}");
        EXPECT_TRUE(answer["ok"].asBool()) << index << ": " << Compact(answer);
        EXPECT_EQ(answer["index"].asUInt64(), index);
    }
    ASSERT_TRUE(PumpUntilReceived(2));
    platform::PumpMessages();
    const auto got = ReceivedSoFar();
    ASSERT_EQ(got.size(), 2u);
    // Had the index been taken as a position in the shortened list, clicking index 3 would have
    // delivered 6 here.
    EXPECT_EQ(got[0].wParam, kMore);
    EXPECT_EQ(got[1].wParam, kKept + kMore - 1);
}

TEST_F(DevPlayer, ClickOnTheLoginPromptLogsThePlayerIn) {
    IPlayerFunctions* f = Start();
    ASSERT_NE(f, nullptr);
    const std::uintptr_t client = f->CreateClient(OwnWindow(), 0, 5107, 0);
    IPlayerInstance* instance = f->GetInstance(client);
    ASSERT_NE(instance, nullptr);
    ASSERT_FALSE(f->IsLoggedIn());
    // The click text names the player's own client window, so the message does not reach
    // RecordingProc. Its effect is seen in IsLoggedIn.
    const std::u16string text = ClickCallbackText(client, platform::WM_COMMAND, kPlayerCmdLogin, 0);
    instance->ShowNotification(false, u"QuorNotify64", u"로그인", text.c_str(), u"", u"", u"", u"", u"", 30000);
    EXPECT_TRUE(Control(R"({"cmd":"click"})")["ok"].asBool());
    // The click only posts the message. The login changes once this thread pumps, so the condition
    // pumps before it looks.
    EXPECT_TRUE(qntest::WaitUntil([&] {
        platform::PumpMessages();
        return f->IsLoggedIn();
    }, 5s, 2ms));
    ASSERT_EQ(Calls("PLAYER_CMD_LOGIN").size(), 1u);
}

TEST_F(DevPlayer, LogoutRequestGoesToTheOwnerOfTheClient) {
    IPlayerFunctions* f = Start();
    ASSERT_NE(f, nullptr);
    // The command is refused while there is no client, because the target is the owner window
    // passed to CreateClient.
    EXPECT_FALSE(Control(R"({"cmd":"logout-request"})")["ok"].asBool()) << "no owner before CreateClient";
    const platform::HWND owner = OwnWindow();
    const std::uintptr_t client = f->CreateClient(owner, 0, 5107, 0);
    ASSERT_NE(client, 0u);
    const Json::Value answer = Control(R"({"cmd":"logout-request"})");
    EXPECT_TRUE(answer["ok"].asBool()) << Compact(answer);
    // The client is a window too, but RecordingProc belongs to the owner, so one received message
    // with the owner's handle shows where the request went.
    ASSERT_TRUE(PumpUntilReceived(1));
    platform::PumpMessages();
    const auto got = ReceivedSoFar();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].window, owner);
    EXPECT_EQ(got[0].message, kLogoutRequest);
    EXPECT_EQ(got[0].wParam, 154u);
    EXPECT_EQ(got[0].lParam, 154);
}

TEST_F(DevPlayer, BadCommandsAreRefusedAndChangeNothing) {
    IPlayerFunctions* f = Start();
    ASSERT_NE(f, nullptr);
    const platform::HWND owner = OwnWindow();
    IPlayerInstance* instance = f->GetInstance(f->CreateClient(owner, 0, 5107, 0));
    ASSERT_NE(instance, nullptr);
    const bool loggedIn = f->IsLoggedIn();
    const std::string agent = Utf8(f->GetText(0, u""));

    // All commands of this test go over one connection, so a server that closed it after a bad
    // line would fail on the next one.
    ControlConnection c(ControlPath());
    ASSERT_TRUE(c.connected());
    // Nothing shown yet: there is nothing to click.
    EXPECT_FALSE(c.Command(R"({"cmd":"click"})")["ok"].asBool());

    // One valid notification is shown first. Index 0 is therefore clickable, and the cases with 1,
    // -1 and the string "0" fail because of the index itself and not because the list is empty.
    const std::u16string good = ClickCallbackText(owner, kNotificationClick, 5, 5);
    instance->ShowNotification(false, u"t", u"x", good.c_str(), u"", u"", u"", u"", u"", 1);
    const char* bad[] = {
        "not json",
        "[]",
        "{}",
        R"({"cmd": 5})",
        R"({"cmd": "fly"})",
        R"({"cmd": "click", "index": 1})",
        R"({"cmd": "click", "index": -1})",
        R"({"cmd": "click", "index": "0"})",
        R"({"cmd": "set", "loggedIn": "yes"})",
        R"({"cmd": "set", "noSuchKey": 1})",
        R"({"cmd": "set", "control": "/tmp/elsewhere.sock"})",
        R"({"cmd": "set", "loggedIn": true, "userAgent": 7})", // all or nothing
        R"({"cmd": "set", "version": [1, 2]})",
    };
    for (const char* line : bad) {
        const Json::Value answer = c.Command(line);
        // Checked apart from ok, because a missing answer would read as false too and pass for a
        // refusal.
        ASSERT_TRUE(answer.isObject()) << line << ": every command gets an answer";
        EXPECT_FALSE(answer["ok"].asBool()) << line;
        EXPECT_TRUE(answer["error"].isString()) << line;
    }
    // One bad command pairs loggedIn true with an unusable userAgent. If the keys were applied one
    // at a time, the login would have changed here.
    EXPECT_EQ(f->IsLoggedIn(), loggedIn);
    EXPECT_EQ(Utf8(f->GetText(0, u"")), agent);
    // The connection still works after all that, and nothing was posted.
    EXPECT_TRUE(c.Command(R"({"cmd":"click"})")["ok"].asBool());
    // A single message, that of the good click, also shows that no refused click posted anything
    // earlier.
    ASSERT_TRUE(PumpUntilReceived(1));
    platform::PumpMessages();
    EXPECT_EQ(ReceivedSoFar().size(), 1u);
}

// A click text must match the exact form: "hWnd ", 16 upper-case digits, the message in lower-case
// hexadecimal, and two fields of 16 digits, joined by colons. Each entry departs from it in one
// place.
TEST_F(DevPlayer, MalformedClickTextsPostNothing) {
    IPlayerFunctions* f = Start();
    ASSERT_NE(f, nullptr);
    const platform::HWND owner = OwnWindow();
    IPlayerInstance* instance = f->GetInstance(f->CreateClient(owner, 0, 5107, 0));
    ASSERT_NE(instance, nullptr);
    const std::string good = Utf8(ClickCallbackText(owner, kNotificationClick, 9, 9).c_str());
    // Skips the five characters of "hWnd " and takes the 16 digits of the window, so the malformed
    // texts name a real window and fail only for their form.
    const std::string w = good.substr(5, 16); // the window as the notifier renders it
    std::string lowerWindow = w;
    for (auto& ch : lowerWindow) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::vector<std::string> malformed = {
        "",
        "hWnd",
        "hwnd " + w + ":40f:0000000000000009:0000000000000009",
        "hWnd " + w.substr(1) + ":40f:0000000000000009:0000000000000009",  // 15 digits
        "hWnd " + w + ":40F:0000000000000009:0000000000000009",            // %x is lower case
        "hWnd " + w + ":40f:0000000000000009",                             // lParam missing
        "hWnd " + w + ":40f:0000000000000009:0000000000000009 ",           // trailing blank
        "hWnd " + w + ":40f:000000000000000g:0000000000000009",
        "hWnd 0x" + w.substr(2) + ":40f:0000000000000009:0000000000000009",
    };
    // A handle made of decimal digits alone is the same in both cases. The text would then be well
    // formed, and its click would succeed.
    if (lowerWindow != w) // only when the handle has letters in it
        malformed.push_back("hWnd " + lowerWindow + ":40f:0000000000000009:0000000000000009");
    std::vector<std::u16string> texts;
    for (const auto& m : malformed) {
        std::u16string t(m.begin(), m.end());
        texts.push_back(t);
    }
    for (const auto& t : texts) instance->ShowNotification(false, u"t", u"x", t.c_str(), u"", u"", u"", u"", u"", 0);
    instance->ShowNotification(false, u"t", u"x", nullptr, u"", u"", u"", u"", u"", 0);
    const Json::Value state = Control(R"({"cmd":"state"})");
    // The number is asked of the player because it varies: nine fixed texts, one more when the
    // handle has letters, and the null callback give 10 or 11.
    const std::size_t count = state["notificationsShown"].asUInt64();
    ControlConnection c(ControlPath());
    for (std::size_t i = 0; i < count; ++i) {
        const Json::Value answer = c.Command(R"({"cmd":"click","index":)" + std::to_string(i) + "}");
        EXPECT_FALSE(answer["ok"].asBool()) << i << ": " << Compact(answer);
    }
    // A good click after them arrives first: none of the malformed ones posted anything.
    const std::u16string goodText(good.begin(), good.end());
    // Its parameters are 9 as in the malformed texts, so the proof lies in the count: exactly one
    // message arrives for all the clicks together.
    instance->ShowNotification(false, u"t", u"x", goodText.c_str(), u"", u"", u"", u"", u"", 0);
    EXPECT_TRUE(c.Command(R"({"cmd":"click"})")["ok"].asBool());
    ASSERT_TRUE(PumpUntilReceived(1));
    platform::PumpMessages();
    const auto got = ReceivedSoFar();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wParam, 9u);
}

TEST_F(DevPlayer, SetChangesTheStateAtRunTime) {
    IPlayerFunctions* f = Start();
    ASSERT_NE(f, nullptr);
    const platform::HWND owner = OwnWindow();
    const std::uintptr_t client = f->CreateClient(owner, 0, 5107, 0);
    ASSERT_NE(f->GetInstance(client), nullptr);
    const bool before = f->IsLoggedIn();

    // Changes several keys in one command, so that each effect below comes from the same request.
    // The login is set to the opposite of its present value to make the change visible.
    Json::Value set;
    set["cmd"] = "set";
    set["loggedIn"] = !before;
    set["deviceId11"] = "changed@windows";
    set["instance"] = false;
    set["nullKinds"].append(1);
    set["version"].append(9);
    set["version"].append(8);
    set["version"].append(7);
    ASSERT_TRUE(Control(Compact(set))["ok"].asBool());
    EXPECT_EQ(f->IsLoggedIn(), !before);
    EXPECT_EQ(Utf8(f->GetText(11, u"")), "changed@windows");
    EXPECT_EQ(f->GetText(1, u""), nullptr) << "nullKinds makes a kind answer null";
    EXPECT_EQ(f->GetInstance(client), nullptr) << "instance false: the player offers no instance";
    int v[3] = {};
    f->GetVersion(&v[0], &v[1], &v[2]);
    EXPECT_EQ(std::vector<int>(v, v + 3), (std::vector<int>{9, 8, 7}));

    const Json::Value state = Control(R"({"cmd":"state"})");
    ASSERT_TRUE(state["ok"].asBool());
    EXPECT_EQ(state["loggedIn"].asBool(), !before);
    // Owner and clients are not affected by the command: the client is still listed although
    // GetInstance now answers null for it.
    EXPECT_EQ(state["owner"].asUInt64(), owner);
    ASSERT_EQ(state["clients"].size(), 1u);
    EXPECT_EQ(state["clients"][0].asUInt64(), client);
}

TEST_F(DevPlayer, ControlSocketReplacesAStaleOneAndLeavesWithTheModule) {
    // A socket file left by a run that ended.
    {
        // Closing a bound socket does not remove its file. Nobody listens behind it, and a plain
        // bind to the same path would fail with "address in use".
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, ControlPath().c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    IPlayerFunctions* f = Start();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(Control(R"({"cmd":"state"})")["ok"].asBool());
    f->Release();
    functions_ = nullptr;
    // The socket file has to be gone after the last release, so that a following run finds the
    // path free.
    EXPECT_TRUE(qntest::WaitUntil([&] { return access(ControlPath().c_str(), F_OK) != 0; }, 5s));
}

// The host may end its process as soon as the last Release returns: by then the serving thread has ended
// (a thread cut off while it ends can leave a process unable to end) and the socket is gone.
TEST_F(DevPlayer, ControlThreadHasEndedWhenTheLastReleaseReturns) {
    // The module's control threads among this process's threads (a sanitizer's runtime has its own).
    const auto threads = [] {
        // Each thread of the process has a directory here, and its comm file holds the thread's
        // name. A thread that ends while the list is read leaves nothing to open and is not
        // counted.
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == devplayer::kControlThreadName) ++n;
        }
        return n;
    };
    const std::size_t before = threads();
    ASSERT_EQ(before, 0u);
    IPlayerFunctions* f = Start();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(Control(R"({"cmd":"state"})")["ok"].asBool());
    EXPECT_EQ(threads(), 1u) << "the control socket is served by a thread of its own";
    // The count goes from one reference to two and back to one, so this Release is not the last
    // and the socket must go on answering.
    f->AddRef();
    f->Release();
    EXPECT_TRUE(Control(R"({"cmd":"state"})")["ok"].asBool()) << "served until the last reference goes";
    f->Release();
    functions_ = nullptr;
    // Compared at once and without WaitUntil, because waiting would hide a thread that ends only
    // some time after Release has returned.
    EXPECT_EQ(threads(), before);
    EXPECT_NE(access(ControlPath().c_str(), F_OK), 0);
}

TEST_F(DevPlayer, ControlSocketOfAnotherListenerIsNotTaken) {
    // Unlike the stale file in ControlSocketReplacesAStaleOneAndLeavesWithTheModule, this socket
    // is listening, so the path is in use and has to stay with its holder.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, ControlPath().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    IPlayerFunctions* f = Start();
    ASSERT_NE(f, nullptr);
    ControlConnection c(ControlPath());
    // Connecting succeeds without an accept, because the kernel queues the connection in the
    // listener's backlog.
    ASSERT_TRUE(c.connected());
    pollfd p{fd, POLLIN, 0};
    // A listening socket becomes readable when a connection waits. That tells this listener apart
    // from one the module might have put in its place.
    EXPECT_EQ(poll(&p, 1, 2000), 1) << "the connection reached the first listener";
    bool reported = false;
    // The module still binds without its control socket; the failure is visible only in the log,
    // as a control event whose ok is false.
    for (const auto& v : Log()) reported |= v["event"].asString() == "control" && !v["ok"].asBool();
    EXPECT_TRUE(reported);
    close(fd);
}

TEST_F(DevPlayer, ControlToolPrintsTheAnswer) {
    IPlayerFunctions* f = Start();
    ASSERT_NE(f, nullptr);
    const std::string tool = qntest::DevPlayerDir() + "/devplayer-ctl";
    const bool before = f->IsLoggedIn();
    // The exit code follows the ok field of the answer: 0 when it is true and 1 when the player
    // refuses. The click is refused because nothing has been shown yet.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {{"state"}, 0},
        {{"click"}, 1},
        {{"set", std::string("loggedIn=") + (before ? "false" : "true")}, 0},
        {{"raw", R"({"cmd":"fly"})"}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"python3", tool, "--socket", ControlPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto child = qntest::ChildProcess::Start(argv);
        ASSERT_TRUE(child);
        const auto line = child->ReadLine(10s);
        ASSERT_TRUE(line) << c.args[0];
        const Json::Value answer = Parse(*line);
        EXPECT_EQ(answer["ok"].asBool(), c.exitCode == 0) << *line;
        EXPECT_EQ(child->Wait(10s), c.exitCode) << c.args[0];
    }
    // The exit code alone does not prove that the command took effect, so the login is read from
    // the player itself.
    EXPECT_EQ(f->IsLoggedIn(), !before);
    auto missing = qntest::ChildProcess::Start({"python3", tool, "--socket", dir_ / "nobody.sock", "state"},
                                               {}, dir_ / "ctl.err");
    ASSERT_TRUE(missing);
    // Nothing listens at this path. The tool reports that with 2, apart from the 1 of a refused
    // command.
    EXPECT_EQ(missing->Wait(10s), 2);
}

TEST(StandInPlayer, RecordsItsArgumentsAndEnds) {
    TempDir dir;
    const std::string log = dir / "standin.jsonl";
    const std::string exe = qntest::DevPlayerDir() + "/QuorPlayer64.exe";
    // No argument at all, one with quotes, blanks and an ampersand, and several with Korean and an
    // empty last one. They must arrive unchanged, which splitting by a shell would prevent.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"live://127.0.0.1/channel/7?a=1&b=\"2\" c"},
        {u8"한글 링크", "--second", ""},
    };
    std::vector<int> pids;
    for (const auto& args : cases) {
        std::vector<std::string> argv = {exe};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = qntest::ChildProcess::Start(argv, {{"QN_STANDIN_LOG", log}});
        ASSERT_TRUE(child);
        // Each process has ended before the next one starts, so the lines of the shared log are in
        // the order of the cases.
        EXPECT_EQ(child->Wait(10s), 0);
        pids.push_back(child->pid());
    }
    const auto lines = qntest::ReadLines(log);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Json::Value v = Parse(lines[i]);
        ASSERT_TRUE(v["argv"].isArray()) << lines[i];
        // One more than the arguments passed, because argv[0] is the path of the program and is
        // recorded as well.
        ASSERT_EQ(v["argv"].size(), cases[i].size() + 1);
        EXPECT_EQ(v["argv"][0].asString(), exe);
        for (std::size_t k = 0; k < cases[i].size(); ++k) EXPECT_EQ(v["argv"][static_cast<Json::ArrayIndex>(k + 1)].asString(), cases[i][k]);
        // Ties each line to the process that was started for its case, so a line from another
        // process would be noticed.
        EXPECT_EQ(v["pid"].asInt(), pids[i]);
    }
}

} // namespace
