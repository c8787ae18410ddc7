// The main window's life as the program runs it: the program's own window class, window and start-up
// steps, then its timers, commands and private messages on the virtual clock, against the real broker,
// the real push service and the development player module. Everything is read back from the peers: the
// broker's CONNECTs, the service's request log, the player's call log, the shell's tray and menu, the
// stand-in player program's log and recording sound players and openers on PATH.
#include <gtest/gtest.h>

#include <MQTTClient.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app_state.h"
#include "app/startup.h"
#include "app/window_proc.h"
#include "device/device_id.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "platform/window_system.h"
#include "pushchannel/push_channel.h"
#include "support/app_session.h"
#include "support/peers.h"
#include "support/test_support.h"

namespace {

using namespace platform;
using namespace qntest;

// The tooltip tells the connection state in three forms: the bare title means connected without a
// known account name, kNotConnected means no connection, and kNamed means connected and named. The
// tooltip is rewritten at certain steps rather than read live, so after a loss it keeps its old
// form until the reset.
const std::string kTitle = u8"오르빅TV va vir-64비트";
const std::string kNotConnected = kTitle + u8"(연결 안 됨)";
// SetUp hands this name to the push service as its account name. A tooltip equal to kNamed
// therefore shows that the name came back through the GET of NameGet.
const std::string kAccount = u8"시청자";
const std::string kNamed = kTitle + "(" + kAccount + ")";
const std::string kPromptText = u8"로그인이 필요 합니다.\n로그인 하실려면 클릭 하세요.";

std::string Utf8(const std::u16string& text) { return Utf16ToUtf8(text); }

// Sixteen upper-case digits, zero-padded and without 0x, which is how %p prints on 64-bit Windows:
// 0x111 becomes 0000000000000111. The buffer holds the sixteen digits and the terminator with room
// to spare.
std::string Hex16(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(v));
    return buf;
}

// The click text a player parses: "hWnd %p:%x:%p:%p" as the 64-bit build prints it.
std::string ClickText(std::uint64_t window, unsigned message, std::uint64_t wParam, std::uint64_t lParam) {
    // The message number is the one part in lower case and without padding. For message 0x111 with
    // wParam 10187 and lParam 0, the text after the window is
    // ":111:00000000000027CB:0000000000000000".
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", message);
    return "hWnd " + Hex16(window) + ":" + hex + ":" + Hex16(wParam) + ":" + Hex16(lParam);
}

// The wParam named by a click text.
std::uint64_t ClickWParam(const std::string& text) {
    // The first colon ends the window and the second ends the message, so the sixteen digits after
    // the second one are the wParam, read as hexadecimal. A text with fewer than two colons gives
    // 0, which the caller rejects as a token.
    const std::size_t second = text.find(':', text.find(':') + 1);
    return second == std::string::npos ? 0 : std::stoull(text.substr(second + 1, 16), nullptr, 16);
}

// An empty list still gives a JSON object, not null. Config({}) therefore means a player module
// with its default behaviour, while std::nullopt passed to Start means no module. If a key is
// repeated, the last value stays.
Json::Value Config(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value v(Json::objectValue);
    for (const auto& [k, value] : members) v[k] = value;
    return v;
}

// The shell as a desktop would present it: the tray record, the menus shown (with the user's choice) and
// every program or link started.
class ShellRecorder : public ShellObserver {
public:
    // Installing an observer returns the one before it, and the destructor puts that one back.
    // Nested recorders must therefore end in the reverse order of their creation, or a dead one
    // would be installed again.
    ShellRecorder() : previous_(SetShellObserver(this)) {}
    ~ShellRecorder() override { SetShellObserver(previous_); }

    // Adding or removing the icon is not counted, so tipWrites tells how often an existing icon
    // was changed. Tests compare it with its value right after the start.
    void OnNotifyIcon(UINT message, const NOTIFYICONDATA&, bool) override {
        if (message == NIM_MODIFY) ++tipWrites;
    }
    std::optional<UINT> OnTrackPopupMenu(const MenuSnapshot& menu) override {
        // The choice serves one menu: it is taken and cleared here, so a second menu opened by
        // mistake gets no pick. An empty result stands for a user who closes the menu without
        // choosing.
        menus.push_back(menu);
        std::optional<UINT> c = choice;
        choice.reset();
        return c;
    }
    void OnShellExecute(HWND owner, const std::u16string&, const std::u16string& file,
                        const std::u16string& parameters, bool started) override {
        // Failed starts are recorded too, with started false, so a test that expects one start has
        // to look at the flag as well as at the count. The texts are kept as UTF-8 to compare
        // directly with the links the tests send.
        executed.push_back({owner, Utf8(file), Utf8(parameters), started});
    }

    struct Started {
        HWND owner;
        std::string file, parameters;
        bool started;
    };
    int tipWrites = 0;
    std::vector<MenuSnapshot> menus;
    std::optional<UINT> choice;
    std::vector<Started> executed;

private:
    ShellObserver* previous_;
};

// The result points into the menu passed in, so the snapshot must outlive it; callers keep it in a
// local variable. Separators are skipped before their id is compared, and null means that the menu
// has no such item.
const MenuItemSnapshot* FindItem(const MenuSnapshot& menu, UINT id) {
    for (const auto& item : menu.items)
        if (!item.separator() && item.id == id) return &item;
    return nullptr;
}

// A window of the test's own whose private message ends the message loop with code 99, posted from
// another thread when the program's loop has not ended within the time limit.
class LoopWatchdog {
public:
    // Create it on the thread that will run the message loop. The window belongs to that thread,
    // and PostQuitMessage ends the loop of the thread that calls it, so the timer thread has to
    // post a message to the window instead of quitting the loop itself.
    explicit LoopWatchdog(std::chrono::milliseconds limit) {
        window_ = CreateWindowWithProc(&Proc);
        thread_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(m_);
            // The wait returns false only when the limit has passed and done_ is still false.
            // Testing done_ also covers spurious wake-ups and a destructor that ran before the
            // wait began. The limit is real time, so it works while the virtual clock stands
            // still.
            if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                fired_ = true;
                PostMessage(window_, kStop, 0, 0);
            }
        });
    }
    // The order matters: done_ is set under the mutex so that the waiting thread cannot miss it,
    // and the thread is joined before the window goes, so it cannot post to a destroyed window or
    // touch members that are gone. The lock is released before the join, since the thread needs it
    // to leave its wait.
    ~LoopWatchdog() {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        DestroyWindow(window_);
    }
    bool fired() {
        std::lock_guard<std::mutex> lock(m_);
        return fired_;
    }

private:
    static constexpr UINT kStop = WM_USER + 901;
    static LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        // Code 99 differs from the 0 that the tests expect of a normal end, so a loop ended by the
        // watchdog fails on the exit code as well as on fired().
        if (message == kStop) PostQuitMessage(99);
        return DefWindowProc(hwnd, message, wParam, lParam);
    }
    HWND window_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool fired_ = false;
};

// Whether a client exists and whether it is connected are separate facts. Unconnected is the state
// after a failed connect or a loss, and it lasts until the reset or an event's check discards the
// client.
enum class Client { None, Unconnected, Connected };

const char* Describe(Client c) {
    switch (c) {
    case Client::None: return "no client";
    case Client::Unconnected: return "client without connection";
    case Client::Connected: return "connected";
    }
    return "?";
}

// The existence of the channel is asked first, so None and Unconnected stay apart although neither
// is connected. The tests that follow a loss depend on that difference during the 500 ms before
// the reset.
Client CurrentClient() {
    if (!HasPushChannel()) return Client::None;
    return IsPushChannelConnected() ? Client::Connected : Client::Unconnected;
}

