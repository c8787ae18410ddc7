// The program's tray icon on a desktop tray: the StatusNotifierItem and its menu on a private session bus,
// seen and driven by the test's own watcher and host (tray_host.py), with the program's window procedure,
// tray icon and menu code running in this process as in the program.
#include "platform/status_notifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "app/app_state.h"
#include "support/app_session.h"
#include "app/startup.h"
#include "app/window_proc.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "player/links/dev_player.h"
#include "sni_peers.h"
#include "support/session_bus.h"
#include "support/shell_recorder.h"
#include "support/tray_menu_items.h"
#include "support/test_support.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using snitest::TrayHost;

// Both the item's Title and the start of its tooltip. The tests append the account state to it:
// "(abc)" for a named account, nothing for a client without a name, and the "not connected" suffix
// when there is no client.
const std::string kTitle = u8"오르빅TV va vir-64비트";

using Recorder = qntest::ShellRecorder;
using qntest::Concat;
using qntest::kSix;
using qntest::SixWith;

// Takes messages off without dispatching them, so that nothing queued by one test runs a window
// procedure in the next. The limit of 10000 ends the loop even if the queue keeps filling.
void DrainQueue() {
    MSG msg;
    for (int i = 0; i < 10000 && PeekMessage(msg); ++i) {
    }
}

// Builds a JSON array, and the nesting has to match the D-Bus signature. Args({0, 4242}) is two
// integer arguments, while Args({Args({0, 4242})}) is one argument of type "ai".
Json::Value Args(std::initializer_list<Json::Value> values) {
    Json::Value a(Json::arrayValue);
    for (const Json::Value& v : values) a.append(v);
    return a;
}

// The ids that a notification's own entry has (its data above the base, below the separators').
bool NotificationId(int id) { return id >= 0x100000 && id < 0x40000000; }

// "id:label" ("*:label" for a notification's entry, whose id is its own), "---" for a separator, "[x]" in
// front of a checked item, "(off)" behind a disabled one.
std::vector<std::string> Describe(const Json::Value& node) {
    // Labels are taken as they were sent, so an underscore escaped for the tray shows up doubled
    // here. A separator's id is dropped, so tests that care about it read the node themselves.
    std::vector<std::string> out;
    for (const Json::Value& child : node["children"]) {
        const Json::Value& p = child["props"];
        if (p["type"].asString() == "separator") {
            out.push_back("---");
            continue;
        }
        // The state counts only together with the checkmark type, so an unchecked sound item is
        // described like a plain entry. That it is a check item at all has to be tested
        // separately.
        const bool checked = p["toggle-type"].asString() == "checkmark" && p["toggle-state"].asInt() == 1;
        const int id = child["id"].asInt();
        std::string text = (checked ? "[x]" : "") + (NotificationId(id) ? std::string("*") : std::to_string(id)) + ":" +
                           p["label"].asString();
        // An item without the property counts as enabled, which is the menu protocol's default.
        // Only an explicit false is marked.
        if (p.isMember("enabled") && !p["enabled"].asBool()) text += "(off)";
        out.push_back(text);
    }
    return out;
}

// The images of icon 107 as a tray expects them: [width, height, ARGB32 bytes in network order as hex].
Json::Value ExpectedPixmaps() {
    Json::Value out(Json::arrayValue);
    // Without the resource the result is an empty array. The registration test therefore asserts
    // three images before it compares, as two empty lists would otherwise be equal.
    const IconResource* icon = GetIconResource(LoadIcon(IDI_MAIN_ICON));
    if (!icon) return out;
    static const char* kHex = "0123456789abcdef";
    for (std::size_t i = 0; i < icon->imageCount; ++i) {
        const IconImage& image = icon->images[i];
        std::string hex;
        // Pixels are read as packed rows of four bytes each, so a 16 by 16 image gives 256 pixels
        // and 2048 hex digits.
        for (int p = 0; p < image.width * image.height; ++p) {
            const std::uint8_t* rgba = image.rgba + p * 4;
            // The resource holds red, green, blue, alpha, and the tray wants alpha first. The
            // bytes 11 22 33 ff become "ff112233".
            for (int k : {3, 0, 1, 2}) {
                hex += kHex[rgba[k] >> 4];
                hex += kHex[rgba[k] & 15];
            }
        }
        out.append(Args({image.width, image.height, hex}));
    }
    return out;
}

// The tooltip as the program's own icon record has it, for comparison with what the tray received.
// A missing record gives a text that no expected tooltip equals, so the comparison fails instead
// of reading an empty optional.
std::string ModelTip(HWND window) {
    const auto record = GetNotifyIcon(window, 0);
    return record ? Utf16ToUtf8(NotifyIconTip(*record)) : std::string("<no icon>");
}

