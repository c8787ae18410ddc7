// The tray icon, its tooltip and its context menu, seen through the shell's observer as a desktop tray
// would see them: first the icon object with its own window, table and history, then the program's icon
// as its window procedure makes and drives it, with the development player module answering whether
// someone is logged in.
#include "app/tray_icon.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>
#include <memory>

#include "app/notification_history.h"
#include "app/tray_menu.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "player/links/dev_player.h"
#include "support/app_session.h"
#include "support/shell_recorder.h"
#include "support/tray_menu_items.h"
#include "support/test_support.h"

namespace {

using namespace platform;

const std::u16string kTitle = u"오르빅TV va vir-64비트";

using Recorder = qntest::ShellRecorder;
using qntest::Concat;
using qntest::IsPushClientRegistered;
using qntest::SessionPushState;
using qntest::kSix;
using qntest::SixWith;

// Takes messages off the queue without dispatching them, so the window procedure does not act on
// them. The limit of 1000 keeps a queue that never runs dry from hanging the test.
std::vector<MSG> TakeMessages() {
    std::vector<MSG> out;
    MSG msg;
    for (int i = 0; i < 1000 && PeekMessage(msg); ++i) out.push_back(msg);
    return out;
}

// Empties the whole queue, not just the commands, so a second call sees only what was posted after
// the first. Commands for other windows are dropped from the result.
std::vector<WPARAM> PostedCommands(HWND window) {
    std::vector<WPARAM> out;
    for (const MSG& m : TakeMessages())
        if (m.message == WM_COMMAND && m.hwnd == window) out.push_back(m.wParam);
    return out;
}

// "id:text", "---" for a separator, "[x]" in front of a checked item.
std::vector<std::string> Describe(const std::vector<MenuItemSnapshot>& items) {
    // The text leaves out an item's data and whether it is a check item at all; the tests that
    // care about those look at the snapshots themselves.
    std::vector<std::string> out;
    for (const MenuItemSnapshot& i : items) {
        if (i.separator()) out.push_back("---");
        else out.push_back((i.checked() ? "[x]" : "") + std::to_string(i.id) + ":" + Utf16ToUtf8(i.text));
    }
    return out;
}

// ==== The icon object: its own window, settings, menu table and history ==================================

// The state the test's menu table gives at a display (the items' functions take no context).
struct TestMenuState {
    // Without a value the item's function returns nothing, and the menu keeps the text it already
    // has for that item.
    std::optional<std::u16string> loginLabel;
    bool soundOn = false;
};
// The lambdas of the test menu capture nothing, so they read their state from here. SetUp resets
// it, and a test must set it before the display that should show it.
TestMenuState g_menuState;

// Six entries, four commands and two separators, which have to agree with kSix and SixWith, since
// the tests compare the shown menu with those. No entry has work to run: the icon only posts the
// chosen id to its window, and that post is what the tests look at.
const TrayMenuItem kTestMenu[] = {
    {IDM_RUN_PLAYER, u"쿼르플레이어 실행", nullptr, nullptr, nullptr},
    {IDM_LOGIN, u"로그인", nullptr, []() -> std::optional<std::u16string> { return g_menuState.loginLabel; }, nullptr},
    {0, u"", nullptr, nullptr, nullptr},
    {IDM_NOTIFY_SOUND, u"알림 시 소리 출력", nullptr, nullptr, [] { return g_menuState.soundOn; }},
    {0, u"", nullptr, nullptr, nullptr},
    {IDM_EXIT, u"종료", nullptr, nullptr, nullptr},
};

// Not the program's message, icon or title, so that the icon shows only what it is given.
constexpr UINT kTestCallbackMessage = WM_USER + 77;
constexpr int kTestIconId = 107; // the one icon resource there is
const std::u16string kTestTitle = u"시험 아이콘";

class TrayIcon : public ::testing::Test {
protected:
    // The window gets the default procedure, so nothing of the program reacts to what the icon
    // posts. Emptying the queue afterwards keeps messages from the window's creation out of the
    // first check.
    void SetUp() override {
        g_menuState = {};
        window_ = CreateWindowWithProc(DefWindowProc);
        ASSERT_NE(window_, 0u);
        TakeMessages();
    }
    // The icon goes before its window, so that its removal still names a window that exists. The
    // last emptying keeps leftovers from reaching the next test.
    void TearDown() override {
        icon_.reset();
        DestroyWindow(window_);
        TakeMessages();
    }

    // Makes the icon at the first call and not in SetUp, so a test decides whether its recorder
    // sees the icon being added: recorder first to see it, Icon() first to leave it out.
    CTrayIcon& Icon() {
        if (!icon_)
            icon_ = std::make_unique<CTrayIcon>(TrayIconSettings{window_, kTestIconId, kTestCallbackMessage, kTestTitle},
                                                TrayMenuTable{kTestMenu, std::size(kTestMenu)}, history_);
        return *icon_;
    }
    void AddRecent(const std::u16string& title, const std::u16string& text) {
        history_.AddRecent(title, text, u"live://" + title);
    }
    // Right button up on the icon; the menu that the observer saw.
    MenuSnapshot ShowMenu(Recorder& observer) {
        // The icon must exist before the menus are counted and the message is sent. 0x0205 is
        // WM_RBUTTONUP, and the menu is recorded before HandleNotify returns, so no messages need
        // pumping.
        CTrayIcon& icon = Icon();
        const std::size_t before = observer.menus.size();
        icon.HandleNotify(0x0205);
        EXPECT_EQ(observer.menus.size(), before + 1);
        // The expectation above does not stop the helper, so an empty snapshot is returned when no
        // menu came; calling back() on an empty vector would be undefined.
        return observer.menus.empty() ? MenuSnapshot{} : observer.menus.back();
    }