// A run goes through Start, AdvanceTo or PumpUntil, and Finish, with NewHome before Start when a
// case needs its own user. The broker, the push service and the logs in dir_ live for the whole
// test, so tests with several cases take a count first and compare against it, while the player
// and its call log are new for each run.
class MainWindow : public ::testing::Test {
protected:
    // The virtual clock comes first, so that the window's timers are set on it. A fatal failure in
    // here skips the test body, but TearDown still runs; running_ is then false and Finish does
    // nothing.
    void SetUp() override {
        InstallVirtualClock();
        ASSERT_EQ(mkdir((dir_ / "bin").c_str(), 0755), 0);
        // Recording stand-ins first on PATH: the sound player the program would use, and the link opener,
        // which must never be needed while the player module is present.
        WriteRecordingProgram(dir_ / "bin/paplay", dir_ / "paplay.log");
        WriteRecordingProgram(dir_ / "bin/xdg-open", dir_ / "xdg-open.log");
        path_.emplace("PATH", PathWith(dir_ / "bin"));
        standinLog_.emplace("QN_STANDIN_LOG", dir_ / "standin.jsonl");
        ASSERT_TRUE(WriteFile(dir_ / "Alarm.wav", "RIFF....WAVE"));
        std::string error;
        broker_ = TestBroker::Start(&error);
        ASSERT_TRUE(broker_) << error;
        // The port is kept apart from the broker so that a test can put a closed port here before
        // Start while the broker goes on running, and later point the session's settings back to
        // it.
        brokerPort_ = broker_->port();
        PushServicePeer::Options options;
        options.extraArgs = {"--account-name", kAccount};
        service_ = PushServicePeer::Start(options);
        ASSERT_TRUE(service_) << "the push service did not start";
        home_.emplace();
    }

    // This also runs after a failed assertion, when a window may still be alive. Finish ends such
    // a run before the session is ended, and does nothing when the test has already finished it.
    void TearDown() override {
        Finish();
        session_.End();
    }

    // A new user account for the next run: its own settings and shared tables, hence its own device id.
    void NewHome() { home_.emplace(); }

    // Call it after NewHome and before Start: the value goes into the registry of the current
    // home, and the program is expected to begin its run with it. A failed ASSERT leaves just this
    // helper, and the calling test goes on.
    void StoreSound(std::int32_t value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyEx(u"Software\\HANVEL", &key), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueEx(key, u"NotifySound", REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    std::optional<std::int32_t> StoredSound() {
        HKEY key = nullptr;
        // Opening creates the key when it is missing, but not the value, so a setting that was
        // never saved still gives nullopt. That keeps "not saved" apart from a saved 0, which the
        // sound test relies on.
        if (RegCreateKeyEx(u"Software\\HANVEL", &key) != ERROR_SUCCESS) return std::nullopt;
        std::int32_t value = 0;
        std::uint32_t size = sizeof value;
        const long r = RegQueryValueEx(key, u"NotifySound", nullptr, &value, &size);
        RegCloseKey(key);
        if (r != ERROR_SUCCESS) return std::nullopt;
        return value;
    }

    // The program's start-up from the player module on: the module (without its signature check, which
    // has tests of its own), the window class and window, then the steps up to the message loop.
    // `player` null: no player module.
    void Start(const std::optional<Json::Value>& player) {
        // Two runs must not overlap, because the session, the window and the player are shared. As
        // in any void helper, a failed ASSERT returns from Start alone, so the test body continues
        // after it.
        ASSERT_FALSE(running_);
        PrepareMainWindowRun(brokerPort_, service_->host());
        // The certificate file and the sound path have to be in place before OpenMainWindow, whose
        // start-up steps and timers work with these settings. The certificate lets the program
        // accept the local push service.
        session_.Settings().httpsCaFile = service_->caFile();
        session_.SetSoundPath(dir_ / "Alarm.wav");
        // A new directory and a new player for each run, so the player's call log starts empty.
        // This is why tests can expect exactly one ShowNotification in every case without taking a
        // count beforehand.
        lifeDir_.emplace();
        player_.reset();
        if (player) {
            std::string error;
            player_ = HandOverDevPlayer(*lifeDir_, *player, &error);
            ASSERT_TRUE(player_) << error;
        }
        ASSERT_TRUE(OpenMainWindow());
        // Set only once the window is open, so that Finish does not end a run that never began.
        running_ = true;
        // The virtual clock stands still while the window opens, so timers set during start-up are
        // due at exactly their interval from here: a three-second timer fires when Now() is 3000,
        // and not yet at 2999.
        start_ = GetTickCount64();
    }

    // Ends the run as the program does once its loop has ended; destroys the window first when it is alive.
    void Finish() {
        // Makes a second call harmless. Tests with several cases finish each run themselves, and
        // TearDown calls this again at the end.
        if (!running_) return;
        EndMainWindowRun();
        running_ = false;
    }

    // Virtual milliseconds since the window was created.
    std::uint64_t Now() const { return GetTickCount64() - start_; }
    // Moves the virtual clock to `ms` after the window was created, dispatching every message and tick on
    // the way; false once WM_QUIT was seen.
    bool AdvanceTo(std::uint64_t ms) {
        // A time in the past is a mistake in the test and is reported, but the clock then moves by
        // 0 instead of wrapping around in the unsigned subtraction. With Now() at 3000,
        // AdvanceTo(4999) moves it by 1999.
        EXPECT_LE(Now(), ms);
        return AdvanceVirtualClock(ms > Now() ? ms - Now() : 0);
    }

    // Dispatches what other threads post while the virtual clock stands still, until `done` holds.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        return WaitUntil(
            [&] {
                // At most 100 messages are handled per poll, so a steady stream of messages cannot
                // keep `done` from being asked. WM_QUIT is noted but not dispatched, as it belongs
                // to no window. Only messages taken here enter dispatched_; those handled by
                // AdvanceVirtualClock do not. The timeout is real time, because the awaited posts
                // come from other threads.
                MSG msg;
                for (int i = 0; i < 100 && PeekMessage(msg); ++i) {
                    dispatched_.push_back(msg.message);
                    if (msg.message != WM_QUIT) DispatchMessage(msg);
                }
                return done();
            },
            timeout, 2ms);
    }
    // The count covers the whole test, since neither Start nor Finish resets it. A test with
    // several runs must compare with an earlier count or clear dispatched_, or it will take a
    // message of the run before for its own.
    std::size_t Dispatched(UINT message) const {
        return static_cast<std::size_t>(std::count(dispatched_.begin(), dispatched_.end(), message));
    }

    // The user opens the tray menu (right button) and picks `command`, or nothing.
    MenuSnapshot UseMenu(std::optional<UINT> command) {
        const std::size_t before = shell_.menus.size();
        // The choice must be set before the message is handled, because the recorder is asked for
        // it while the menu is being shown.
        shell_.choice = command;
        PostMessage(session_.Window(), WM_TRAY_NOTIFY, 0, 0x0205);
        AdvanceVirtualClock(0);
        // When no menu came up, the unused choice would otherwise be picked in the next menu. The
        // empty snapshot returned in that case makes FindItem give null, so the caller's ASSERT
        // stops the test instead of reading a missing item.
        shell_.choice.reset();
        EXPECT_EQ(shell_.menus.size(), before + 1) << "no menu was shown";
        return shell_.menus.size() > before ? shell_.menus.back() : MenuSnapshot{};
    }
    // Posts the command without opening a menu, so a test can also send ids that the menu does not
    // offer, such as 20011 with eleven recent entries.
    void Command(int id) {
        PostMessage(session_.Window(), WM_COMMAND, static_cast<WPARAM>(id), 0);
        AdvanceVirtualClock(0);
    }

    // A missing icon gives a text of its own, so that it cannot be mistaken for an icon with an
    // empty tooltip.
    std::string Tooltip() const {
        const auto icon = GetNotifyIcon(session_.Window(), 0);
        return icon ? Utf8(NotifyIconTip(*icon)) : "<no icon>";
    }

    // The id belongs to the current home and changes with NewHome. The broker keeps the CONNECTs
    // of earlier runs, but the two functions below filter by this id, so each case with a new home
    // counts from zero again.
    std::string ClientId() const { return Utf8(session_.DeviceId()); }
    std::size_t BrokerConnects() {
        std::size_t n = 0;
        for (const auto& c : broker_->Connects())
            if (c["id"].asString() == ClientId()) ++n;
        return n;
    }
    // Asks for the clients the broker has now, whereas BrokerConnects counts the history. Tests
    // wrap it in WaitUntil, since the broker is another process and notices a disconnect in its
    // own time.
    bool BrokerHasClient() {
        for (const auto& c : broker_->Clients())
            if (c["id"].asString() == ClientId()) return true;
        return false;
    }