// Gives each test a private session bus, the program's real window with its icon already added,
// and helpers that put the program into a given state. The tray itself is not started here,
// because some tests need the environment, the recorder or the absence of a watcher settled first.
// The helpers change only the program's state; a test then calls an update function or lets the
// host ask, depending on which path it checks.
class StatusNotifier : public ::testing::Test {
protected:
    // A failed assertion here skips the test body but not TearDown, which therefore has to cope
    // with a window that was never created.
    void SetUp() override {
        DrainQueue();
        std::string error;
        bus_ = qntest::PrivateSessionBus::Start(dir_, &error);
        ASSERT_TRUE(bus_) << error;
        // As in the program: the window adds its icon before the tray starts.
        ASSERT_TRUE(session_.CreateProgramWindow());
        // The program's own timers are not what these tests are about.
        KillTimer(session_.Window(), TIMER_LOGIN_PROMPT);
        KillTimer(session_.Window(), TIMER_CONNECTION_CHECK);
        // The click tests compare the file of each recorded start with this path.
        session_.SetPlayerProgram(qntest::DevPlayerDir() + "/QuorPlayer64.exe");
    }
    // Takes things down against the order of their use: first the tray, so that removing the icon
    // and destroying the window no longer reach it, then the messages these steps left, then the
    // client and the player.
    void TearDown() override {
        StopStatusNotifier();
        session_.RemoveTrayIcon();
        // The window is missing if SetUp failed at the bus.
        if (IsWindow(session_.Window())) DestroyWindow(session_.Window());
        DrainQueue();
        ClosePushChannel();
        // The session's pointer comes from player_, so it is withdrawn before the player is
        // destroyed.
        session_.SetPlayerFunctions(nullptr);
        player_.reset();
        session_.End();
    }

    TrayHost StartHost() {
        std::string error;
        auto host = TrayHost::Start(dir_, &error);
        if (!host) ADD_FAILURE() << error;
        return std::move(*host);
    }
    // A failure leaves only this helper and not the calling test, so tests that need the item
    // check for it themselves.
    void StartTray() { ASSERT_TRUE(StartStatusNotifier(session_.Window(), u"QuorNotify64")); }
    // The host and the item it registered.
    std::pair<TrayHost, Json::Value> HostWithItem() {
        // The watcher is up before the tray starts, so the item can register at once. The opposite
        // order has a test of its own.
        TrayHost host = StartHost();
        StartTray();
        Json::Value item = host.WaitForItem();
        EXPECT_FALSE(item.isNull()) << "the item did not register";
        return {std::move(host), item};
    }
    // A client that never connected: the tooltip only asks whether one exists.
    void SetClient(bool client) {
        // Acts only on a difference, so it can be called with the state that already holds. It
        // does not refresh the tooltip; the caller does that with UpdateTrayTooltip.
        if (client && !HasPushChannel()) ASSERT_TRUE(qntest::CreateUnconnectedPushClient("sni-test"));
        if (!client && HasPushChannel()) ClosePushChannel();
    }
    // Replaces a player that is already running. The session lets go of the old functions before
    // their owner is destroyed, and gets the new ones only after they are known to exist.
    void StartPlayer(bool loggedIn) {
        session_.SetPlayerFunctions(nullptr);
        player_.reset();
        Json::Value config;
        config["loggedIn"] = loggedIn;
        player_ = std::make_unique<qntest::DevPlayer>(dir_, config);
        ASSERT_TRUE(player_->functions());
        session_.SetPlayerFunctions(player_->functions());
    }
    void SetRecent(const std::vector<std::pair<std::u16string, std::u16string>>& entries) {
        // Clearing first makes the list exactly `entries`, added in the given order with the
        // oldest first. The tray is not told, so the change shows when the host opens the menu or
        // after UpdateTrayMenu.
        session_.Notifications().Clear();
        for (const auto& [title, text] : entries) session_.AddRecent(title, text);
    }

    qntest::AppSession session_;
    // Declared before the members that use it: standinLog_ is initialised from its path, and the
    // bus and the player get it when they start. Being destroyed in reverse order, they are gone
    // before the directory is.
    qntest::TempDir dir_;
    qntest::IsolatedHome home_;
    // Installed before the tray starts, it sees every shell call behind it; it goes after the tray stopped.
    std::optional<Recorder> recorder_;
    qntest::ScopedEnv standinLog_{"QN_STANDIN_LOG", dir_ / "standin.jsonl"};
    std::unique_ptr<qntest::PrivateSessionBus> bus_;
    std::unique_ptr<qntest::DevPlayer> player_;
};

// ---- The item ------------------------------------------------------------------------------------------