    HWND window_ = 0;
    // The icon reads this history at each display, as entries added or cleared after its creation
    // show up in the next menu. It is declared before icon_ and therefore outlives it.
    NotificationHistory history_;
    std::unique_ptr<CTrayIcon> icon_;
};

TEST_F(TrayIcon, IsAddedChangedAndRemovedWithTheRecordItIsGiven) {
    Recorder observer;
    // These two lines cause the three recorded calls: making the icon adds it, SetTip modifies it,
    // and destroying the object deletes it.
    Icon().SetTip(u"tip");
    icon_.reset();

    ASSERT_EQ(observer.icons.size(), 3u);
    const NOTIFYICONDATA& added = observer.icons[0].data;
    EXPECT_EQ(observer.icons[0].message, NIM_ADD);
    EXPECT_TRUE(observer.icons[0].accepted);
    EXPECT_EQ(added.cbSize, sizeof(NOTIFYICONDATA));
    EXPECT_EQ(added.hWnd, window_);
    EXPECT_EQ(added.uID, 0u);
    // 7 is NIF_MESSAGE (1), NIF_ICON (2) and NIF_TIP (4) together: the adding call has to supply
    // all three fields.
    EXPECT_EQ(added.uFlags, 7u);
    EXPECT_EQ(added.uCallbackMessage, kTestCallbackMessage);
    EXPECT_EQ(added.hIcon, LoadIcon(kTestIconId));
    EXPECT_NE(added.hIcon, 0u);
    EXPECT_EQ(NotifyIconTip(added), kTestTitle);
    // The rest of the buffer must be zero up to its end, not just the unit after the title.
    EXPECT_TRUE(std::all_of(added.szTip + kTestTitle.size(), std::end(added.szTip), [](char16_t c) { return c == 0; }));

    EXPECT_EQ(observer.icons[1].message, NIM_MODIFY);
    // 4 is NIF_TIP alone, so the callback message and the picture given at the start stay as they
    // are.
    EXPECT_EQ(observer.icons[1].data.uFlags, 4u);
    EXPECT_EQ(NotifyIconTip(observer.icons[1].data), u"tip");
    EXPECT_TRUE(std::all_of(observer.icons[1].data.szTip + 3, std::end(observer.icons[1].data.szTip),
                            [](char16_t c) { return c == 0; }))
        << "the old, longer tooltip must not show through";

    EXPECT_EQ(observer.icons[2].message, NIM_DELETE);
    // A removal needs no valid fields besides the window and the id that name the icon.
    EXPECT_EQ(observer.icons[2].data.uFlags, 0u);
    EXPECT_TRUE(observer.icons[2].accepted);
    EXPECT_TRUE(GetNotifyIcons().empty());
}

TEST_F(TrayIcon, TipIsCutAt127UnitsAndNeverSplitsACharacter) {
    // 126 letters and a surrogate pair make 128 units. A plain cut at 127 would keep the first
    // half of the pair, so the whole emoji has to go and 126 units remain.
    const std::u16string emoji = std::u16string(126, u'e') + u"😀";
    struct Case {
        const char* name;
        std::u16string text;
        std::u16string shown;
    };
    const Case cases[] = {
        {"short", u"abc", u"abc"},
        {"exactly 127 units", std::u16string(127, u'n'), std::u16string(127, u'n')},
        {"200 units", std::u16string(200, u'n'), std::u16string(127, u'n')},
        {"an emoji across the 127th unit", emoji, std::u16string(126, u'e')},
    };
    // One icon serves all the cases, so the short text in the first is followed by longer ones,
    // and each case checks what the shell holds after SetTip, not what was passed in.
    CTrayIcon& icon = Icon();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        icon.SetTip(c.text);
        const auto shown = GetNotifyIcon(window_, 0);
        ASSERT_TRUE(shown);
        EXPECT_EQ(NotifyIconTip(*shown), c.shown);
    }
}