    // The service's requests from `from` on, as "METHOD target"; the release at exit is marked.
    std::vector<std::string> Exchanges(std::size_t from = 0) const {
        std::vector<std::string> out;
        const auto requests = service_->Requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            // The release uses the same method and target as an update, so just the body tells
            // them apart. The search is for exact text, including the space after the colon: if
            // the program wrote its JSON with other spacing, the mark would be missing and
            // comparisons with Release() would fail.
            const bool release = requests[i].body.find("\"canTakeEventPush\": false") != std::string::npos;
            out.push_back(requests[i].method + " " + requests[i].target + (release ? " (release)" : ""));
        }
        return out;
    }
    std::size_t RequestCount() const { return service_->Requests().size(); }

    // These helpers build the lines that Exchanges produces, and must keep its format exactly:
    // method, one space, target. Those with a client id use the current one, so they have to be
    // called in the run they describe.
    std::string NameGet() const { return "GET /api/v1/app/my?fields=-*,name"; }
    std::string Update() const { return "PUT /api/v1/app/pushclients/" + ClientId() + "@windows"; }
    std::string Register() const { return "POST /api/v1/app/pushclients"; }
    std::string Logout() const { return "POST /api/v1/app/pushclients/" + ClientId() + "@windows/logout"; }
    std::string Release() const { return Update() + " (release)"; }
    // A first registration: the service does not know the record, so PUT, POST, PUT.
    std::vector<std::string> FirstRegistration() const { return {NameGet(), Update(), Register(), Update()}; }

    std::vector<std::string> Sounds() const {
        std::vector<std::string> out;
        // Element 1 of a recorded run is the first argument, here the path of the sound file. A
        // run without arguments still counts as a sound, as an empty string.
        for (const auto& run : RecordedRuns(dir_ / "paplay.log")) out.push_back(run.size() > 1 ? run[1] : "");
        return out;
    }
    // Links of every start of the stand-in player program (argv[1], "" without one).
    std::vector<std::string> PlayerProgramStarts() const {
        std::vector<std::string> out;
        for (const auto& line : ReadLines(dir_ / "standin.jsonl")) {
            const Json::Value v = JsonParse(line);
            out.push_back(v["argv"].size() > 1 ? v["argv"][1].asString() : "");
        }
        // The starts are separate processes that write the log in whatever order they get to run.
        // Sorting makes the result comparable, so the expected list must be sorted too.
        std::sort(out.begin(), out.end());
        return out;
    }

    // A push of kind all_push for this client through the broker.
    void Push(std::uint64_t id, const std::string& link) {
        // The push_type names the member that carries the body. The id goes into the title, the
        // description and the unique id, so pushes can be told apart: id 2 appears in the recent
        // list as "제목 2 - 본문 2". The client must be connected to receive it.
        Json::Value body;
        body["title"] = u8"제목 " + std::to_string(id);
        body["description"] = u8"본문 " + std::to_string(id);
        body["link"] = link;
        body["uniqMessageId"] = static_cast<Json::UInt64>(id);
        Json::Value payload;
        payload["push_type"] = "all_push";
        payload["all_push"] = body;
        ASSERT_TRUE(broker_->PublishToClient(ClientId(), JsonLine(payload)));
    }

    AppSession session_;
    TempDir dir_;
    std::optional<ScopedEnv> path_, standinLog_;
    std::optional<TestBroker> broker_;
    int brokerPort_ = 0;
    std::unique_ptr<PushServicePeer> service_;
    std::optional<IsolatedHome> home_;
    // Members are destroyed in reverse order of declaration, so player_ goes before the directory
    // it was handed over in, and both go before the peers and dir_. Keep that order when adding
    // members.
    std::optional<TempDir> lifeDir_;
    std::optional<LoadedDevPlayer> player_;
    ShellRecorder shell_;
    bool running_ = false;
    std::uint64_t start_ = 0;
    std::vector<UINT> dispatched_;
};

// ---- Timers --------------------------------------------------------------------------------------------