TEST_F(StatusNotifier, ItemRegistersWithTheIconRecordsState) {
    // Unset before the tray starts, so that the desktop the tests happen to run on cannot turn the
    // expected icon name into the symbolic one.
    qntest::ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
    auto [host, item] = HostWithItem();
    ASSERT_TRUE(item.isObject());
    // The process id and a number make up the name. The number lets one process register again
    // under a new name, which the removal and restart tests depend on.
    EXPECT_TRUE(std::regex_match(item["name"].asString(),
                                 std::regex("org\\.kde\\.StatusNotifierItem-" + std::to_string(getpid()) + "-[0-9]+")))
        << item["name"].asString();
    EXPECT_EQ(item["owner"], item["sender"]) << "the item registers a name it owns itself";
    EXPECT_EQ(item["path"].asString(), "/StatusNotifierItem");

    const Json::Value props = host.Properties("item");
    struct Case {
        const char* property;
        Json::Value value;
    };
    const Case cases[] = {
        {"Category", "ApplicationStatus"}, {"Id", "QuorNotify64"}, {"Status", "Active"},  {"Title", kTitle},
        {"ItemIsMenu", false},             {"Menu", "/MenuBar"},   {"IconName", "quornotify64"}, {"AttentionIconName", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(props[c.property], c.value) << c.property;

    const Json::Value pixmaps = ExpectedPixmaps();
    ASSERT_EQ(pixmaps.size(), 3u);
    EXPECT_EQ(props["IconPixmap"], pixmaps);
    std::vector<int> sizes;
    // Packs width and height into one number, so 16 by 16 becomes 16016 and a swapped or wrong
    // side shows in the comparison.
    for (const Json::Value& p : props["IconPixmap"]) sizes.push_back(p[0].asInt() * 1000 + p[1].asInt());
    EXPECT_EQ(sizes, (std::vector<int>{16016, 32032, 48048}));

    // The four parts are an icon name, pixmaps, a title and a description. The program's tooltip
    // text is the title; the name and the description stay empty.
    const Json::Value& tip = props["ToolTip"];
    ASSERT_EQ(tip.size(), 4u);
    EXPECT_EQ(tip[0].asString(), "");
    EXPECT_EQ(tip[1], pixmaps);
    // No client has been created yet, so the text is the one for a missing connection.
    EXPECT_EQ(tip[2].asString(), kTitle + u8"(연결 안 됨)");
    EXPECT_EQ(tip[2].asString(), ModelTip(session_.Window()));
    EXPECT_EQ(tip[3].asString(), "");

    const Json::Value menu = host.Properties("menu");
    EXPECT_EQ(menu["Version"].asInt(), 3);
    EXPECT_EQ(menu["TextDirection"].asString(), "ltr");
    EXPECT_EQ(menu["Status"].asString(), "normal");
}

// The one-colour icon where the desktop's tray draws it in the bar's own colour, the colour one elsewhere.
TEST_F(StatusNotifier, TheIconIsTheOneColourOneWhereTheTrayRecoloursIt) {
    struct Case {
        std::optional<std::string> desktop;
        const char* iconName;
    };
    // The value is a colon-separated list, so "ubuntu:GNOME" matches by its second entry.
    // "GNOME-Classic-ish" only begins with a known name and must not match. An empty value and an
    // unset one both give the colour icon.
    const Case cases[] = {
        {"GNOME", "quornotify64-symbolic"},  {"ubuntu:GNOME", "quornotify64-symbolic"},
        {"XFCE", "quornotify64-symbolic"},   {"KDE", "quornotify64"},
        {"sway", "quornotify64"},            {"GNOME-Classic-ish", "quornotify64"},
        {"", "quornotify64"},                {std::nullopt, "quornotify64"},
    };
    TrayHost host = StartHost();
    int registered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop.value_or("(unset)"));
        // Has to be set before StartTray, and it stays in force until the end of the round, after
        // the tray has stopped.
        qntest::ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
        StartTray();
        ++registered;
        // One host serves all rounds and its log keeps growing, so the third round waits for three
        // registrations in total. Waiting for just one would be satisfied by the first round's
        // entry.
        ASSERT_EQ(host.Signals("registered", registered, 10s).size(), static_cast<std::size_t>(registered));
        EXPECT_EQ(host.Properties("item")["IconName"].asString(), c.iconName);
        EXPECT_EQ(host.Properties("item")["IconPixmap"], ExpectedPixmaps()) << "the colour pixmaps stand in";
        // Needed in every round, because a second start is refused while the tray runs.
        StopStatusNotifier();
    }
}

TEST_F(StatusNotifier, TooltipFollowsConnectionAndAccount) {
    auto [host, item] = HostWithItem();
    ASSERT_TRUE(item.isObject());
    struct Step {
        const char* name;
        bool client;
        std::u16string userName;
        std::string tip;
    };
    // Each text differs from the one before, starting from the "not connected" text at
    // registration, so each step is worth exactly one signal. The last step keeps the account name
    // but drops the client, which shows that the missing connection wins over the name.
    const Step steps[] = {
        {"registered with the account name", true, u"abc", kTitle + "(abc)"},
        {"Korean account name", true, u"시청자", kTitle + u8"(시청자)"},
        {"client without a fetched name", true, u"", kTitle},
        {"connection reset", false, u"시청자", kTitle + u8"(연결 안 됨)"},
    };
    int changes = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        SetClient(s.client);
        qntest::SetAccountName(s.userName);
        UpdateTrayTooltip();
        ++changes;
        // The count is the total since the host started, so a step that sent two signals, or none,
        // fails here.
        EXPECT_EQ(host.Signals("NewToolTip", changes, 5s).size(), static_cast<std::size_t>(changes));
        const Json::Value tip = host.Properties("item")["ToolTip"];
        EXPECT_EQ(tip[2].asString(), s.tip);
        EXPECT_EQ(tip[2].asString(), ModelTip(session_.Window()));
    }
    // A rewrite with the same text is no change; the next real change is one signal.
    UpdateTrayTooltip();
    SetClient(true);
    qntest::SetAccountName(u"abc");
    UpdateTrayTooltip();
    // Deliberately waits for one signal more than should come. After four steps it asks for six,
    // gets no sixth within the second, and must find five: the four steps and the one real change,
    // with nothing from the repeated text.
    EXPECT_EQ(host.Signals("NewToolTip", changes + 2, 1s).size(), static_cast<std::size_t>(changes + 1));
    EXPECT_EQ(host.Properties("item")["ToolTip"][2].asString(), kTitle + "(abc)");
    EXPECT_TRUE(host.Signals("NewIcon").empty()) << "the icon itself never changed";
}