TEST_F(TrayIcon, MouseMessagesOnTheIcon) {
    struct Case {
        const char* name;
        std::vector<LPARAM> messages;
        // How often the window is brought to the foreground. The left button going down, the
        // double click and the right button going up each do it once; the other messages do not.
        std::size_t foreground;
        std::vector<WPARAM> posted;
        std::size_t menus;
    };
    const std::vector<WPARAM> run = {static_cast<WPARAM>(IDM_RUN_PLAYER)};
    // The values are the Windows mouse messages: 0x0201 and 0x0202 are left down and up, 0x0203
    // the double click, 0x0205 right up. A real double click therefore gives two foreground calls
    // but one command. In 0x00010203 only the low word, 0x0203, is the message, so it must act
    // like the plain double click.
    const Case cases[] = {
        {"left button down", {0x0201}, 1, {}, 0},
        {"double click as the shell delivers it", {0x0201, 0x0202, 0x0203, 0x0202}, 2, run, 0},
        {"double click alone", {0x0203}, 1, run, 0},
        {"double click with the icon id in the high word", {0x00010203}, 1, run, 0},
        {"right button up", {0x0205}, 1, {}, 1},
        {"movement, other buttons, wheel", {0x0200, 0x0202, 0x0204, 0x0206, 0x0207, 0x0208, 0x0209, 0x020A}, 0, {}, 0},
    };
    CTrayIcon& icon = Icon();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What an earlier case left in the queue would otherwise count as posted by this one; the
        // fresh recorder does the same for the foreground calls and menus.
        TakeMessages();
        Recorder observer;
        for (LPARAM m : c.messages) icon.HandleNotify(m);
        EXPECT_EQ(observer.foreground.size(), c.foreground);
        for (HWND w : observer.foreground) EXPECT_EQ(w, window_);
        EXPECT_EQ(PostedCommands(window_), c.posted);
        EXPECT_EQ(observer.menus.size(), c.menus);
    }
}

TEST_F(TrayIcon, MenuShowsAtTheCursorForTheWindow) {
    Recorder observer;
    // The right-button message carries no position, so the menu takes its place from the cursor,
    // which is set here to a point that could not come from a default of zero.
    SetCursorPos(1280, 1010);
    const MenuSnapshot shown = ShowMenu(observer);
    EXPECT_EQ(shown.owner, window_);
    EXPECT_EQ(shown.flags, 0u);
    EXPECT_EQ(shown.x, 1280);
    EXPECT_EQ(shown.y, 1010);
    // On Windows a tray menu whose owner is not the foreground window stays open when the user
    // clicks elsewhere, so the window must be brought forward for the display.
    ASSERT_EQ(observer.foreground.size(), 1u);
    EXPECT_EQ(observer.foreground[0], window_);
    EXPECT_FALSE(IsMenu(shown.menu)) << "the menu is destroyed once it was shown";
}