TEST_F(MainWindow, LoginPromptFiveSecondsAfterStartOnceWhenNobodyIsLoggedIn) {
    struct Case {
        const char* name;
        std::optional<Json::Value> player;
        std::optional<std::int32_t> storedSound;
        bool prompt;
        bool sound;
    };
    // The prompt needs a player instance with nobody logged in, no login pending and no block by
    // the player. The sound needs the prompt and a setting that is on, where an unset value counts
    // as on and so does any value but 0.
    const Case cases[] = {
        {"logged out, sound on by default", Config({}), std::nullopt, true, true},
        {"logged out, sound stored off", Config({}), 0, true, false},
        {"logged out, any non-zero stored value is on", Config({}), 7, true, true},
        {"logged in", Config({{"loggedIn", true}}), std::nullopt, false, false},
        {"the player blocks prompts", Config({{"promptBlocked", true}}), std::nullopt, false, false},
        {"a login is pending", Config({{"loginPending", true}}), std::nullopt, false, false},
        {"no player instance", Config({{"instance", false}}), std::nullopt, false, false},
        {"no player module", std::nullopt, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewHome();
        if (c.storedSound) StoreSound(*c.storedSound);
        const std::size_t soundsBefore = Sounds().size();
        Start(c.player);
        // Without a player module there is no call log to ask, so the count is 0. It is evaluated
        // anew at each call, which lets the same lambda check before, at and after five seconds.
        auto shown = [&] { return player_ ? player_->Calls("ShowNotification").size() : 0u; };

        ASSERT_TRUE(AdvanceTo(4999));
        EXPECT_EQ(shown(), 0u);
        ASSERT_TRUE(AdvanceTo(5000));
        ASSERT_EQ(shown(), c.prompt ? 1u : 0u);
        if (c.prompt) {
            const Json::Value p = player_->Calls("ShowNotification")[0];
            EXPECT_FALSE(p["live"].asBool());
            EXPECT_EQ(p["title"].asString(), kTitle);
            EXPECT_EQ(p["text"].asString(), kPromptText);
            // A click makes the player send the login command to its own client window.
            EXPECT_EQ(p["callback"].asString(), ClickText(session_.PlayerClient(), 0x111, 10187, 0));
            for (const char* empty : {"imageUrl", "impressionUrl", "hitUrl", "cancelUrl", "deviceId"})
                EXPECT_EQ(p[empty].asString(), "") << empty;
            EXPECT_EQ(p["showTimeMs"].asInt(), 30000);
        }
        if (c.sound) {
            // The sound log spans all cases, hence the comparison with the count from before the
            // start. The wait is real time, because the sound player is a process of its own and
            // does not follow the virtual clock.
            ASSERT_TRUE(WaitUntil([&] { return Sounds().size() == soundsBefore + 1; })) << "no sound was played";
            EXPECT_EQ(Sounds().back(), session_.SoundPath());
        } else {
            std::this_thread::sleep_for(300ms); // a sound player would have started by now
            EXPECT_EQ(Sounds().size(), soundsBefore);
        }
        // This goes past the checks at 303 s and 603 s, so a prompt that was repeated by its own
        // timer or by a check would be seen here.
        ASSERT_TRUE(AdvanceTo(610000));
        EXPECT_EQ(shown(), c.prompt ? 1u : 0u) << "the prompt comes once";
        Finish();
    }
}

TEST_F(MainWindow, ClickingThePromptLogsInAndTheNextCheckRegisters) {
    Start(Config({}));
    ASSERT_TRUE(AdvanceTo(5000));
    ASSERT_EQ(player_->Calls("ShowNotification").size(), 1u);
    EXPECT_EQ(CurrentClient(), Client::Connected);
    // Connected while nobody is logged in: no registration, and the tooltip says connected, without a name.
    EXPECT_EQ(Exchanges(), std::vector<std::string>{});
    EXPECT_EQ(Tooltip(), kTitle);

    Json::Value click;
    click["cmd"] = "click";
    ASSERT_TRUE(player_->Control(click)["ok"].asBool());
    // The click makes the player post its login command to its own client window. Nothing is
    // dispatched until messages are pumped, and PumpUntil does so without moving the clock, so the
    // time stays at 5000.
    ASSERT_TRUE(PumpUntil([&] { return player_->Calls("PLAYER_CMD_LOGIN").size() == 1; }));
    const Json::Value login = player_->Calls("PLAYER_CMD_LOGIN")[0];
    EXPECT_EQ(login["window"].asUInt64(), session_.PlayerClient());
    EXPECT_TRUE(login["loggedIn"].asBool());

    ASSERT_TRUE(AdvanceTo(302999));
    EXPECT_EQ(Exchanges(), std::vector<std::string>{});
    // The login by itself registers nothing. The checks run at 3 s and then every 300 s, so 303000
    // is the first one that finds both a connection and a login.
    ASSERT_TRUE(AdvanceTo(303000));
    EXPECT_EQ(Exchanges(), FirstRegistration());
    EXPECT_EQ(Tooltip(), kNamed);
}

TEST_F(MainWindow, StartLoggedInConnectsRegistersAndNamesAtThreeSeconds) {
    Start(Config({{"loggedIn", true}}));
    struct Moment {
        std::uint64_t at;
        Client client;
        std::size_t connects;
        std::vector<std::string> exchanges;
        std::string tooltip;
    };
    // Each change is tested one millisecond before and at its moment. The first check comes at
    // 3000 and later ones at 303000 and 603000; the counts are totals since the start, so an
    // unchanged row proves that a check did nothing more.
    const Moment moments[] = {
        {0, Client::None, 0, {}, kNotConnected},
        {2999, Client::None, 0, {}, kNotConnected},
        {3000, Client::Connected, 1, FirstRegistration(), kNamed},
        {302999, Client::Connected, 1, FirstRegistration(), kNamed},
        // Registered: later checks leave the record and the name alone.
        {303000, Client::Connected, 1, FirstRegistration(), kNamed},
        {603000, Client::Connected, 1, FirstRegistration(), kNamed},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE("at " + std::to_string(m.at) + " ms");
        ASSERT_TRUE(AdvanceTo(m.at));
        // Describe returns const char*, and comparing two of those would compare addresses. Making
        // one side a std::string compares the words, which also appear in the failure message.
        EXPECT_EQ(Describe(CurrentClient()), std::string(Describe(m.client)));
        EXPECT_EQ(BrokerConnects(), m.connects);
        EXPECT_EQ(Exchanges(), m.exchanges);
        EXPECT_EQ(Tooltip(), m.tooltip);
    }
    EXPECT_EQ(player_->Calls("ShowNotification").size(), 0u) << "no prompt while logged in";
    const Json::Value connect = broker_->Connects()[0];
    EXPECT_EQ(connect["id"].asString(), ClientId());
    // Searching backwards from position 0 can match only at the very beginning, so this is a test
    // for the prefix.
    EXPECT_EQ(ClientId().rfind("v1_", 0), 0u);
    EXPECT_EQ(Utf8(SessionPushState().registeredDeviceId), ClientId());
    EXPECT_EQ(Utf8(SessionPushState().registeredPlatform), "windows");
}

TEST_F(MainWindow, UnreachableBrokerIsResetAtTheNextCheckAndRetriedAtTheOneAfter) {
    // Nothing listens on this port, so a connect fails at once instead of waiting for a timeout.
    // It must be set before Start, which hands the port to the program.
    brokerPort_ = ClosedLoopbackPort();
    ASSERT_NE(brokerPort_, 0);
    Start(Config({{"loggedIn", true}}));
    struct Moment {
        std::uint64_t at;
        Client client;
        std::string tooltip;
        int tipWrites; // rewrites of the tooltip since start
    };
    // One failed connect takes two checks to recover from: at 3000 the connect fails and the
    // client stays, at 303000 the check finds it unconnected and arms the 500 ms reset, at 303500
    // it is discarded, and a new one is not built until 603000. The tooltip is written once in
    // that time, by the reset.
    const Moment unreachable[] = {
        {2999, Client::None, kNotConnected, 0},
        {3000, Client::Unconnected, kNotConnected, 0},
        {302999, Client::Unconnected, kNotConnected, 0},
        {303000, Client::Unconnected, kNotConnected, 0}, // this check arms the reset
        {303499, Client::Unconnected, kNotConnected, 0},
        {303500, Client::None, kNotConnected, 1},        // the reset discards the client
        {602999, Client::None, kNotConnected, 1},
    };
    const int writesAtStart = shell_.tipWrites;
    const PushChannel* first = nullptr;
    for (const Moment& m : unreachable) {
        SCOPED_TRACE("at " + std::to_string(m.at) + " ms");
        ASSERT_TRUE(AdvanceTo(m.at));
        EXPECT_EQ(Describe(CurrentClient()), std::string(Describe(m.client)));
        EXPECT_EQ(Tooltip(), m.tooltip);
        EXPECT_EQ(shell_.tipWrites - writesAtStart, m.tipWrites);
        if (m.client == Client::Unconnected) {
            // The address of the first client is remembered so that a client silently replaced by
            // another unconnected one would be noticed in the later rows.
            if (!first) first = session_.Channel();
            EXPECT_EQ(session_.Channel(), first) << "the unconnected client is kept until the reset";
        }
        // Never registered without a connection.
        EXPECT_EQ(Exchanges(), std::vector<std::string>{});
    }
    EXPECT_EQ(BrokerConnects(), 0u);

    // The broker is reachable again: the check at 603 s builds a new client, which connects.
    session_.Settings().mqttBrokerPort = broker_->port();
    // The changed port takes effect without a restart, because the check builds a new client from
    // the settings as they are at that moment.
    ASSERT_TRUE(AdvanceTo(603000));
    EXPECT_EQ(CurrentClient(), Client::Connected);
    EXPECT_EQ(BrokerConnects(), 1u);
    EXPECT_EQ(Exchanges(), FirstRegistration());
    EXPECT_EQ(Tooltip(), kNamed);
}

// Standard error (where the diagnostics go in a test) on a file of the test's while the object lives.
class CapturedDiagnostics {
public:
    // Members are initialised in the order of their declaration, so the old standard error is
    // duplicated before the constructor's body redirects it. If the file cannot be opened,
    // standard error is left as it was.
    explicit CapturedDiagnostics(const std::string& path)
        : path_(path), saved_(dup(STDERR_FILENO)), file_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
        if (file_ >= 0) dup2(file_, STDERR_FILENO);
    }
    // Puts the saved descriptor back and closes both copies. Standard error itself stays open
    // throughout, since dup2 replaces it in one step.
    ~CapturedDiagnostics() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        if (file_ >= 0) close(file_);
    }
    // Counts lines that contain the text, so two occurrences in one line count once. The file is
    // read anew at each call, which allows counting while the capture goes on.
    std::size_t Count(const std::string& text) const {
        std::size_t n = 0;
        for (const std::string& line : ReadLines(path_))
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    std::string path_;
    int saved_;
    int file_;
};

TEST_F(MainWindow, AFailingConnectIsToldOncePerOutage) {
    CapturedDiagnostics diagnostics(dir_ / "diagnostics.txt");
    const int closedPort = ClosedLoopbackPort();
    ASSERT_NE(closedPort, 0);
    brokerPort_ = closedPort;
    Start(std::nullopt);
    // Connects fail at 3 s, 603 s and 1203 s (each next check but one resets the unconnected client).
    for (std::uint64_t at : {3000u, 303500u, 603000u, 903500u, 1203000u}) {
        ASSERT_TRUE(AdvanceTo(at));
        EXPECT_EQ(diagnostics.Count("push broker connect failed"), 1u) << "at " << at << " ms";
    }
    EXPECT_EQ(diagnostics.Count("push broker connected"), 0u);
    // The broker answers again: the outage is over.
    session_.Settings().mqttBrokerPort = broker_->port();
    // The client that failed at 1203 s is found unconnected at 1503 s and discarded half a second
    // later, so 1803 s is the first check that can connect again.
    ASSERT_TRUE(AdvanceTo(1803000));
    ASSERT_EQ(CurrentClient(), Client::Connected);
    EXPECT_EQ(diagnostics.Count("push broker connected"), 1u);
    // A new outage is told again, once.
    session_.Settings().mqttBrokerPort = closedPort;
    // The closed port is set before the drop, so the next client already fails. Then 2103 s fails
    // and is told, 2403 s arms a reset, 2703 s fails silently and 3003 s arms a reset again, which
    // makes two reports for the two outages.
    ASSERT_TRUE(broker_->Drop(ClientId()));
    ASSERT_TRUE(PumpUntil([&] { return Dispatched(WM_ARM_CONNECTION_RESET) >= 1; }));
    for (std::uint64_t at : {2103000u, 2403000u, 2703000u, 3003000u}) {
        ASSERT_TRUE(AdvanceTo(at));
    }
    EXPECT_EQ(diagnostics.Count("push broker connect failed"), 2u);
}