TEST_F(StatusNotifier, RemovedIconLeavesTheTrayAndComesBackAsANewItem) {
    auto [host, item] = HostWithItem();
    ASSERT_TRUE(item.isObject());
    session_.RemoveTrayIcon();
    // Waiting for this first means the status change sent before it is already in the log, so the
    // next line can read it without waiting.
    EXPECT_EQ(host.Signals("unregistered", 1, 5s).size(), 1u);
    const auto passive = host.Signals("NewStatus");
    ASSERT_EQ(passive.size(), 1u);
    EXPECT_EQ(passive[0]["args"][0].asString(), "Passive");
    EXPECT_EQ(host.Owner(item["name"].asString()), "") << "the item's name is released";

    RecreateTrayIcon();
    // Passing the old name keeps a leftover entry of the removed item from being taken for the new
    // one.
    const Json::Value again = host.WaitForItem(10s, item["name"].asString());
    ASSERT_TRUE(again.isObject());
    EXPECT_EQ(host.Properties("item")["ToolTip"][2].asString(), ModelTip(session_.Window()));
}

TEST_F(StatusNotifier, RestartedWatcherGetsTheIconBack) {
    auto [first, item] = HostWithItem();
    ASSERT_TRUE(item.isObject());
    // Changed after registration, so the new tray must be given the present state and not the one
    // the item first registered with.
    SetClient(true);
    qntest::SetAccountName(u"abc");
    UpdateTrayTooltip();

    first.Kill();
    TrayHost second = StartHost();
    const Json::Value again = second.WaitForItem(10s);
    ASSERT_TRUE(again.isObject()) << "the icon did not come back";
    EXPECT_NE(again["name"], item["name"]);
    EXPECT_EQ(second.Owner(item["name"].asString()), "") << "the item of the old tray is gone";
    EXPECT_EQ(second.Properties("item")["ToolTip"][2].asString(), kTitle + "(abc)");
    // Coming back must not add a second icon to the program's own model.
    EXPECT_EQ(GetNotifyIcons().size(), 1u);
    EXPECT_EQ(Describe(second.OpenMenu()["layout"]), SixWith(u8"로그인", true));
}

TEST_F(StatusNotifier, WithoutAWatcherTheProgramRunsOnUntilOneAppears) {
    StartTray();
    // Gives the started tray time to find that there is no watcher, so the checks below are not
    // made before it has looked.
    snitest::PumpFor(300ms);
    EXPECT_TRUE(IsWindow(session_.Window()));
    ASSERT_EQ(GetNotifyIcons().size(), 1u);
    qntest::SetAccountName(u"abc");
    // These changes are made while no item is registered. The item that appears later has to show
    // them, and not the state at the start.
    SetClient(true);
    UpdateTrayTooltip();

    TrayHost host = StartHost();
    const Json::Value item = host.WaitForItem(10s);
    ASSERT_TRUE(item.isObject()) << "the icon did not appear with the watcher";
    EXPECT_EQ(host.Properties("item")["ToolTip"][2].asString(), kTitle + "(abc)");
    EXPECT_EQ(host.Properties("item")["Status"].asString(), "Active");
}