// The table's items give their text and check mark at each display; an item without a text of its own
// keeps the resource's.
TEST_F(TrayIcon, TheTablesStateAppliesAtEachDisplay) {
    struct Case {
        const char* name;
        std::optional<std::u16string> login;
        bool sound;
        std::vector<std::string> items;
    };
    // The third case follows one with a text of its own and has none again. It fails if a display
    // writes its text into something that the next display starts from.
    const Case cases[] = {
        {"the resource's texts", std::nullopt, false, SixWith(u8"로그인", false)},
        {"a text of the item's own, checked", u"로그아웃(abc)", true, SixWith(u8"로그아웃(abc)", true)},
        {"back to the resource's text", std::nullopt, true, SixWith(u8"로그인", true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_menuState = {c.login, c.sound};
        Recorder observer;
        EXPECT_EQ(Describe(ShowMenu(observer).items), c.items);
    }
}

TEST_F(TrayIcon, RecentNotificationsStandAboveOldestFirst) {
    struct Case {
        const char* name;
        std::size_t count;
    };
    // The cases only fill the history up to its limit; none of them adds a twelfth entry.
    const Case cases[] = {{"none", 0}, {"one", 1}, {"three", 3}, {"eleven, the most that are kept", 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The icon stays the same through all cases, so clearing the history here also shows that
        // entry ids start again at 20000 in each menu and do not run on.
        history_.Clear();
        std::vector<std::string> expected;
        for (std::size_t p = 0; p < c.count; ++p) {
            AddRecent(u"제목" + Utf8ToUtf16(std::to_string(p)), u"text " + Utf8ToUtf16(std::to_string(p)));
            // An entry's id is 20000 plus its place from the top, and its text is title, " - " and
            // body: for p = 2 that is "20002:제목2 - text 2".
            expected.push_back(std::to_string(20000 + p) + u8":제목" + std::to_string(p) + " - text " + std::to_string(p));
        }
        // The separator belongs to the entries: with an empty history the menu must begin directly
        // with the table's first item.
        if (c.count > 0) expected.push_back("---");
        Recorder observer;
        EXPECT_EQ(Describe(ShowMenu(observer).items), Concat(expected, kSix));
    }
}

TEST_F(TrayIcon, TheChosenItemArrivesAsACommand) {
    AddRecent(u"a", u"1");
    AddRecent(u"b", u"2");
    struct Case {
        const char* name;
        // What the recorder answers in the user's place when the menu is shown; without a value
        // the menu is closed with no choice.
        std::optional<UINT> choice;
        std::vector<WPARAM> posted;
    };
    // Two entries take the ids 20000 and 20001. So 20001 is posted as it stands, while 20002, one
    // past the last entry, is not in the menu and must post nothing.
    const Case cases[] = {
        {"a recent notification", 20001u, {20001}},
        {"the sound item", static_cast<UINT>(IDM_NOTIFY_SOUND), {static_cast<WPARAM>(IDM_NOTIFY_SOUND)}},
        {"exit", static_cast<UINT>(IDM_EXIT), {static_cast<WPARAM>(IDM_EXIT)}},
        {"dismissed", std::nullopt, {}},
        {"a recent id the menu does not hold", 20002u, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakeMessages();
        Recorder observer;
        observer.choice = c.choice;
        ShowMenu(observer);
        EXPECT_EQ(PostedCommands(window_), c.posted);
    }
}

// Each entry carries its notification as the item's data, apart from its neighbours and from a later
// entry with the same texts; the sound item is a check item on or off.
TEST_F(TrayIcon, EntriesCarryTheirNotificationAndTheSoundItemIsACheckItem) {
    // Two entries with equal texts, so that only their data can tell them apart.
    AddRecent(u"a", u"1");
    AddRecent(u"a", u"1");
    for (const bool sound : {false, true}) {
        SCOPED_TRACE(sound);
        g_menuState.soundOn = sound;
        Recorder observer;
        const MenuSnapshot menu = ShowMenu(observer);
        // Two entries, their separator and the six items of the table.
        ASSERT_EQ(menu.items.size(), 9u);
        EXPECT_NE(menu.items[0].data, 0u);
        EXPECT_NE(menu.items[1].data, 0u);
        EXPECT_NE(menu.items[0].data, menu.items[1].data);
        // The data is the entry's serial in the history, which stays with the notification,
        // whereas the menu id only gives its place in this one menu.
        EXPECT_EQ(menu.items[0].data, history_.Recent()[0].serial);
        for (const MenuItemSnapshot& item : menu.items) {
            // Being a check item and being checked are separate properties: the sound item must be
            // a check item even while it is off, and no other item may be one.
            EXPECT_EQ(item.checkItem, item.id == static_cast<UINT>(IDM_NOTIFY_SOUND)) << item.id;
            if (item.id == static_cast<UINT>(IDM_NOTIFY_SOUND)) {
                EXPECT_EQ(item.checked(), sound);
            }
        }
    }
}

// The shell is told the menu a display would show, for the icon's window, and nothing once it is gone.
TEST_F(TrayIcon, UpdateTellsTheShellTheMenuWhileTheWindowLives) {
    g_menuState = {u"로그아웃", true};
    AddRecent(u"새 소식", u"본문");
    // The icon is made before the recorder starts, so the only menu recorded is the one from
    // UpdateMenu.
    CTrayIcon& icon = Icon();
    Recorder observer;
    icon.UpdateMenu();
    ASSERT_EQ(observer.iconMenus.size(), 1u);
    EXPECT_EQ(observer.iconMenus[0].owner, window_);
    EXPECT_EQ(Describe(observer.iconMenus[0].items), Concat({u8"20000:새 소식 - 본문", "---"}, SixWith(u8"로그아웃", true)));
    EXPECT_TRUE(observer.menus.empty()) << "nothing is shown";

    observer.Clear();
    // Only the window goes here; the icon object lives on and must notice by itself that its owner
    // is gone. TearDown then destroys the same window a second time.
    DestroyWindow(window_);
    icon.UpdateMenu();
    EXPECT_TRUE(observer.iconMenus.empty());
}

// ==== The program's icon: made, fed and driven by the window procedure ===================================

class Tray : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(session_.OpenWindow(), 0u); }
    // The session ends before the player module goes, since the session was handed the module's
    // functions and could still call them while it closes.
    void TearDown() override {
        session_.End();
        player_.reset();
    }

    HWND Window() const { return session_.Window(); }
    void CreateMqttClient() { ASSERT_TRUE(qntest::CreateUnconnectedPushClient("tray-test")); }
    // The module is configured before it is made, and its functions must be there before the
    // session gets them. Callers that already have a player use StopPlayer first.
    void StartPlayer(bool loggedIn) {
        Json::Value config;
        config["loggedIn"] = loggedIn;
        player_ = std::make_unique<qntest::DevPlayer>(dir_, config);
        ASSERT_TRUE(player_->functions());
        session_.SetPlayerFunctions(player_->functions());
    }
    // The session lets go of the functions before the module that provides them is destroyed; the
    // other order would leave it with dangling pointers.
    void StopPlayer() {
        session_.SetPlayerFunctions(nullptr);
        player_.reset();
    }
    void AddRecent(const std::u16string& title, const std::u16string& text) { session_.AddRecent(title, text); }
    // The mouse on the program's icon, as the shell tells its window.
    void Mouse(LPARAM message) { SendMessage(Window(), WM_TRAY_NOTIFY, 0, message); }
    // Right button up on the icon (added first when there is none); the menu that the observer saw.
    MenuSnapshot ShowMenu(Recorder& observer) {
        // Unlike the other fixture's helper, this one goes through the window procedure, which
        // shows a menu only if the program has an icon. SendMessage returns after the message was
        // handled, so the menu is already recorded.
        if (!session_.HasTrayIcon()) session_.AddTrayIcon();
        const std::size_t before = observer.menus.size();
        Mouse(0x0205);
        EXPECT_EQ(observer.menus.size(), before + 1);
        return observer.menus.empty() ? MenuSnapshot{} : observer.menus.back();
    }

    qntest::AppSession session_;
    qntest::TempDir dir_;
    // The path is built from dir_, so this member must stay declared after it. The order also
    // restores the environment variable before the directory is removed.
    qntest::ScopedEnv standinLog_{"QN_STANDIN_LOG", dir_ / "standin.jsonl"};
    std::unique_ptr<qntest::DevPlayer> player_;
};

TEST_F(Tray, TooltipShowsConnectionStateOrAccountName) {
    const std::u16string longName(200, u'n');
    // The title takes 17 units and the opening parenthesis one, which leaves 109 of the 127 for
    // the name and none for the closing parenthesis.
    const std::u16string cutName(127 - 17 - 1, u'n');
    // An emoji whose two halves would straddle the 127th unit.
    const std::u16string emojiName = std::u16string(127 - 17 - 2, u'e') + u"😀";
    struct Case {
        const char* name;
        bool client;
        std::u16string userName;
        std::u16string tip;
    };
    const Case cases[] = {
        {"no client", false, u"", u"오르빅TV va vir-64비트(연결 안 됨)"},
        {"no client hides a known name", false, u"abc", u"오르빅TV va vir-64비트(연결 안 됨)"},
        {"client and name", true, u"abc", u"오르빅TV va vir-64비트(abc)"},
        {"client, name not fetched", true, u"", u"오르빅TV va vir-64비트"},
        {"Korean name", true, u"시청자", u"오르빅TV va vir-64비트(시청자)"},
        {"long name cut at 127 units, closing parenthesis lost", true, longName, kTitle + u"(" + cutName},
        {"a cut never splits a character", true, emojiName, kTitle + u"(" + emojiName.substr(0, emojiName.size() - 2)},
    };
    session_.AddTrayIcon();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tooltip depends on whether a push channel exists, so it is made or closed only where
        // a case differs from the state the case before it left.
        if (c.client && !HasPushChannel()) CreateMqttClient();
        if (!c.client && HasPushChannel()) ClosePushChannel();
        qntest::SetAccountName(c.userName);
        // The recorder starts after the channel and the name are set, so the single call it must
        // hold is the one from UpdateTrayTooltip.
        Recorder observer;
        UpdateTrayTooltip();
        ASSERT_EQ(observer.icons.size(), 1u);
        EXPECT_EQ(observer.icons[0].message, NIM_MODIFY);
        EXPECT_EQ(observer.icons[0].data.uFlags, NIF_TIP);
        EXPECT_LE(NotifyIconTip(observer.icons[0].data).size(), 127u);
        const auto shown = GetNotifyIcon(Window(), 0);
        ASSERT_TRUE(shown);
        EXPECT_EQ(NotifyIconTip(*shown), c.tip);
    }
    // Index 5 is the long name: 17 + 1 + 109 = 127 units. This guards the arithmetic of the
    // expected text itself, and the index must follow if the cases are reordered.
    EXPECT_EQ(cases[5].tip.size(), 127u);
}

// A logout forgets the account's name (the push-service client's) and rewrites the tooltip once, after
// the name is gone; without a player nothing is sent, with or without a registration.
TEST_F(Tray, LogoutRewritesTheTooltipOnceWithoutTheName) {
    // With a push channel in place, the tooltip after the logout is the bare title; without one it
    // would carry the "연결 안 됨" note instead.
    CreateMqttClient();
    session_.AddTrayIcon();
    for (const bool registered : {false, true}) {
        SCOPED_TRACE(registered ? "registered" : "not registered");
        qntest::SetPushClientState(
            PushClientState{registered ? u"srv-id" : u"", registered ? u"srvplat" : u"", u"사용자"},
            PushServiceSettings{"127.0.0.1:1", ""});
        // Puts the name into the tooltip first, before the recorder starts, so the logout has
        // something to remove and this call is not counted.
        UpdateTrayTooltip();
        ASSERT_EQ(NotifyIconTip(*GetNotifyIcon(Window(), 0)), u"오르빅TV va vir-64비트(사용자)");
        Recorder observer;
        LogoutPushClient();
        ASSERT_EQ(observer.icons.size(), 1u);
        EXPECT_EQ(observer.icons[0].message, NIM_MODIFY);
        EXPECT_EQ(NotifyIconTip(observer.icons[0].data), std::u16string(kWindowTitle));
        EXPECT_TRUE(SessionPushState().userName.empty());
        EXPECT_EQ(IsPushClientRegistered(), registered) << "a registration without a player stays";
    }
}

TEST_F(Tray, TooltipWithoutAnIconDoesNothing) {
    Recorder observer;
    UpdateTrayTooltip();
    EXPECT_TRUE(observer.icons.empty());
}

TEST_F(Tray, NewTaskbarBringsTheIconBackWithTheCurrentTooltip) {
    CreateMqttClient();
    qntest::SetAccountName(u"abc");
    // The window must know the taskbar's message before it is announced below, or it would not put
    // its icon back.
    session_.WatchTaskbarCreated();
    session_.AddTrayIcon();
    Recorder observer;

    AnnounceTaskbarCreated();
    // The announcement takes the icons away at once, but the window hears of it only when messages
    // are pumped, so there is a moment with no icon.
    ASSERT_TRUE(GetNotifyIcons().empty());
    PumpMessages();

    const auto icons = GetNotifyIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].hWnd, Window());
    EXPECT_EQ(icons[0].uCallbackMessage, WM_TRAY_NOTIFY);
    EXPECT_EQ(icons[0].hIcon, LoadIcon(IDI_MAIN_ICON));
    EXPECT_EQ(NotifyIconTip(icons[0]), u"오르빅TV va vir-64비트(abc)");
    std::vector<std::pair<UINT, bool>> calls;
    // The new icon is added with the plain title, and the modification after it brings in the
    // account name.
    for (const auto& c : observer.icons) calls.emplace_back(c.message, c.accepted);
    // The old icon went with the old taskbar, so its removal finds nothing.
    EXPECT_EQ(calls, (std::vector<std::pair<UINT, bool>>{{NIM_DELETE, false}, {NIM_ADD, true}, {NIM_MODIFY, true}}));
}