TEST_F(MainWindow, LostConnectionIsDiscardedHalfASecondLaterAndRebuiltAtTheNextCheck) {
    Start(Config({{"loggedIn", true}}));
    ASSERT_TRUE(AdvanceTo(3000));
    ASSERT_EQ(CurrentClient(), Client::Connected);
    ASSERT_EQ(Tooltip(), kNamed);

    ASSERT_TRUE(broker_->Drop(ClientId()));
    // The library notices on its own thread; the window arms the reset when the posted request arrives.
    ASSERT_TRUE(PumpUntil([&] { return !IsPushChannelConnected() && Dispatched(WM_ARM_CONNECTION_RESET) >= 1; }));
    // Pumping does not move the clock, so this is exactly the time at which the reset was armed,
    // and the 499 and 500 ms below are measured from it.
    const std::uint64_t lost = Now();

    ASSERT_TRUE(AdvanceVirtualClock(499));
    EXPECT_TRUE(HasPushChannel()) << "kept for 499 ms";
    // The tooltip still shows the name although the connection is gone, since it is the reset that
    // rewrites it, not the loss.
    EXPECT_EQ(Tooltip(), kNamed);
    ASSERT_TRUE(AdvanceVirtualClock(1));
    EXPECT_FALSE(HasPushChannel()) << "discarded at 500 ms";
    EXPECT_EQ(Tooltip(), kNotConnected);
    EXPECT_EQ(Now(), lost + 500);

    ASSERT_TRUE(AdvanceTo(302999));
    EXPECT_EQ(CurrentClient(), Client::None);
    EXPECT_EQ(BrokerConnects(), 1u);
    ASSERT_TRUE(AdvanceTo(303000));
    EXPECT_EQ(CurrentClient(), Client::Connected);
    EXPECT_EQ(BrokerConnects(), 2u);
    // Still registered, so no registration step; the tooltip shows the new connection with the known name.
    EXPECT_EQ(Exchanges(), FirstRegistration());
    EXPECT_EQ(Tooltip(), kNamed);
}

TEST_F(MainWindow, ALossToldByAReplacedClientLeavesTheConnectionOfNow) {
    Start(Config({{"loggedIn", true}}));
    ASSERT_TRUE(AdvanceTo(3000));
    ASSERT_EQ(CurrentClient(), Client::Connected);
    // What the connection-lost callback of a client that a check has since replaced had posted before its
    // close: it comes after the new client connected.
    PostMessage(session_.Window(), WM_ARM_CONNECTION_RESET, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return Dispatched(WM_ARM_CONNECTION_RESET) >= 1; }));
    // The stale request does arm the timer. When it fires after 500 ms, it finds a connected
    // client and must leave it alone, so the state at that moment decides and not the message.
    ASSERT_TRUE(AdvanceVirtualClock(500));
    EXPECT_EQ(CurrentClient(), Client::Connected) << "the connected client is kept";
    EXPECT_EQ(BrokerConnects(), 1u);
    EXPECT_EQ(Tooltip(), kNamed);
    // And a loss of the client of now is still reset half a second later.
    ASSERT_TRUE(broker_->Drop(ClientId()));
    // The count is 2 because dispatched_ still holds the request the test posted itself. Waiting
    // for 1 would succeed before the library's own request had arrived, and the 500 ms would then
    // start too early.
    ASSERT_TRUE(PumpUntil([&] { return !IsPushChannelConnected() && Dispatched(WM_ARM_CONNECTION_RESET) >= 2; }));
    ASSERT_TRUE(AdvanceVirtualClock(500));
    EXPECT_EQ(CurrentClient(), Client::None);
    EXPECT_EQ(Tooltip(), kNotConnected);
}