TEST_F(StatusNotifier, StartsOnlyWithASessionBusAndOnlyOnce) {
    struct Case {
        const char* name;
        std::optional<std::string> address;
    };
    // In the first case the address is well formed but leads to a socket path in the test's
    // directory where nothing listens. In the second the variable is removed altogether.
    const Case cases[] = {
        {"the address of a bus that is not there", "unix:path=" + dir_ / "no-bus"},
        {"no address and no bus in the runtime directory", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qntest::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
        Recorder recorder;
        EXPECT_FALSE(StartStatusNotifier(session_.Window(), u"QuorNotify64"));
        // Setting an observer returns the one before it. Getting this round's recorder back shows
        // that the failed start put nothing in its place.
        EXPECT_EQ(SetShellObserver(&recorder), &recorder) << "the shell's observer is left as it was";
        UpdateTrayTooltip();
        EXPECT_EQ(ModelTip(session_.Window()), kTitle + u8"(연결 안 됨)") << "the tray model goes on";
    }
    EXPECT_FALSE(StartStatusNotifier(0, u"QuorNotify64")) << "no window";
    StartTray();
    // The first start is still running here; in the icon test a start after a stop succeeds.
    EXPECT_FALSE(StartStatusNotifier(session_.Window(), u"QuorNotify64")) << "a second start";
}

// ---- The mouse -----------------------------------------------------------------------------------------

TEST_F(StatusNotifier, MouseOnTheIconReachesTheProgramAsTheShellsMessages) {
    Recorder& recorder = recorder_.emplace();
    auto [host, item] = HostWithItem();
    ASSERT_TRUE(item.isObject());
    struct Click {
        std::string method;
        std::chrono::milliseconds pauseBefore;
    };
    // The last three numbers are totals for the whole case: how often the window was brought to
    // the front, how often the player was started and how many menus were shown.
    struct Case {
        const char* name;
        std::vector<Click> clicks;
        std::size_t foreground;
        std::size_t started;
        std::size_t menus;
    };
    // Every left or right click brings the window to the front, so a double click counts 2 there
    // but starts the player once. With three quick clicks the third begins a new count: 3 to the
    // front and still one start. A pause of 700 ms keeps two clicks apart, and nothing is started.
    const Case cases[] = {
        {"one click", {{"Activate", 0ms}}, 1, 0, 0},
        {"double click starts the player", {{"Activate", 0ms}, {"Activate", 0ms}}, 2, 1, 0},
        {"two clicks further apart than the double-click time", {{"Activate", 0ms}, {"Activate", 700ms}}, 2, 0, 0},
        {"three clicks: a double click and a click", {{"Activate", 0ms}, {"Activate", 0ms}, {"Activate", 0ms}}, 3, 1, 0},
        {"right click shows the menu", {{"ContextMenu", 0ms}}, 1, 0, 1},
        {"middle click and wheel", {{"SecondaryActivate", 0ms}, {"Scroll", 0ms}}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        snitest::PumpFor(700ms); // no click of the case before counts towards a double click
        recorder.Clear();
        for (const Click& click : c.clicks) {
            snitest::PumpFor(click.pauseBefore);
            // Scroll takes an amount and a direction, the other methods a screen position. The
            // position 300, 20 is the one the shown menu must have.
            const Json::Value args = click.method == "Scroll" ? Args({120, "vertical"}) : Args({300, 20});
            const Json::Value answer = host.Call("item", click.method, click.method == "Scroll" ? "is" : "ii", args);
            EXPECT_FALSE(answer.isMember("error")) << answer.toStyledString();
        }
        // The menu may be shown only after the call was answered. Where none is expected the
        // condition holds at once, and the short wait after it gives an unwanted one the chance to
        // appear.
        snitest::PumpUntil([&] { return recorder.menus.size() >= c.menus; }, 3s);
        snitest::PumpFor(50ms);
        EXPECT_EQ(recorder.foreground.size(), c.foreground);
        for (HWND w : recorder.foreground) EXPECT_EQ(w, session_.Window());
        ASSERT_EQ(recorder.executed.size(), c.started);
        for (const auto& e : recorder.executed) {
            EXPECT_EQ(Utf16ToUtf8(e.file), session_.PlayerProgram());
            EXPECT_EQ(e.parameters, u"");
            EXPECT_TRUE(e.started);
        }
        ASSERT_EQ(recorder.menus.size(), c.menus);
        for (const MenuSnapshot& m : recorder.menus) {
            EXPECT_EQ(m.x, 300);
            EXPECT_EQ(m.y, 20);
            EXPECT_EQ(m.owner, session_.Window());
        }
    }
}

// ---- The menu ------------------------------------------------------------------------------------------

TEST_F(StatusNotifier, MenuLayoutIsTheMenuTheProgramShows) {
    enum class Player { None, LoggedOut, LoggedIn };
    struct Case {
        const char* name;
        Player player;
        std::u16string userName;
        std::int32_t sound;
        std::vector<std::pair<std::u16string, std::u16string>> recent;
        std::vector<std::string> items;
    };
    // Filled in a loop from 0 to 10, so the labels run from "제목0 - 본문" to "제목10 - 본문", followed by
    // the separator that parts them from the fixed items.
    std::vector<std::pair<std::u16string, std::u16string>> eleven;
    std::vector<std::string> elevenItems;
    for (int p = 0; p < 11; ++p) {
        eleven.emplace_back(u"제목" + Utf8ToUtf16(std::to_string(p)), u"본문");
        elevenItems.push_back(u8"*:제목" + std::to_string(p) + u8" - 본문");
    }
    elevenItems.push_back("---");
    // The first case has an account name but no player and still offers the login, so the name
    // appears only when the player is logged in. A menu label treats a single underscore as a
    // mnemonic, so "snake_case" has to be sent as "snake__case" to be shown unchanged.
    const Case cases[] = {
        {"no player module, sound on", Player::None, u"abc", 1, {}, SixWith(u8"로그인", true)},
        {"logged out, sound off", Player::LoggedOut, u"", 0, {}, SixWith(u8"로그인", false)},
        {"logged in with a name, three recent oldest first",
         Player::LoggedIn,
         u"abc",
         1,
         {{u"a", u"1"}, {u"b", u"2"}, {u"c", u"3"}},
         Concat({"*:a - 1", "*:b - 2", "*:c - 3", "---"}, SixWith(u8"로그아웃(abc)", true))},
        {"underscores are shown, not taken as mnemonics",
         Player::LoggedIn,
         u"",
         0,
         {{u"snake_case", u"x_y"}},
         Concat({"*:snake__case - x__y", "---"}, SixWith(u8"로그아웃", false))},
        {"eleven recent, the most that are kept", Player::LoggedOut, u"", 1, eleven,
         Concat(elevenItems, SixWith(u8"로그인", true))},
    };
    auto [host, item] = HostWithItem();
    ASSERT_TRUE(item.isObject());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.player == Player::None) {
            session_.SetPlayerFunctions(nullptr);
            player_.reset();
        } else {
            StartPlayer(c.player == Player::LoggedIn);
        }
        qntest::SetAccountName(c.userName);
        session_.SetNotifySound(c.sound);
        SetRecent(c.recent);
        // Nothing has told the tray of the new state; opening the menu is what makes the program
        // build it again.
        const Json::Value menu = host.OpenMenu();
        ASSERT_TRUE(menu.isMember("layout")) << menu.toStyledString();
        const Json::Value& root = menu["layout"];
        EXPECT_EQ(root["id"].asInt(), 0);
        EXPECT_EQ(root["props"]["children-display"].asString(), "submenu");
        EXPECT_EQ(Describe(root), c.items);
        std::set<int> ids;
        for (const Json::Value& child : root["children"]) {
            EXPECT_TRUE(ids.insert(child["id"].asInt()).second) << "ids are unique";
            EXPECT_TRUE(child["children"].empty());
            if (child["props"]["type"].asString() == "separator") {
                // 0x10000 is the first number that does not fit in 16 bits, so a separator cannot
                // be confused with a command.
                EXPECT_GE(child["id"].asInt(), 0x10000);
            } else {
                // The sound item is a check item whether it is checked or not.
                EXPECT_EQ(child["props"].isMember("toggle-type"), child["id"].asInt() == IDM_NOTIFY_SOUND);
            }
        }
    }
}