// The program's icon is its window's, with the callback message 1034, icon 107 and its title first.
TEST_F(Tray, RecreatingReplacesTheObjectAndKeepsOneIcon) {
    // The pass without an icon comes first and leaves one behind, which the second pass then
    // replaces.
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "with an icon" : "without an icon");
        if (existing && !session_.HasTrayIcon()) session_.AddTrayIcon();
        Recorder observer;
        RecreateTrayIcon();
        ASSERT_TRUE(session_.HasTrayIcon());
        const auto icons = GetNotifyIcons();
        ASSERT_EQ(icons.size(), 1u);
        EXPECT_EQ(NotifyIconTip(icons[0]), u"오르빅TV va vir-64비트(연결 안 됨)");
        EXPECT_EQ(icons[0].hWnd, Window());
        // The number is written out, WM_USER (1024) plus 10, so a changed constant fails here even
        // though the other tests, which use its name, would still pass.
        EXPECT_EQ(icons[0].uCallbackMessage, 1034u);
        EXPECT_EQ(icons[0].hIcon, LoadIcon(107));
        // With an icon already there, other calls may come before the adding one, so it is
        // searched for and not taken from a fixed place.
        const auto added = std::find_if(observer.icons.begin(), observer.icons.end(),
                                        [](const auto& c) { return c.message == NIM_ADD; });
        ASSERT_NE(added, observer.icons.end());
        EXPECT_EQ(NotifyIconTip(added->data), kTitle);
    }
}