TEST_F(MainWindow, TooltipFollowsEveryConnectAndResetWithOrWithoutARegistration) {
    struct Case {
        const char* name;
        std::optional<Json::Value> player;
        std::string connected; // the tooltip while connected
    };
    const Case cases[] = {
        {"no player module", std::nullopt, kTitle},
        {"nobody logged in", Config({}), kTitle},
        {"logged in", Config({{"loggedIn", true}}), kNamed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewHome();
        Start(c.player);
        EXPECT_EQ(Tooltip(), kNotConnected);
        ASSERT_TRUE(AdvanceTo(3000));
        ASSERT_EQ(CurrentClient(), Client::Connected);
        EXPECT_EQ(Tooltip(), c.connected) << "the check that connected";

        ASSERT_TRUE(broker_->Drop(ClientId()));
        ASSERT_TRUE(PumpUntil([&] { return !IsPushChannelConnected() && Dispatched(WM_ARM_CONNECTION_RESET) >= 1; }));
        ASSERT_TRUE(AdvanceVirtualClock(500));
        ASSERT_EQ(CurrentClient(), Client::None);
        EXPECT_EQ(Tooltip(), kNotConnected) << "the reset";

        ASSERT_TRUE(AdvanceTo(303000));
        ASSERT_EQ(CurrentClient(), Client::Connected);
        EXPECT_EQ(Tooltip(), c.connected) << "the check that connected again";
        Finish();
        // The next case waits for at least one reset request. With the old entries left in, that
        // part would hold at once, and the clock could be moved before the new reset was armed.
        dispatched_.clear();
    }
}

// ---- Commands ------------------------------------------------------------------------------------------

TEST_F(MainWindow, LoginCommandLogsOutFirstWhenLoggedIn) {
    struct Case {
        const char* name;
        std::optional<Json::Value> player;
        std::string menuText;
        bool logoutRequest;                // the record is ended before the player is asked
        std::vector<std::string> playerCalls; // GetText and PLAYER_CMD_LOGIN, in order
        std::string tooltipAfter;
        bool registersAtNextCheck;
        std::string tooltipAtNextCheck;
    };
    // The command switches between the two states. A login that was there is ended at the service
    // and then at the player, so the next check finds nobody to register; a missing one is made,
    // so the next check registers. Without a player module neither happens, and the tooltip stays
    // at the bare title.
    const Case cases[] = {
        {"logged in and registered", Config({{"loggedIn", true}}), u8"로그아웃(시청자)", true,
         {"GetText", "GetText", "PLAYER_CMD_LOGIN"}, kTitle, false, kTitle},
        {"logged out", Config({}), u8"로그인", false, {"PLAYER_CMD_LOGIN"}, kTitle, true, kNamed},
        {"no player module", std::nullopt, u8"로그인", false, {}, kTitle, false, kTitle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewHome();
        Start(c.player);
        ASSERT_TRUE(AdvanceTo(3000));
        ASSERT_EQ(CurrentClient(), Client::Connected);
        // Both counts are taken after the check at 3 s, so the first registration and the player
        // calls of the start do not mix with what the command causes.
        const std::size_t requestsBefore = RequestCount();
        const std::size_t callsBefore = player_ ? player_->CallNames().size() : 0;

        const MenuSnapshot menu = UseMenu(static_cast<UINT>(IDM_LOGIN));
        const MenuItemSnapshot* item = FindItem(menu, static_cast<UINT>(IDM_LOGIN));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(Utf8(item->text), c.menuText);

        EXPECT_EQ(Exchanges(requestsBefore),
                  c.logoutRequest ? std::vector<std::string>{Logout()} : std::vector<std::string>{});
        std::vector<std::string> calls;
        if (player_) {
            const auto names = player_->CallNames();
            for (std::size_t i = callsBefore; i < names.size(); ++i)
                if (names[i] == "GetText" || names[i] == "PLAYER_CMD_LOGIN") calls.push_back(names[i]);
        }
        EXPECT_EQ(calls, c.playerCalls);
        // Skips the case without a player module, where player_ is empty and must not be
        // dereferenced. The case table guarantees that a non-empty list goes with a loaded player.
        if (!c.playerCalls.empty()) {
            const Json::Value login = player_->Calls("PLAYER_CMD_LOGIN").back();
            EXPECT_EQ(login["window"].asUInt64(), session_.PlayerClient());
            EXPECT_EQ(login["lParam"].asInt64(), 0);
        }
        EXPECT_EQ(Tooltip(), c.tooltipAfter);
        // Holds in all three cases for different reasons: the logout cleared the id where a record
        // existed, and the other two were never registered.
        EXPECT_TRUE(SessionPushState().registeredDeviceId.empty());

        const std::size_t requestsAfter = RequestCount();
        ASSERT_TRUE(AdvanceTo(303000));
        EXPECT_EQ(Exchanges(requestsAfter), c.registersAtNextCheck ? FirstRegistration() : std::vector<std::string>{});
        EXPECT_EQ(Tooltip(), c.tooltipAtNextCheck);
        Finish();
    }
}

// ---- The player's messages -------------------------------------------------------------------------------

TEST_F(MainWindow, LogoutRequestOfThePlayerEndsTheRecordAndCompletesTheLogout) {
    struct Case {
        const char* name;
        Json::Value player;
        std::optional<std::pair<WPARAM, LPARAM>> posted; // sent by the test; otherwise by the player
        bool logoutRequest;
        std::vector<std::string> playerCalls; // PLAYER_CMD_LOGIN and CompleteLogout, in order
        std::string tooltip;
    };
    // The window accepts the request only with 154 in both parameters, so the last two cases
    // change one of them at a time. They and the case without an instance must leave the record,
    // the name and the player untouched.
    const Case cases[] = {
        {"logged in and registered", Config({{"loggedIn", true}}), std::nullopt, true,
         {"PLAYER_CMD_LOGIN", "CompleteLogout"}, kTitle},
        // Nothing to end, but the name is cleared and the tooltip rewritten.
        {"logged out", Config({}), std::nullopt, false, {"CompleteLogout"}, kTitle},
        {"no player instance", Config({{"loggedIn", true}, {"instance", false}}), std::nullopt, false, {}, kNamed},
        {"lParam other than 154", Config({{"loggedIn", true}}), std::pair<WPARAM, LPARAM>{154, 155}, false, {}, kNamed},
        {"wParam other than 154", Config({{"loggedIn", true}}), std::pair<WPARAM, LPARAM>{155, 154}, false, {}, kNamed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewHome();
        Start(c.player);
        ASSERT_TRUE(AdvanceTo(3000));
        ASSERT_EQ(CurrentClient(), Client::Connected);
        const std::size_t requestsBefore = RequestCount();
        const std::size_t callsBefore = player_->CallNames().size();

        // The count spans the earlier cases, so the wait below looks for one more than this.
        const std::size_t before = Dispatched(WM_LOGOUT_REQUEST);
        if (c.posted) {
            ASSERT_TRUE(PostMessage(session_.Window(), WM_LOGOUT_REQUEST, c.posted->first, c.posted->second));
        } else {
            Json::Value request;
            request["cmd"] = "logout-request";
            const Json::Value answer = player_->Control(request);
            ASSERT_TRUE(answer["ok"].asBool()) << JsonLine(answer);
            EXPECT_EQ(answer["window"].asUInt64(), session_.Window());
        }
        ASSERT_TRUE(PumpUntil([&] { return Dispatched(WM_LOGOUT_REQUEST) == before + 1; }));

        EXPECT_EQ(Exchanges(requestsBefore),
                  c.logoutRequest ? std::vector<std::string>{Logout()} : std::vector<std::string>{});
        std::vector<std::string> calls;
        const auto names = player_->CallNames();
        for (std::size_t i = callsBefore; i < names.size(); ++i)
            if (names[i] == "PLAYER_CMD_LOGIN" || names[i] == "CompleteLogout") calls.push_back(names[i]);
        EXPECT_EQ(calls, c.playerCalls);
        EXPECT_EQ(Tooltip(), c.tooltip);
        // The name and the registration go together here: the id is empty exactly when the tooltip
        // is no longer kNamed.
        EXPECT_EQ(SessionPushState().registeredDeviceId.empty(), c.tooltip != kNamed);
        Finish();
    }
}

TEST_F(MainWindow, ASecondClickOnTheSameNotificationOpensNothing) {
    struct Case {
        const char* name;
        std::string link;
        bool playerLink; // the player program is started with it; otherwise the player opens it
    };
    const Case cases[] = {
        {"a player link", "live://127.0.0.1/?livelinkid=77", true},
        {"another link", "https://127.0.0.1/notice/77", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(Config({{"loggedIn", true}}));
        ASSERT_TRUE(AdvanceTo(3000));
        ASSERT_EQ(CurrentClient(), Client::Connected);
        Push(1, c.link);
        ASSERT_TRUE(WaitUntil([&] { return player_->Calls("ShowNotification").size() == 1; }));
        const std::string callback = player_->Calls("ShowNotification")[0]["callback"].asString();
        // The token names the pending entry, and the window expects it in both wParam and lParam.
        // ClickWParam gives 0 for a text it cannot split, so the check below also catches a
        // malformed callback.
        const std::uint64_t token = ClickWParam(callback);
        ASSERT_NE(token, 0u);
        EXPECT_EQ(callback, ClickText(session_.Window(), WM_NOTIFICATION_CLICK, token, token));

        const std::size_t startedBefore = shell_.executed.size();
        const std::size_t programBefore = PlayerProgramStarts().size();
        // Clicks that name no entry in the way the window expects are ignored.
        const LPARAM entry = static_cast<LPARAM>(token);
        // Five ways to be wrong: both zero, wParam zero, either one off by one, and both off by
        // one. The last pair agrees with itself but names no entry, so comparing the two values is
        // not enough.
        for (auto [w, l] : {std::pair<WPARAM, LPARAM>{0, 0}, {0, entry}, {token + 1, entry}, {token, entry + 1},
                            {token + 1, entry + 1}})
            PostMessage(session_.Window(), WM_NOTIFICATION_CLICK, w, l);
        AdvanceVirtualClock(0);
        EXPECT_EQ(shell_.executed.size(), startedBefore);
        EXPECT_EQ(player_->Calls("OpenLink").size(), 0u);

        Json::Value click;
        click["cmd"] = "click";
        const std::size_t clicksBefore = Dispatched(WM_NOTIFICATION_CLICK);
        // Both clicks are sent before any message is dispatched, so the second is already waiting
        // when the first is handled. The first takes the entry out of the pending ones, and the
        // second must find nothing to open.
        for (int i = 0; i < 2; ++i) {
            const Json::Value answer = player_->Control(click);
            ASSERT_TRUE(answer["ok"].asBool()) << JsonLine(answer);
            EXPECT_EQ(answer["wParam"].asUInt64(), token);
        }
        ASSERT_TRUE(PumpUntil([&] { return Dispatched(WM_NOTIFICATION_CLICK) == clicksBefore + 2; }));

        if (c.playerLink) {
            ASSERT_EQ(shell_.executed.size(), startedBefore + 1);
            const auto& run = shell_.executed.back();
            EXPECT_EQ(run.owner, session_.Window());
            EXPECT_EQ(run.file, session_.PlayerProgram());
            EXPECT_EQ(run.parameters, c.link);
            EXPECT_TRUE(run.started);
            EXPECT_TRUE(WaitUntil([&] { return PlayerProgramStarts().size() == programBefore + 1; }));
            EXPECT_EQ(player_->Calls("OpenLink").size(), 0u);
        } else {
            EXPECT_EQ(shell_.executed.size(), startedBefore);
            ASSERT_EQ(player_->Calls("OpenLink").size(), 1u);
            EXPECT_EQ(player_->Calls("OpenLink")[0]["link"].asString(), c.link);
        }
        EXPECT_TRUE(session_.Notifications().Pending().empty());
        Finish();
    }
    EXPECT_EQ(RecordedRuns(dir_ / "xdg-open.log").size(), 0u) << "links go through the player";
}

TEST_F(MainWindow, RecentCommandsOpenTheOldestAndTheNewestOfElevenEntries) {
    Start(Config({{"loggedIn", true}}));
    ASSERT_TRUE(AdvanceTo(3000));
    ASSERT_EQ(CurrentClient(), Client::Connected);
    auto link = [](int n) { return "live://127.0.0.1/notice/" + std::to_string(n); };
    // Twelve pushes: the list keeps the last eleven, 2 to 12.
    for (int n = 1; n <= 12; ++n) Push(static_cast<std::uint64_t>(n), link(n));
    ASSERT_TRUE(WaitUntil([&] { return player_->Calls("ShowNotification").size() == 12; }));

    // Opened without a pick, just to read the items. This also gives the window the chance to
    // handle whatever was still posted.
    const MenuSnapshot menu = UseMenu(std::nullopt);
    std::vector<std::string> recent;
    for (const auto& item : menu.items)
        if (!item.separator() && item.id >= 20000 && item.id <= 20100)
            recent.push_back(std::to_string(item.id) + ":" + Utf8(item.text));
    ASSERT_EQ(recent.size(), 11u);
    // The id is 20000 plus the position, oldest first. Push 1 has dropped out, so push n stands at
    // 20000 + n - 2: push 2 at 20000, push 7 at 20005 and push 12 at 20010.
    EXPECT_EQ(recent.front(), u8"20000:제목 2 - 본문 2");
    EXPECT_EQ(recent.back(), u8"20010:제목 12 - 본문 12");

    struct Case {
        const char* name;
        int command;
        bool fromMenu; // chosen in the menu; otherwise posted as it stands
        std::optional<std::string> opens;
    };
    const Case cases[] = {
        {"position 0 opens the oldest", 20000, true, link(2)},
        {"position 10 opens the newest", 20010, true, link(12)},
        {"the entry stays in the list", 20000, true, link(2)},
        {"a position in between", 20005, true, link(7)},
        {"position 11 is beyond the list", 20011, false, std::nullopt},
        {"the last id of the range", 20100, false, std::nullopt},
    };
    std::vector<std::string> expectedStarts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = shell_.executed.size();
        // Positions in the list are chosen through the menu as a user would. Ids without an entry
        // are not in the menu, so they are posted directly and must open nothing.
        if (c.fromMenu) UseMenu(static_cast<UINT>(c.command));
        else Command(c.command);
        if (!c.opens) {
            EXPECT_EQ(shell_.executed.size(), before);
            continue;
        }
        ASSERT_EQ(shell_.executed.size(), before + 1);
        EXPECT_EQ(shell_.executed.back().file, session_.PlayerProgram());
        EXPECT_EQ(shell_.executed.back().parameters, *c.opens);
        EXPECT_EQ(shell_.executed.back().owner, session_.Window());
        expectedStarts.push_back(*c.opens);
    }
    std::sort(expectedStarts.begin(), expectedStarts.end());
    // Waits for at least the expected number, and the exact comparison that follows would show a
    // start too many. Links 2, 12, 2 and 7 make four starts, with link 2 twice because opening an
    // entry does not remove it.
    EXPECT_TRUE(WaitUntil([&] { return PlayerProgramStarts().size() >= expectedStarts.size(); }));
    EXPECT_EQ(PlayerProgramStarts(), expectedStarts);
    EXPECT_EQ(session_.Notifications().Recent().size(), 11u) << "the entries stay";
}

TEST_F(MainWindow, SoundToggleFlipsTheSettingWhichIsSavedOnlyAtShutdown) {
    struct Case {
        const char* name;
        std::optional<std::int32_t> stored;
        int toggles;
        std::int32_t saved;
    };
    const Case cases[] = {
        {"on by default, toggled once", std::nullopt, 1, 0},
        {"on by default, toggled twice", std::nullopt, 2, 1},
        {"stored off, toggled once", 0, 1, 1},
        {"stored off, toggled twice", 0, 2, 0},
        {"stored 7, toggled twice: on again", 7, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewHome();
        if (c.stored) StoreSound(*c.stored);
        const std::size_t soundsBefore = Sounds().size();
        Start(Config({}));
        // Follows the program's reading of the stored value: unset is on, and so is anything but
        // 0. A stored 7 toggled twice goes on, off, on and is saved as 1, not as 7.
        bool on = !c.stored || *c.stored != 0;
        const UINT sound = static_cast<UINT>(IDM_NOTIFY_SOUND);
        for (int i = 0; i < c.toggles; ++i) {
            const MenuSnapshot shownBefore = UseMenu(sound);
            ASSERT_NE(FindItem(shownBefore, sound), nullptr);
            // The snapshot is taken when the menu is shown, before the chosen command runs, so its
            // check mark is the state before this toggle.
            EXPECT_EQ(FindItem(shownBefore, sound)->checked(), on) << "toggle " << i;
            on = !on;
        }
        const MenuSnapshot last = UseMenu(std::nullopt);
        ASSERT_NE(FindItem(last, sound), nullptr);
        EXPECT_EQ(FindItem(last, sound)->checked(), c.saved != 0);
        EXPECT_EQ(StoredSound(), c.stored) << "not saved while running";

        // The login prompt follows the toggled setting.
        ASSERT_TRUE(AdvanceTo(5000));
        ASSERT_EQ(player_->Calls("ShowNotification").size(), 1u);
        if (c.saved != 0) {
            EXPECT_TRUE(WaitUntil([&] { return Sounds().size() == soundsBefore + 1; }));
        } else {
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(Sounds().size(), soundsBefore);
        }

        // The exit closes the window, and Finish then does the shutdown that saves the setting.
        // Reading the registry before Finish would still show the old value.
        UseMenu(static_cast<UINT>(IDM_EXIT));
        Finish();
        EXPECT_EQ(StoredSound(), std::optional<std::int32_t>(c.saved));

        // The next run of the same user starts with it.
        Start(Config({}));
        const MenuSnapshot next = UseMenu(std::nullopt);
        ASSERT_NE(FindItem(next, sound), nullptr);
        EXPECT_EQ(FindItem(next, sound)->checked(), c.saved != 0);
        Finish();
    }
}

// ---- Resume and the network's return ---------------------------------------------------------------

// Every event check in these tests comes 4 s after its event, unless a test says otherwise.
class EventChecks : public MainWindow {
protected:
    // The base class sets up the clock and the peers first; the fixed delay then replaces the
    // random one, so that a check can be expected at an exact millisecond.
    void SetUp() override {
        MainWindow::SetUp();
        SetEventCheckDelaySource([] { return UINT{4000}; });
    }
    void TearDown() override {
        // The delay source is not part of the fixture and would stay in force for later tests, so
        // it is cleared before the base class ends the run. Null brings back the random delay.
        SetEventCheckDelaySource(nullptr);
        MainWindow::TearDown();
    }
    // The broker ends the connection; the window has discarded the client once this returns.
    void LoseConnection() {
        ASSERT_TRUE(broker_->Drop(ClientId()));
        // Reading the count after the drop misses nothing, because dispatched_ grows only while
        // PumpUntil runs. Comparing with it lets the helper be called several times in one test.
        const std::size_t resets = Dispatched(WM_ARM_CONNECTION_RESET);
        ASSERT_TRUE(PumpUntil([&] { return Dispatched(WM_ARM_CONNECTION_RESET) > resets; }));
        // The clock is 500 ms further when this returns. Callers must read Now() afterwards if
        // they measure a delay from it: after a start of 3000 the next event is posted at 3500.
        ASSERT_TRUE(AdvanceVirtualClock(500));
        ASSERT_EQ(CurrentClient(), Client::None);
    }
};

TEST_F(EventChecks, AResumeOrTheNetworksReturnConnectsAtOnceAfterTheDelayAndTheCadenceStays) {
    for (const UINT event : {WM_MACHINE_RESUMED, WM_NETWORK_BACK}) {
        SCOPED_TRACE(event == WM_MACHINE_RESUMED ? "resume" : "network back");
        NewHome();
        Start(std::nullopt);
        ASSERT_TRUE(AdvanceTo(3000));
        ASSERT_EQ(CurrentClient(), Client::Connected);
        LoseConnection();
        const std::uint64_t at = Now();
        PostMessage(session_.Window(), event, 0, 0);
        ASSERT_TRUE(AdvanceVirtualClock(3999));
        EXPECT_EQ(CurrentClient(), Client::None) << "not before the delay";
        ASSERT_TRUE(AdvanceVirtualClock(1));
        EXPECT_EQ(CurrentClient(), Client::Connected) << "one check, 4 s after the event";
        // The event comes at 3500 and its check at 7500. The loss that follows leaves the client
        // discarded at 8000, and nothing rebuilds it until the regular check at 303000.
        EXPECT_EQ(Now(), at + 4000);
        EXPECT_EQ(BrokerConnects(), 2u);
        // The five-minute cadence goes on from the start, not from the event's check.
        LoseConnection();
        ASSERT_TRUE(AdvanceTo(302999));
        EXPECT_EQ(CurrentClient(), Client::None);
        ASSERT_TRUE(AdvanceTo(303000));
        EXPECT_EQ(CurrentClient(), Client::Connected);
        EXPECT_EQ(BrokerConnects(), 3u);
        Finish();
    }
}

TEST_F(EventChecks, EventsDuringTheDelayJoinTheOneCheck) {
    Start(std::nullopt);
    ASSERT_TRUE(AdvanceTo(3000));
    LoseConnection();
    const std::uint64_t at = Now();
    PostMessage(session_.Window(), WM_NETWORK_BACK, 0, 0);
    ASSERT_TRUE(AdvanceVirtualClock(2000));
    PostMessage(session_.Window(), WM_MACHINE_RESUMED, 0, 0);
    PostMessage(session_.Window(), WM_NETWORK_BACK, 0, 0);
    // The first event at 3500 sets the check for 7500. The two at 5500 would move it to 9500 if
    // they restarted the delay, so a connection at 7500 shows that they did not.
    ASSERT_TRUE(AdvanceTo(at + 3999));
    EXPECT_EQ(CurrentClient(), Client::None);
    ASSERT_TRUE(AdvanceVirtualClock(1));
    EXPECT_EQ(CurrentClient(), Client::Connected) << "not postponed by the later events";
    EXPECT_EQ(BrokerConnects(), 2u);
    // Long enough for further 4 s delays to run out, so a second check queued by the later events
    // would have had its time. It stays well before the regular check at 303 s.
    ASSERT_TRUE(AdvanceVirtualClock(20000));
    EXPECT_EQ(BrokerConnects(), 2u) << "one check for the three events";
}

TEST_F(EventChecks, TheCheckReplacesAClientWithoutConnectionAndAfterAResumeAlsoOneThatSeemsConnected) {
    struct Case {
        const char* name;
        UINT event;
        bool brokerReachableAtStart;
        bool replaced; // a new client connected at the check
    };
    const Case cases[] = {
        {"network back, a client whose connect failed", WM_NETWORK_BACK, false, true},
        {"resume, a client whose connect failed", WM_MACHINE_RESUMED, false, true},
        {"resume, a connected client (its connection spanned the sleep)", WM_MACHINE_RESUMED, true, true},
        {"network back, a connected client", WM_NETWORK_BACK, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewHome();
        brokerPort_ = c.brokerReachableAtStart ? broker_->port() : ClosedLoopbackPort();
        Start(Config({{"loggedIn", true}}));
        ASSERT_TRUE(AdvanceTo(3000));
        ASSERT_EQ(CurrentClient(), c.brokerReachableAtStart ? Client::Connected : Client::Unconnected);
        const PushChannel* before = session_.Channel();
        const std::size_t connects = BrokerConnects();
        // In the cases that began with a closed port, the broker becomes reachable only now, so
        // the client made by the event's check can connect. The event at 3000 puts that check at
        // 7000.
        session_.Settings().mqttBrokerPort = broker_->port();
        PostMessage(session_.Window(), c.event, 0, 0);
        ASSERT_TRUE(AdvanceTo(7000));
        EXPECT_EQ(CurrentClient(), Client::Connected);
        EXPECT_EQ(BrokerConnects(), connects + (c.replaced ? 1u : 0u));
        // The address is compared only when the client must be the same one. A new client may be
        // given the memory of the old one, so a replacement is shown by the extra CONNECT instead.
        if (!c.replaced) {
            EXPECT_EQ(session_.Channel(), before);
        }
        // Registered once the check connected, with the tooltip named.
        EXPECT_EQ(Tooltip(), kNamed);
        Finish();
        EXPECT_TRUE(WaitUntil([&] { return !BrokerHasClient(); }));
    }
}

TEST_F(EventChecks, TheDefaultDelayIsRandomBetweenOneAndTenSeconds) {
    // Undoes the fixed 4 s from SetUp, so the program's own delay is used.
    SetEventCheckDelaySource(nullptr);
    Start(std::nullopt);
    ASSERT_TRUE(AdvanceTo(3000));
    std::vector<std::uint64_t> delays;
    for (int i = 0; i < 6; ++i) {
        LoseConnection();
        const std::uint64_t at = Now();
        PostMessage(session_.Window(), WM_NETWORK_BACK, 0, 0);
        while (CurrentClient() != Client::Connected && Now() - at <= 10000) ASSERT_TRUE(AdvanceVirtualClock(1));
        ASSERT_EQ(CurrentClient(), Client::Connected);
        // The clock goes in steps of 1 ms until the client connects, so this is the exact delay.
        // Six rounds of at most 10.5 s end before 70 s, so the regular check at 303 s cannot be
        // mistaken for the event's check.
        delays.push_back(Now() - at);
        EXPECT_GE(delays.back(), 1000u);
        EXPECT_LE(delays.back(), 10000u);
    }
    // Compares the shortest with the longest: they are equal only when all six are, which would
    // mean a fixed delay rather than a random one.
    EXPECT_NE(*std::min_element(delays.begin(), delays.end()), *std::max_element(delays.begin(), delays.end()))
        << "six equal delays";
}

// ---- Exit ----------------------------------------------------------------------------------------------

TEST_F(MainWindow, EveryWayOfEndingDestroysThePlayerClientOnce) {
    struct Case {
        const char* name;
        std::function<void()> end;
        bool byCommand; // the command destroys the client before the loop ends
        bool shutDownAtOnce = false; // the whole shutdown runs inside the message, before the loop ends
    };
    // The cases differ in when the player's client goes: a command and the session's end destroy
    // it before the loop ends, while a destroyed or closed window leaves that to the shutdown. The
    // checks after the shutdown are the same for all of them.
    const Case cases[] = {
        {"exit chosen in the tray menu",
         [this] {
             shell_.choice = static_cast<UINT>(IDM_EXIT);
             PostMessage(session_.Window(), WM_TRAY_NOTIFY, 0, 0x0205);
         },
         true},
        {"the window destroyed by another cause", [this] { DestroyWindow(session_.Window()); }, false},
        {"a close request, as on a termination signal",
         [this] { PostMessage(session_.Window(), WM_CLOSE, 0, 0); }, false},
        // Sent from WM_ENDSESSION on Windows, posted when the session bus closes on Linux.
        {"the session's end", [this] { SendMessage(session_.Window(), WM_SESSION_ENDING, 0, 0); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewHome();
        Start(Config({{"loggedIn", true}}));
        ASSERT_TRUE(AdvanceTo(3000));
        ASSERT_EQ(CurrentClient(), Client::Connected);
        ASSERT_TRUE(WaitUntil([&] { return BrokerHasClient(); }));
        // Kept now because the session's own value can no longer be relied on after the end. It is
        // compared with the client that the player reports as destroyed.
        const std::uintptr_t client = session_.PlayerClient();
        ASSERT_NE(client, 0u);
        const std::size_t requestsBefore = RequestCount();

        if (c.shutDownAtOnce) Command(IDM_NOTIFY_SOUND); // switched in the session: saved before it ends
        c.end();
        if (c.shutDownAtOnce) {
            // No message has been pumped since the call, so whatever is found here was done inside
            // SendMessage itself. That matters at the end of a session, when the process may get
            // no further time.
            EXPECT_EQ(Exchanges(requestsBefore), std::vector<std::string>{Release()}) << "released before the call returned";
            EXPECT_EQ(StoredSound(), std::optional<std::int32_t>(0)) << "saved before the call returned";
            EXPECT_EQ(player_->Calls("Uninitialize").size(), 1u);
            EXPECT_TRUE(GetNotifyIcons().empty());
        }
        int code = -1;
        {
            // The loop is the program's own and would block the test for good if no quit message
            // came. The watchdog lives just for this block, so its thread and window are gone
            // before the shutdown steps.
            LoopWatchdog watchdog(10s);
            code = RunMessageLoop();
            EXPECT_FALSE(watchdog.fired()) << "the message loop did not end";
        }
        EXPECT_EQ(code, 0);
        EXPECT_FALSE(IsWindow(session_.Window()));
        if (IsWindow(session_.Window())) { // the loop was ended by the watchdog: leave nothing for the next case
            DestroyWindow(session_.Window());
            AdvanceVirtualClock(0);
        }
        EXPECT_EQ(player_->Calls("DestroyClient").size(), c.byCommand ? 1u : 0u) << "before shutdown";

        // The two steps are called directly, so that the state between the loop's end and the
        // shutdown can be checked above. After the session's end this is the second shutdown, and
        // it must not destroy the client or send the release again.
        ShutDown();
        TearDownProcessState();
        // Keeps Finish in TearDown from ending the same run a second time.
        running_ = false;

        const auto destroyed = player_->Calls("DestroyClient");
        ASSERT_EQ(destroyed.size(), 1u);
        EXPECT_EQ(destroyed[0]["client"].asUInt64(), client);
        EXPECT_TRUE(destroyed[0]["known"].asBool());
        // The client goes before the player is uninitialised; the release is sent once, in between.
        std::vector<std::string> order;
        // Other calls are left out, because just the order of these two is the rule: the client
        // must be destroyed while the player is still initialised.
        for (const auto& name : player_->CallNames())
            if (name == "DestroyClient" || name == "Uninitialize") order.push_back(name);
        EXPECT_EQ(order, (std::vector<std::string>{"DestroyClient", "Uninitialize"}));
        EXPECT_EQ(Exchanges(requestsBefore), std::vector<std::string>{Release()});
        EXPECT_TRUE(GetNotifyIcons().empty());
        EXPECT_TRUE(WaitUntil([&] { return !BrokerHasClient(); }));
    }
}

} // namespace