TEST_F(StatusNotifier, TheHostLearnsWhenTheMenuChanged) {
    auto [host, item] = HostWithItem();
    ASSERT_TRUE(item.isObject());
    session_.SetNotifySound(1);
    // Asked for its layout alone, before any opening, the menu is the program's.
    Json::Value first;
    first["cmd"] = "layout";
    const Json::Value initial = host.Request(first);
    EXPECT_EQ(Describe(initial["layout"]), SixWith(u8"로그인", true));
    const int revision = initial["revision"].asInt();
    // The first build of the menu counts as a change, which is why the counting below starts at
    // one layout.
    ASSERT_EQ(host.Signals("LayoutUpdated", 1, 5s).size(), 1u);

    // Changes the program makes without telling the tray are found when the host opens the menu: a new
    // tree of ids is a new revision and LayoutUpdated, a changed property of a kept item is that property
    // alone in ItemsPropertiesUpdated.
    struct Step {
        const char* name;
        std::function<void()> change;
        bool needUpdate;
        bool newRevision;
        Json::Value properties; // the ItemsPropertiesUpdated sent, or null for none
    };
    // The signal has two arguments: the changed items, each an id with its new properties, and the
    // removed properties. Here that is the sound item with toggle-state 0, and an empty list.
    Json::Value soundOff = Json::arrayValue;
    {
        Json::Value state;
        state["toggle-state"] = 0;
        soundOff.append(Args({Args({IDM_NOTIFY_SOUND, state})}));
        soundOff.append(Json::arrayValue);
    }
    // The steps build on each other. The last one finds the notification still in the list and
    // must stay silent, because it has already been announced.
    const Step steps[] = {
        {"nothing changed", [] {}, false, false, Json::nullValue},
        {"sound switched off", [this] { session_.SetNotifySound(0); }, true, false, soundOff},
        {"a notification arrived", [this] { SetRecent({{u"새 소식", u"본문"}}); }, true, true, Json::nullValue},
        {"nothing changed again", [] {}, false, false, Json::nullValue},
    };
    std::size_t layouts = 1, properties = 0;
    int lastRevision = revision;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.change();
        const Json::Value answer = host.Call("menu", "AboutToShow", "i", Args({0}));
        EXPECT_EQ(answer["result"].asBool(), s.needUpdate);
        if (s.newRevision) ++layouts;
        if (!s.properties.isNull()) ++properties;
        // The counters are totals, so a step without a new signal finds its count already reached
        // and returns at once.
        const auto signals = host.Signals("LayoutUpdated", static_cast<int>(layouts), 2s);
        ASSERT_EQ(signals.size(), layouts);
        const auto updates = host.Signals("ItemsPropertiesUpdated", static_cast<int>(properties), 2s);
        ASSERT_EQ(updates.size(), properties);
        if (!s.properties.isNull()) {
            EXPECT_EQ(updates.back()["args"], s.properties);
        }
        Json::Value layout;
        layout["cmd"] = "layout";
        const int now = host.Request(layout)["revision"].asInt();
        EXPECT_EQ(now > lastRevision, s.newRevision);
        // The newest LayoutUpdated has to carry the revision that a layout request returns, or the
        // host could not tell whether it is up to date.
        EXPECT_EQ(signals.back()["args"][0].asInt(), now);
        lastRevision = now;
    }
    // A group opening that names the root builds the menu too; unknown ids are reported.
    SetRecent({});
    // The answer has two lists: the ids whose menu needs an update and the ids that do not exist.
    // The root is in the first because the notification was just removed, and 4242 is in the
    // second.
    const Json::Value group = host.Call("menu", "AboutToShowGroup", "ai", Args({Args({0, 4242})}));
    EXPECT_EQ(group["result"], Args({Args({0}), Args({4242})}));
}