// The mouse reaches the icon through the window's callback message; without an icon nothing happens.
TEST_F(Tray, TheWindowPassesTheMouseToItsIcon) {
    for (const bool icon : {false, true}) {
        SCOPED_TRACE(icon ? "with an icon" : "without an icon");
        if (icon) session_.AddTrayIcon();
        TakeMessages();
        Recorder observer;
        // The double click should post the start command and the right button show the menu; each
        // also brings the window forward, hence two foreground calls with an icon.
        Mouse(0x0203);
        Mouse(0x0205);
        EXPECT_EQ(observer.foreground.size(), icon ? 2u : 0u);
        EXPECT_EQ(PostedCommands(Window()), icon ? std::vector<WPARAM>{static_cast<WPARAM>(IDM_RUN_PLAYER)} : std::vector<WPARAM>{});
        EXPECT_EQ(observer.menus.size(), icon ? 1u : 0u);
    }
}

// ---- The menu ------------------------------------------------------------------------------------------

TEST_F(Tray, LoginAndSoundItemsFollowTheState) {
    enum class Player { None, LoggedOut, LoggedIn };
    struct Case {
        const char* name;
        Player player;
        std::u16string userName;
        std::int32_t sound;
        std::vector<std::string> items;
    };
    // The account name shows only while the player says someone is logged in: the first two cases
    // have the name "abc" and still offer "로그인". The sound setting is varied along with them,
    // including a value other than 0 and 1.
    const Case cases[] = {
        {"no player module", Player::None, u"abc", 1, SixWith(u8"로그인", true)},
        {"logged out", Player::LoggedOut, u"abc", 0, SixWith(u8"로그인", false)},
        {"logged in, name not fetched", Player::LoggedIn, u"", 1, SixWith(u8"로그아웃", true)},
        {"logged in with name", Player::LoggedIn, u"abc", 0, SixWith(u8"로그아웃(abc)", false)},
        {"any non-zero sound value checks", Player::LoggedIn, u"시청자", 7, SixWith(u8"로그아웃(시청자)", true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old module goes before the next is made, and without a player in the case the
        // session is left with no functions at all.
        StopPlayer();
        if (c.player != Player::None) StartPlayer(c.player == Player::LoggedIn);
        qntest::SetAccountName(c.userName);
        session_.SetNotifySound(c.sound);
        Recorder observer;
        EXPECT_EQ(Describe(ShowMenu(observer).items), c.items);
    }
}

TEST_F(Tray, RecentNotificationsOfTheHistoryStandAboveOldestFirst) {
    // kSix is the menu with the sound unchecked and the login text, so the setting has to be off
    // and no player is started.
    session_.SetNotifySound(0);
    for (const std::size_t count : {std::size_t{0}, std::size_t{3}}) {
        SCOPED_TRACE(count);
        session_.Notifications().Clear();
        std::vector<std::string> expected;
        for (std::size_t p = 0; p < count; ++p) {
            AddRecent(u"제목" + Utf8ToUtf16(std::to_string(p)), u"text " + Utf8ToUtf16(std::to_string(p)));
            expected.push_back(std::to_string(20000 + p) + u8":제목" + std::to_string(p) + " - text " + std::to_string(p));
        }
        if (count > 0) expected.push_back("---");
        Recorder observer;
        EXPECT_EQ(Describe(ShowMenu(observer).items), Concat(expected, kSix));
    }
}

TEST_F(Tray, EveryDisplayStartsFromTheResource) {
    StartPlayer(true);
    qntest::SetAccountName(u"abc");
    session_.SetNotifySound(1);
    AddRecent(u"a", u"1");
    AddRecent(u"b", u"2");
    AddRecent(u"c", u"3");
    // The same recorder sees both displays, so the handles and contents of the two menus can be
    // compared at the end.
    Recorder observer;
    const MenuSnapshot first = ShowMenu(observer);
    EXPECT_EQ(Describe(first.items),
              Concat({"20000:a - 1", "20001:b - 2", "20002:c - 3", "---"}, SixWith(u8"로그아웃(abc)", true)));

    // Between the displays the login, the sound and the list all change, so anything left over
    // from the first menu would show in the second.
    StopPlayer();
    StartPlayer(false);
    session_.SetNotifySound(0);
    // The two oldest entries gone.
    session_.Notifications().Clear();
    AddRecent(u"c", u"3");
    const MenuSnapshot second = ShowMenu(observer);
    // The entry "c" had the id 20002 in the first menu and is 20000 here, as ids follow the place
    // in the list.
    EXPECT_EQ(Describe(second.items), Concat({"20000:c - 3", "---"}, SixWith(u8"로그인", false)));
    EXPECT_NE(first.menu, second.menu);
    EXPECT_FALSE(IsMenu(first.menu));
    EXPECT_FALSE(IsMenu(second.menu));
}

// ---- Through the window procedure ---------------------------------------------------------------------

TEST_F(Tray, ChoosingTheSoundItemChecksItInTheNextMenu) {
    session_.SetNotifySound(0);
    Recorder observer;
    EXPECT_EQ(Describe(ShowMenu(observer).items), SixWith(u8"로그인", false));
    // The recorder repeats this choice at each display until it is reset; without the reset below,
    // the last ShowMenu would post the command again.
    observer.choice = static_cast<UINT>(IDM_NOTIFY_SOUND);
    ShowMenu(observer);
    observer.choice.reset();
    // The choice is only posted, so the setting changes when the window procedure gets the command
    // here. It goes from 0 to 1.
    PumpMessages();
    EXPECT_EQ(session_.NotifySound(), 1);
    EXPECT_EQ(Describe(ShowMenu(observer).items), SixWith(u8"로그인", true));
}

TEST_F(Tray, ChoosingARecentNotificationOpensItsLinkInThePlayer) {
    StartPlayer(false);
    session_.SetPlayerProgram(qntest::DevPlayerDir() + "/QuorPlayer64.exe");
    AddRecent(u"a", u"1");
    AddRecent(u"b", u"2");
    Recorder observer;
    // 20001 is the second entry, "b", so its link and not that of the first must reach the player.
    observer.choice = 20001u;
    ShowMenu(observer);
    PumpMessages();
    ASSERT_EQ(observer.executed.size(), 1u);
    EXPECT_EQ(observer.executed[0].file, Utf8ToUtf16(session_.PlayerProgram()));
    EXPECT_EQ(observer.executed[0].parameters, u"live://b");
    EXPECT_TRUE(observer.executed[0].started);
}

// The menu shows a long notification cut to 48 characters and "…"; its command and link are the entry's.
TEST_F(Tray, LongNotificationsAreCutInTheMenuOnly) {
    StartPlayer(false);
    session_.SetPlayerProgram(qntest::DevPlayerDir() + "/QuorPlayer64.exe");
    std::u16string longText;
    for (int i = 0; i < 22; ++i) longText += u"아주 긴 알림 본문 ";
    struct Case {
        const char* name;
        std::u16string title, text;
        std::string shown;
    };
    // Chosen around the limit of 48: "a - " and 44 letters make exactly 48 and stay whole, while
    // "ab - " makes 49, so 43 letters remain and "…" follows as an extra character.
    const std::u16string fortyFour(44, u'x');
    const Case cases[] = {
        {"short", u"공지", u"점검", u8"공지 - 점검"},
        {"exactly 48 characters", u"a", fortyFour, "a - " + std::string(44, 'x')},
        {"49 characters", u"ab", fortyFour, "ab - " + std::string(43, 'x') + u8"…"},
        {"a push of 220 characters", u"새 방송", longText,
         u8"새 방송 - 아주 긴 알림 본문 아주 긴 알림 본문 아주 긴 알림 본문 아주 긴 알림 …"},
    };
    for (const Case& c : cases) AddRecent(c.title, c.text);
    Recorder observer;
    // The fourth entry, the longest one; cut in the menu, it must still lead to its own link.
    observer.choice = 20003u;
    const MenuSnapshot menu = ShowMenu(observer);
    // A fatal check, because the loop below indexes the items by the number of cases.
    ASSERT_GE(menu.items.size(), std::size(cases));
    for (std::size_t p = 0; p < std::size(cases); ++p) {
        SCOPED_TRACE(cases[p].name);
        EXPECT_EQ(Utf16ToUtf8(menu.items[p].text), cases[p].shown);
        EXPECT_EQ(menu.items[p].id, 20000u + p);
    }
    PumpMessages();
    ASSERT_EQ(observer.executed.size(), 1u);
    EXPECT_EQ(observer.executed[0].parameters, u"live://새 방송") << "the cut entry opens its own link";
    EXPECT_EQ(session_.Notifications().Recent()[3].text, longText) << "the history keeps the whole text";
}

// The program's sound item is a check item on or off, as the setting is.
TEST_F(Tray, TheSoundItemIsACheckItemOnOrOff) {
    AddRecent(u"a", u"1");
    for (std::int32_t sound : {0, 1}) {
        SCOPED_TRACE(sound);
        session_.SetNotifySound(sound);
        Recorder observer;
        const MenuSnapshot menu = ShowMenu(observer);
        // One entry, its separator and the table's six items.
        ASSERT_EQ(menu.items.size(), 8u);
        EXPECT_EQ(menu.items[0].data, session_.Notifications().Recent()[0].serial);
        for (const MenuItemSnapshot& item : menu.items) {
            EXPECT_EQ(item.checkItem, item.id == static_cast<UINT>(IDM_NOTIFY_SOUND)) << item.id;
            if (item.id == static_cast<UINT>(IDM_NOTIFY_SOUND)) {
                EXPECT_EQ(item.checked(), sound == 1);
            }
        }
    }
}

// The window procedure tells the shell the menu as soon as what it shows may have changed, before any
// display: a new recent entry, the sound switched, a logout asked by the player.
TEST_F(Tray, TheWindowTellsTheShellItsMenuAfterEveryChange) {
    StartPlayer(true);
    session_.AddTrayIcon();
    session_.SetNotifySound(1);
    Recorder observer;
    struct Step {
        const char* name;
        std::function<void()> act;
        // The menu is expected complete, entries included, so it also shows what earlier steps
        // have left.
        std::vector<std::string> menu; // what the shell is told; empty: nothing
    };
    const HWND window = Window();
    // The steps build on each other: the entry of the first is still in the menu of the second,
    // which switches off the sound that was set on before the loop.
    const Step steps[] = {
        {"a recent entry joined the list",
         [this, window] {
             // Exactly one menu is expected for this step, so adding the entry must not tell the
             // shell by itself; the message posted next does.
             AddRecent(u"새 소식", u"본문");
             PostMessage(window, WM_RECENT_CHANGED, 0, 0);
         },
         Concat({u8"20000:새 소식 - 본문", "---"}, SixWith(u8"로그아웃", true))},
        {"the sound switched off", [window] { PostMessage(window, WM_COMMAND, IDM_NOTIFY_SOUND, 0); },
         Concat({u8"20000:새 소식 - 본문", "---"}, SixWith(u8"로그아웃", false))},
        {"a click on a notification changes nothing", [window] { PostMessage(window, WM_NOTIFICATION_CLICK, 5, 5); }, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Each step is judged by its own messages alone, and exactly one menu per change also
        // rules out telling the shell twice.
        observer.Clear();
        step.act();
        PumpMessages();
        if (step.menu.empty()) {
            EXPECT_TRUE(observer.iconMenus.empty());
            continue;
        }
        ASSERT_EQ(observer.iconMenus.size(), 1u);
        EXPECT_EQ(observer.iconMenus[0].owner, window);
        EXPECT_EQ(Describe(observer.iconMenus[0].items), step.menu);
        EXPECT_TRUE(observer.menus.empty()) << "nothing is shown";
    }
    // Without an icon there is nothing to tell.
    session_.RemoveTrayIcon();
    observer.Clear();
    // The same command that made the shell hear of a new menu above; with the icon removed it must
    // stay silent.
    PostMessage(window, WM_COMMAND, IDM_NOTIFY_SOUND, 0);
    PumpMessages();
    EXPECT_TRUE(observer.iconMenus.empty());
}

TEST_F(Tray, DoubleClickStartsThePlayerOnce) {
    session_.SetPlayerProgram(qntest::DevPlayerDir() + "/QuorPlayer64.exe");
    session_.AddTrayIcon();
    Recorder observer;
    // The full sequence of a double click: down, up, double click, up. Only the third message
    // posts the start command, while the first and third each bring the window forward.
    for (LPARAM m : {0x0201, 0x0202, 0x0203, 0x0202}) Mouse(m);
    PumpMessages();
    ASSERT_EQ(observer.executed.size(), 1u);
    // Started from the icon the player gets no link, unlike when a recent notification is chosen.
    EXPECT_EQ(observer.executed[0].parameters, u"");
    EXPECT_TRUE(observer.executed[0].started);
    EXPECT_EQ(observer.foreground.size(), 2u);
}

} // namespace