// What the program tells the shell of its menu reaches the tray at once, with no host asking.
TEST_F(StatusNotifier, TheMenuTheProgramTellsOfIsAnnouncedAtOnce) {
    auto [host, item] = HostWithItem();
    ASSERT_TRUE(item.isObject());
    StartPlayer(false);
    session_.SetNotifySound(1);
    EXPECT_EQ(Describe(host.OpenMenu()["layout"]), SixWith(u8"로그인", true));
    // Taken after the menu was opened, so the signals of the first build are left out and only
    // those caused by UpdateTrayMenu count below.
    const std::size_t layouts = host.Signals("LayoutUpdated").size();

    SetRecent({{u"새 소식", u"본문"}});
    UpdateTrayMenu();
    ASSERT_EQ(host.Signals("LayoutUpdated", static_cast<int>(layouts + 1), 5s).size(), layouts + 1);
    Json::Value layout;
    layout["cmd"] = "layout";
    EXPECT_EQ(Describe(host.Request(layout)["layout"]), Concat({u8"*:새 소식 - 본문", "---"}, SixWith(u8"로그인", true)));

    session_.SetNotifySound(0);
    UpdateTrayMenu();
    const auto updates = host.Signals("ItemsPropertiesUpdated", 1, 5s);
    ASSERT_EQ(updates.size(), 1u);
    // The first argument's first item, and of that the id.
    EXPECT_EQ(updates[0]["args"][0][0][0].asInt(), IDM_NOTIFY_SOUND);
    EXPECT_EQ(host.Signals("LayoutUpdated").size(), layouts + 1) << "a check state is no new layout";
}

TEST_F(StatusNotifier, ItemsCanBeAskedOneByOne) {
    auto [host, item] = HostWithItem();
    ASSERT_TRUE(item.isObject());
    StartPlayer(true);
    qntest::SetAccountName(u"abc");
    session_.SetNotifySound(1);
    // Items are answered from the built menu, so the login name and the sound state set above must
    // get into it first.
    host.OpenMenu();
    struct Case {
        int id;
        const char* property;
        Json::Value value; // null: an error
    };
    // The exit item is no check item, so asking for its toggle-state is an error and not a default
    // value. An unknown id is an error too.
    const Case cases[] = {
        {IDM_LOGIN, "label", u8"로그아웃(abc)"}, {IDM_NOTIFY_SOUND, "toggle-type", "checkmark"}, {IDM_NOTIFY_SOUND, "toggle-state", 1},
        {IDM_EXIT, "enabled", true},            {IDM_EXIT, "toggle-state", Json::nullValue}, {4242, "label", Json::nullValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + c.property);
        const Json::Value answer = host.Call("menu", "GetProperty", "is", Args({c.id, c.property}));
        if (c.value.isNull()) {
            EXPECT_TRUE(answer.isMember("error"));
        } else {
            EXPECT_EQ(answer["result"], c.value) << answer.toStyledString();
        }
    }
    // Asked as a group, the unknown id is simply left out and causes no error, and only the
    // requested property comes back for the other two.
    const Json::Value group =
        host.Call("menu", "GetGroupProperties", "aias", Args({Args({IDM_RUN_PLAYER, IDM_EXIT, 4242}), Args({"label"})}));
    Json::Value expected(Json::arrayValue);
    Json::Value run, exit;
    run["label"] = u8"쿼르플레이어 실행";
    exit["label"] = u8"종료";
    expected.append(Args({IDM_RUN_PLAYER, run}));
    expected.append(Args({IDM_EXIT, exit}));
    EXPECT_EQ(group["result"], expected);
}

TEST_F(StatusNotifier, ClickingAMenuItemRunsItsCommand) {
    Recorder& recorder = recorder_.emplace();
    auto [host, item] = HostWithItem();
    ASSERT_TRUE(item.isObject());
    StartPlayer(false);
    SetRecent({{u"a", u"1"}, {u"b", u"2"}});
    const Json::Value layout = host.OpenMenu()["layout"];
    // The ids of separators and notifications are given by the menu, so they are looked up; -1
    // stands for not found.
    int separator = -1, second = -1;
    for (const Json::Value& child : layout["children"]) {
        if (child["props"]["type"].asString() == "separator") separator = child["id"].asInt();
        if (child["props"]["label"].asString() == "b - 2") second = child["id"].asInt();
    }
    ASSERT_NE(separator, -1);
    ASSERT_NE(second, -1);

    // The arguments of EventGroup: one array that holds a single event of id, event name, data and
    // time. The three nested levels are the argument list, the array and the event.
    auto clicked = [](int id) { return Args({Args({Args({id, "clicked", "", 0})})}); };
    struct Case {
        const char* name;
        std::string method;
        Json::Value args;
        bool error;
        Json::Value result;
        // The setting expected after the case. It carries over: the first case switches it off, it
        // stays 0 through the single events, and the group event switches it back to 1.
        std::int32_t sound;
        std::vector<std::string> started; // the player program's arguments
    };
    // The order matters because of the sound setting. "None" is the answer of a method that
    // returns nothing. EventGroup returns the ids it did not know, so a bad id in a group is
    // listed, whereas the same id in a single event is an error.
    const Case cases[] = {
        {"the sound item switches the sound off", "Event", Args({IDM_NOTIFY_SOUND, "clicked", "", 0}), false, "None", 0, {}},
        {"a recent notification opens its link", "Event", Args({second, "clicked", "", 0}), false, "None", 0,
         {"live://b"}},
        {"run the player", "Event", Args({IDM_RUN_PLAYER, "clicked", "", 0}), false, "None", 0, {""}},
        {"a separator does nothing", "Event", Args({separator, "clicked", "", 0}), false, "None", 0, {}},
        {"hovering does nothing", "Event", Args({IDM_NOTIFY_SOUND, "hovered", "", 0}), false, "None", 0, {}},
        {"an unknown item is an error", "Event", Args({4242, "clicked", "", 0}), true, Json::nullValue, 0, {}},
        {"a group of events: the sound item again", "EventGroup", clicked(IDM_NOTIFY_SOUND), false, Args({}), 1, {}},
        {"a group with an unknown item names it", "EventGroup", clicked(4242), false, Args({4242}), 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The ids looked up before the loop are used after every reopening, so this also relies on
        // unchanged entries keeping their ids when the menu is built again.
        host.OpenMenu();
        recorder.Clear();
        const Json::Value answer = host.Call("menu", c.method, c.method == "Event" ? "isvu" : "a(isvu)", c.args);
        EXPECT_EQ(answer.isMember("error"), c.error) << answer.toStyledString();
        if (!c.error) {
            EXPECT_EQ(answer["result"], c.result);
        }
        // The command may run only after the answer was sent, so the messages are dispatched a
        // little longer before the effects are checked.
        snitest::PumpFor(30ms);
        EXPECT_EQ(session_.NotifySound(), c.sound);
        std::vector<std::string> started;
        for (const auto& e : recorder.executed) {
            EXPECT_EQ(Utf16ToUtf8(e.file), session_.PlayerProgram());
            EXPECT_TRUE(e.started);
            started.push_back(Utf16ToUtf8(e.parameters));
        }
        // An empty list means nothing was started; a list with one empty string means one start
        // without arguments.
        EXPECT_EQ(started, c.started);
    }
}

TEST_F(StatusNotifier, MenuOfABusyProgramFallsBackToTheLastOne) {
    auto [host, item] = HostWithItem();
    ASSERT_TRUE(item.isObject());
    session_.SetNotifySound(1);
    EXPECT_EQ(Describe(host.OpenMenu()["layout"]), SixWith(u8"로그인", true));
    // The tray is not told, so its last menu still has the sound checked while the program already
    // has it off.
    session_.SetNotifySound(0);
    // The window's thread is busy elsewhere: nobody builds the menu, and the tray gets the last one in time.
    Json::Value request;
    request["cmd"] = "call";
    request["target"] = "menu";
    request["method"] = "AboutToShow";
    request["signature"] = "i";
    request["args"] = Args({0});
    std::promise<Json::Value> answer;
    auto future = answer.get_future();
    // Asked from another thread, so that this one, which runs the window, does not dispatch meanwhile.
    std::thread asker([&] { answer.set_value(host.Request(request, 10s)); });
    // Blocks this thread without dispatching. Eight seconds is less than the ten the request
    // itself may take, so being ready means a real answer came and not the request's own timeout.
    const bool done = future.wait_for(8s) == std::future_status::ready;
    // Comes before the assertion, because leaving the test with a thread that is not joined would
    // end the process. It returns in any case, since the request is limited in time.
    asker.join();
    ASSERT_TRUE(done) << "the tray was kept waiting";
    const Json::Value result = future.get();
    EXPECT_EQ(result["result"], false) << result.toStyledString() << "the menu stayed as it was";
    Json::Value layout;
    layout["cmd"] = "layout";
    // This request is made on the window's own thread, which dispatches while it waits, so the
    // menu can be built again and shows the sound off.
    EXPECT_EQ(Describe(host.Request(layout)["layout"]), SixWith(u8"로그인", false))
        << "once the program runs again the menu is current";
}

} // namespace
