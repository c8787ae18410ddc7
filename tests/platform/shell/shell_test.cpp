// The shell: programs and links started for real, and the notification-area and menu model as an
// observer sees and drives it.
#include "platform/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "platform/text.h"
#include "platform/window_system.h"
#include "support/shell_recorder.h"
#include "support/test_support.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;

constexpr char kRecorder[] = QN_ARGV_RECORDER;

// ---- Observer ------------------------------------------------------------------------------------------

// Also notes whether the menu handle is still valid while the menu is up.
class Recorder : public qntest::ShellRecorder {
public:
    // The handle has to be tested here, inside the call: asking after TrackPopupMenu has returned
    // would say nothing about the time the menu was up. The base class still does the recording
    // and supplies the choice.
    std::optional<UINT> OnTrackPopupMenu(const MenuSnapshot& menu) override {
        menuLiveDuringCall.push_back(IsMenu(menu.menu));
        return ShellRecorder::OnTrackPopupMenu(menu);
    }
    // One entry per menu shown, in call order, so entry 0 belongs to the first menu.
    std::vector<bool> menuLiveDuringCall;
};
using IconCall = qntest::ShellRecorder::IconCall;

// Default handling only. The tests look for posted commands in the queue itself, so nothing has to
// be caught here.
LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(hwnd, message, wParam, lParam);
}

// A window of the test thread, destroyed with the object.
class TestWindow {
public:
    TestWindow() : hwnd_(CreateWindowWithProc(PlainProc)) {}
    // The handle is 0 after Destroy(), which keeps the window from being destroyed a second time
    // here.
    ~TestWindow() {
        if (hwnd_) DestroyWindow(hwnd_);
    }
    HWND get() const { return hwnd_; }
    // Ends the window early, for tests that need a dead handle. get() returns 0 from then on, so a
    // test copies the handle first if it wants to use the dead value.
    void Destroy() {
        DestroyWindow(hwnd_);
        hwnd_ = 0;
    }

private:
    HWND hwnd_;
};

// Every message waiting for the test thread, taken without dispatching.
std::vector<MSG> TakeMessages() {
    std::vector<MSG> out;
    MSG msg;
    // The limit keeps a queue that is refilled all the time from hanging the test. It is checked
    // before PeekMessage, so a message beyond the thousandth stays in the queue instead of being
    // taken and lost.
    for (int i = 0; i < 1000 && PeekMessage(msg); ++i) out.push_back(msg);
    return out;
}

// ---- How a started program was started -----------------------------------------------------------------

struct StartRecord {
    // The "name=value" fields up to and including "argc", keyed by name.
    std::map<std::string, std::string> fields;
    // What follows "argc": the arguments after argv[0], in order.
    std::vector<std::string> args;
};

// Waits for the file a recording program writes (it appears whole) and splits it at its NULs.
std::optional<std::vector<std::string>> WaitForNulSeparated(const std::string& path) {
    // Existence is a sufficient signal because both writers fill a ".part" file and then rename
    // it; a reader that finds the final name finds the complete contents.
    if (!qntest::WaitUntil([&] { return access(path.c_str(), F_OK) == 0; }, 10s)) return std::nullopt;
    const std::optional<std::string> bytes = qntest::ReadFile(path);
    if (!bytes) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // A part ends at its NUL, so empty parts are kept and bytes after the last NUL are dropped:
    // "a", NUL, NUL gives "a" and "".
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        if ((*bytes)[i] == '\0') {
            parts.push_back(bytes->substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Splits the record at "argc=": fields before it, plain arguments after it. An argument such as
// "x=1" therefore stays an argument and is not taken for a field. Gives nothing when the file does
// not appear or the count is wrong.
std::optional<StartRecord> WaitForRecord(const std::string& path) {
    const std::optional<std::vector<std::string>> read = WaitForNulSeparated(path);
    if (!read) return std::nullopt;
    const std::vector<std::string>& parts = *read;
    StartRecord r;
    std::size_t i = 0;
    for (; i < parts.size(); ++i) {
        // Only the first '=' separates, so a value may contain more of them. Without any, npos + 1
        // wraps to 0 and the whole text becomes both name and value.
        const auto eq = parts[i].find('=');
        r.fields[parts[i].substr(0, eq)] = parts[i].substr(eq + 1);
        if (parts[i].compare(0, 5, "argc=") == 0) break;
    }
    // The loop above stopped on the "argc=" part itself, hence the step before the first argument
    // is taken. If there was no such part, i is already at the end and nothing is added.
    for (++i; i < parts.size(); ++i) r.args.push_back(parts[i]);
    // The recorder's argc includes argv[0]: one argument "held" gives argc=2, which must equal 1 +
    // 1. The presence test comes first because operator[] would insert an empty string, and stoul
    // throws on that.
    if (r.fields.count("argc") == 0 || std::stoul(r.fields["argc"]) != r.args.size() + 1) return std::nullopt;
    return r;
}

// The opener that a link goes to: records its arguments (NUL-terminated, count first) into $QN_LINK_LOG.
std::string InstallRecordingOpener(const qntest::TempDir& dir) {
    const std::string script = dir / "xdg-open";
    qntest::WriteFile(script,
                      "#!/bin/sh\n"
                      "printf '%s\\0' \"$#\" \"$@\" > \"$QN_LINK_LOG.part\" && mv \"$QN_LINK_LOG.part\" \"$QN_LINK_LOG\"\n");
    // The search along PATH only accepts a file with execute permission. The directory is
    // returned, not the script, since that is what goes into PATH.
    chmod(script.c_str(), 0755);
    return dir.path();
}

// The script's printf repeats its format for each operand, so one link gives "1", NUL, link, NUL.
// That is two parts, and 1 == 2 - 1 holds; the count is then removed and only the arguments are
// returned.
std::optional<std::vector<std::string>> WaitForOpenerArgs(const std::string& path) {
    std::optional<std::vector<std::string>> read = WaitForNulSeparated(path);
    if (!read) return std::nullopt;
    std::vector<std::string>& parts = *read;
    if (parts.empty() || std::stoul(parts[0]) != parts.size() - 1) return std::nullopt;
    parts.erase(parts.begin());
    return parts;
}

// ---- Starting programs ---------------------------------------------------------------------------------

TEST(ShellExecute, ParameterArrivesAsExactlyOneUnchangedArgument) {
    struct Case {
        const char* name;
        std::u16string parameters;
        std::vector<std::string> args;
    };
    // The expected text is the same as the parameter in each case but the first: quotes, double
    // and trailing blanks, and shell syntax must come through without splitting or expansion. An
    // empty parameter must give no argument at all, not one empty argument.
    const Case cases[] = {
        {"empty means no argument", u"", {}},
        {"plain", u"live://channel/7", {"live://channel/7"}},
        {"blanks", u"a b  c ", {"a b  c "}},
        {"double and single quotes", u"\"quoted\" 'single' \\\"", {"\"quoted\" 'single' \\\""}},
        {"shell syntax stays text", u"$(touch x); `id` | cat > y & $HOME *", {"$(touch x); `id` | cat > y & $HOME *"}},
        {"looks like an option", u"--help", {"--help"}},
        {"line break", u"one\ntwo", {"one\ntwo"}},
        {"Korean", u"live://방송/오르빅 채널", {u8"live://방송/오르빅 채널"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so that WaitForRecord cannot find the record of the case
        // before.
        qntest::TempDir dir;
        qntest::ScopedEnv record("QN_RECORD", dir / "record");
        Recorder observer;
        ASSERT_TRUE(ShellExecute(0, u"open", Utf8ToUtf16(kRecorder), c.parameters));
        const std::optional<StartRecord> r = WaitForRecord(dir / "record");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->args, c.args);
        ASSERT_EQ(observer.executed.size(), 1u);
        EXPECT_EQ(observer.executed[0].parameters, c.parameters);
        EXPECT_TRUE(observer.executed[0].started);
    }
}

TEST(ShellExecute, LinkGoesToTheOpenerOnPathAsOneArgument) {
    // The links differ in what could mislead a parser: blanks and quotes, a scheme without "//",
    // text outside ASCII, and a scheme with '+', '.' and a digit followed by shell syntax.
    const std::u16string links[] = {
        u"https://example.invalid/a b?c=\"d\"&e='f'#g",
        u"mailto:someone@example.invalid",
        u"live://channel/42?title=오르빅 방송",
        u"x-custom+scheme.v2:opaque;$(id)",
    };
    for (const std::u16string& link : links) {
        SCOPED_TRACE(Utf16ToUtf8(link));
        qntest::TempDir dir;
        const std::string bin = InstallRecordingOpener(dir);
        const char* oldPath = std::getenv("PATH");
        // The script's directory goes first so that it is found before an installed xdg-open. The
        // new value is put together before ScopedEnv changes the variable, because the pointer
        // from getenv may not survive that change.
        qntest::ScopedEnv path("PATH", bin + ":" + (oldPath ? oldPath : "/usr/bin:/bin"));
        qntest::ScopedEnv log("QN_LINK_LOG", dir / "opened");
        ASSERT_TRUE(ShellExecute(0, u"open", link, u""));
        const auto args = WaitForOpenerArgs(dir / "opened");
        ASSERT_TRUE(args);
        EXPECT_EQ(*args, std::vector<std::string>{Utf16ToUtf8(link)});
    }
}

TEST(ShellExecute, RefusesWhatItCannotStartAsAsked) {
    qntest::TempDir dir;
    const std::string plainFile = dir / "not-executable";
    ASSERT_TRUE(qntest::WriteFile(plainFile, "#!/bin/sh\nexit 0\n"));
    // The contents would run as a script; only the missing execute permission stands in the way,
    // so the refusal must come from that.
    chmod(plainFile.c_str(), 0644);
    const std::string opener = InstallRecordingOpener(dir);
    const char* oldPath = std::getenv("PATH");
    qntest::ScopedEnv path("PATH", opener + ":" + (oldPath ? oldPath : "/usr/bin:/bin"));
    qntest::ScopedEnv record("QN_RECORD", dir / "record");
    qntest::ScopedEnv log("QN_LINK_LOG", dir / "opened");

    const std::u16string recorder = Utf8ToUtf16(kRecorder);
    // The bare file name, without a '/', for the case that must not lead to a search along PATH.
    const std::u16string recorderName = recorder.substr(recorder.rfind(u'/') + 1);
    struct Case {
        const char* name;
        std::u16string verb, file, parameters;
    };
    // The strings with a NUL are built with an explicit length, since the constructor from a
    // literal alone would stop at the NUL and the case would test an ordinary string.
    const Case cases[] = {
        {"unknown verb", u"print", recorder, u""},
        {"no path, so no PATH search", u"open", recorderName, u""},
        {"empty file", u"open", u"", u""},
        {"NUL inside the parameter", u"open", recorder, std::u16string(u"a\0b", 3)},
        {"NUL inside the file", u"open", recorder + std::u16string(u"\0x", 2), u""},
        {"link with parameters", u"open", u"https://example.invalid/", u"extra"},
        {"missing program", u"open", Utf8ToUtf16(dir / "missing"), u"x"},
        {"file without execute permission", u"open", Utf8ToUtf16(plainFile), u""},
        {"a directory", u"open", Utf8ToUtf16(dir.path()), u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder observer;
        EXPECT_FALSE(ShellExecute(0, c.verb, c.file, c.parameters));
        // A refused call is still reported to the observer, once, and marked as not started.
        ASSERT_EQ(observer.executed.size(), 1u);
        EXPECT_FALSE(observer.executed[0].started);
    }
    // Nothing was started behind the refusals.
    std::this_thread::sleep_for(300ms);
    // The recorder would have left "record" and the opener "opened". The pause before gives a
    // program started by mistake the time to write one.
    EXPECT_NE(access((dir / "record").c_str(), F_OK), 0);
    EXPECT_NE(access((dir / "opened").c_str(), F_OK), 0);
}

TEST(ShellExecute, StartsDetachedWithNothingInheritedAndIsReapedWithoutWaiting) {
    qntest::TempDir dir;
    qntest::ScopedEnv record("QN_RECORD", dir / "record");
    qntest::ScopedEnv hold("QN_RECORD_HOLD", dir / "release");
    // What a program of ours may hold when it starts another: an inheritable descriptor, a blocked signal,
    // an ignored SIGPIPE.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ignore {}, oldPipe {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldPipe);

    // An empty verb is accepted like "open". The parameter only serves to be recognised in the
    // record.
    const bool started = ShellExecute(0, u"", Utf8ToUtf16(kRecorder), u"held");

    // The signal state and the descriptor are put back before the first ASSERT that follows,
    // because a failing ASSERT leaves the function and the changes would carry over into later
    // tests.
    sigaction(SIGPIPE, &oldPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(leaked);
    ASSERT_TRUE(started);

    const std::optional<StartRecord> r = WaitForRecord(dir / "record");
    ASSERT_TRUE(r);
    const int pid = std::stoi(r->fields.at("pid"));
    // ShellExecute has returned while the program still runs (it waits for the release file).
    EXPECT_EQ(kill(pid, 0), 0);
    // A process that leads its own session has its own pid as session id.
    EXPECT_EQ(r->fields.at("sid"), r->fields.at("pid")) << "not in a session of its own";
    EXPECT_EQ(r->fields.at("fd0"), "/dev/null");
    EXPECT_EQ(r->fields.at("fd1"), "/dev/null");
    EXPECT_EQ(r->fields.at("fd2"), "/dev/null");
    // The recorder lists descriptors above 2 and leaves out the one it uses for listing, so an
    // inherited /dev/null descriptor would show up as a number here.
    EXPECT_EQ(r->fields.at("extra_fds"), "");
    // Standard signals 1..31 only: glibc's spawn always leaves its two internal ones ignored.
    const auto standard = [&](const char* field) { return std::stoull(r->fields.at(field), nullptr, 16) & 0x7FFFFFFFull; };
    // Bit n - 1 of the mask stands for signal n: where SIGUSR1 is 10, an inherited block would
    // read 0x200.
    EXPECT_EQ(standard("sigblk"), 0u) << "blocked signals inherited";
    EXPECT_EQ(standard("sigign"), 0u) << "ignored signals inherited";
    EXPECT_EQ(r->args, std::vector<std::string>{"held"});

    // Once it ends, nobody has to wait for it: it does not linger as a zombie.
    ASSERT_TRUE(qntest::WriteFile(dir / "release", ""));
    // A zombie keeps its /proc entry until it is reaped, so only the disappearance of the entry
    // shows that the process was collected as well as ended.
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_TRUE(qntest::WaitUntil([&] { return access(proc.c_str(), F_OK) != 0; }, 10s))
        << "still there: " << qntest::ReadFile(proc + "/stat").value_or("?");
}

TEST(ShellExecute, ObserverSeesTheOwnerAndTheCall) {
    qntest::TempDir dir;
    qntest::ScopedEnv record("QN_RECORD", dir / "record");
    TestWindow owner;
    Recorder observer;
    ASSERT_TRUE(ShellExecute(owner.get(), u"open", Utf8ToUtf16(kRecorder), u"p q"));
    // Waiting also keeps the temporary directory in place until the program has written its record
    // there.
    ASSERT_TRUE(WaitForRecord(dir / "record"));
    ASSERT_EQ(observer.executed.size(), 1u);
    EXPECT_EQ(observer.executed[0].owner, owner.get());
    EXPECT_EQ(observer.executed[0].verb, u"open");
    EXPECT_EQ(observer.executed[0].file, Utf8ToUtf16(kRecorder));
    EXPECT_EQ(observer.executed[0].parameters, u"p q");
}

// ---- The notification area -----------------------------------------------------------------------------

NOTIFYICONDATA Icon(HWND hwnd, UINT id, UINT flags, UINT callback, HICON icon, const std::u16string& tip) {
    NOTIFYICONDATA d;
    d.hWnd = hwnd;
    d.uID = id;
    d.uFlags = flags;
    d.uCallbackMessage = callback;
    d.hIcon = icon;
    // The copy does not check the length and writes no terminator, so the tip must fit into szTip.
    std::copy(tip.begin(), tip.end(), d.szTip);
    return d;
}

TEST(NotifyIcon, AddModifyDeleteKeepOneRecordPerWindowAndId) {
    TestWindow w;
    Recorder observer;
    const HICON icon = LoadIcon(107);
    const UINT all = NIF_MESSAGE | NIF_ICON | NIF_TIP;

    EXPECT_FALSE(Shell_NotifyIcon(NIM_ADD, Icon(0, 0, all, 1034, icon, u"dead window")));
    EXPECT_TRUE(Shell_NotifyIcon(NIM_ADD, Icon(w.get(), 0, all, 1034, icon, u"first")));
    // The same window and id again. The different callback number 9999 makes a wrongly accepted
    // call visible: the checks below still expect 1034.
    EXPECT_FALSE(Shell_NotifyIcon(NIM_ADD, Icon(w.get(), 0, all, 9999, icon, u"twice")));
    // Only NIF_TIP is set, so the callback number and the icon passed along must be ignored and
    // read back as 0.
    EXPECT_TRUE(Shell_NotifyIcon(NIM_ADD, Icon(w.get(), 1, NIF_TIP, 1234, icon, u"second")));

    auto first = GetNotifyIcon(w.get(), 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->uCallbackMessage, 1034u);
    EXPECT_EQ(first->hIcon, icon);
    EXPECT_EQ(NotifyIconTip(*first), u"first");
    // Fields that the flags do not name are not taken.
    auto second = GetNotifyIcon(w.get(), 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->uCallbackMessage, 0u);
    EXPECT_EQ(second->hIcon, 0u);
    EXPECT_EQ(NotifyIconTip(*second), u"second");

    // A tooltip change leaves the other fields alone, even when the record passed holds other values.
    EXPECT_TRUE(Shell_NotifyIcon(NIM_MODIFY, Icon(w.get(), 0, NIF_TIP, 1, 0, u"changed")));
    first = GetNotifyIcon(w.get(), 0);
    EXPECT_EQ(first->uCallbackMessage, 1034u);
    EXPECT_EQ(first->hIcon, icon);
    EXPECT_EQ(NotifyIconTip(*first), u"changed");
    EXPECT_FALSE(Shell_NotifyIcon(NIM_MODIFY, Icon(w.get(), 7, NIF_TIP, 0, 0, u"absent")));

    const auto icons = GetNotifyIcons();
    ASSERT_EQ(icons.size(), 2u);
    EXPECT_EQ(icons[0].uID, 0u);
    EXPECT_EQ(icons[1].uID, 1u);

    // Window and id are enough to name the icon to delete; no flags are needed.
    EXPECT_TRUE(Shell_NotifyIcon(NIM_DELETE, Icon(w.get(), 0, 0, 0, 0, u"")));
    EXPECT_FALSE(Shell_NotifyIcon(NIM_DELETE, Icon(w.get(), 0, 0, 0, 0, u"")));
    EXPECT_FALSE(GetNotifyIcon(w.get(), 0));
    EXPECT_TRUE(Shell_NotifyIcon(NIM_DELETE, Icon(w.get(), 1, 0, 0, 0, u"")));
    EXPECT_TRUE(GetNotifyIcons().empty());

    // One entry for each call above, in order, with the refused ones included. Entry 4, counted
    // from 0, is the accepted tooltip change that the last check looks at.
    const std::vector<std::pair<UINT, bool>> expected = {
        {NIM_ADD, false},    {NIM_ADD, true},     {NIM_ADD, false},    {NIM_ADD, true}, {NIM_MODIFY, true},
        {NIM_MODIFY, false}, {NIM_DELETE, true}, {NIM_DELETE, false}, {NIM_DELETE, true}};
    std::vector<std::pair<UINT, bool>> seen;
    for (const IconCall& c : observer.icons) seen.emplace_back(c.message, c.accepted);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(NotifyIconTip(observer.icons[4].data), u"changed");
}

TEST(NotifyIcon, StoredTooltipIsAlwaysTerminated) {
    TestWindow w;
    NOTIFYICONDATA d = Icon(w.get(), 0, NIF_TIP, 0, 0, u"");
    // Fills the whole array and leaves no room for a terminator. The stored tip must then be one
    // unit shorter than the array, its last unit given up for the end mark.
    std::fill(std::begin(d.szTip), std::end(d.szTip), u'x');
    ASSERT_TRUE(Shell_NotifyIcon(NIM_ADD, d));
    EXPECT_EQ(NotifyIconTip(*GetNotifyIcon(w.get(), 0)), std::u16string(kNotifyTipUnits - 1, u'x'));
    Shell_NotifyIcon(NIM_DELETE, d);
}

TEST(NotifyIcon, NewTaskbarDropsTheIconsAndTellsTheirWindowsOnce) {
    TestWindow a, b, bystander;
    ASSERT_TRUE(Shell_NotifyIcon(NIM_ADD, Icon(a.get(), 0, NIF_TIP, 0, 0, u"a0")));
    ASSERT_TRUE(Shell_NotifyIcon(NIM_ADD, Icon(a.get(), 1, NIF_TIP, 0, 0, u"a1")));
    ASSERT_TRUE(Shell_NotifyIcon(NIM_ADD, Icon(b.get(), 0, NIF_TIP, 0, 0, u"b0")));
    // Empties the queue so that only messages caused by the announcement are counted.
    TakeMessages();

    AnnounceTaskbarCreated();

    EXPECT_TRUE(GetNotifyIcons().empty());
    const UINT taskbarCreated = RegisterWindowMessage(u"TaskbarCreated");
    std::map<HWND, int> told;
    for (const MSG& m : TakeMessages())
        if (m.message == taskbarCreated) ++told[m.hwnd];
    // Comparing the whole map covers three things at once: window a is told once despite its two
    // icons, b is told once, and the bystander without an icon does not appear.
    EXPECT_EQ(told, (std::map<HWND, int>{{a.get(), 1}, {b.get(), 1}}));
}

// ---- Resources -----------------------------------------------------------------------------------------

TEST(Resources, IconImagesAreTheCommittedPngs) {
    const HICON icon = LoadIcon(107);
    ASSERT_NE(icon, 0u);
    const IconResource* r = GetIconResource(icon);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->imageCount, 3u);
    // Starts at 0 so that the first width must be positive; after that the widths must strictly
    // increase.
    int previous = 0;
    for (std::size_t i = 0; i < r->imageCount; ++i) {
        const IconImage& image = r->images[i];
        SCOPED_TRACE(image.width);
        EXPECT_GT(image.width, previous);
        previous = image.width;
        EXPECT_EQ(image.width, image.height);
        const auto file = qntest::ReadFile(qntest::SourceDir() + "/res/icon_107_" + std::to_string(image.width) + ".png");
        ASSERT_TRUE(file);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.png), image.pngSize), *file);
        // IHDR: width and height as 32-bit big-endian numbers at offsets 16 and 20, RGBA 8-bit.
        ASSERT_GT(image.pngSize, 26u);
        const auto be32 = [&](std::size_t at) {
            return (image.png[at] << 24) | (image.png[at + 1] << 16) | (image.png[at + 2] << 8) | image.png[at + 3];
        };
        EXPECT_EQ(be32(16), image.width);
        EXPECT_EQ(be32(20), image.height);
        EXPECT_EQ(image.png[24], 8);
        EXPECT_EQ(image.png[25], 6);
        // The corner is outside the rounded square, the middle is drawn.
        const std::size_t middle = (static_cast<std::size_t>(image.height / 2) * image.width + image.width / 2) * 4;
        // Pixels take four bytes with alpha last, so index 3 is the alpha of the top left pixel.
        EXPECT_EQ(image.rgba[3], 0);
        EXPECT_EQ(image.rgba[middle + 3], 255);
    }
    EXPECT_EQ(LoadIcon(108), 0u);
    EXPECT_EQ(GetIconResource(0), nullptr);
    EXPECT_EQ(GetIconResource(icon + 1), nullptr);
}

// ---- Menus ---------------------------------------------------------------------------------------------

// The items of a menu as the observer sees them (shown with TPM_RETURNCMD, nothing chosen).
std::vector<MenuItemSnapshot> Items(HMENU menu) {
    TestWindow owner;
    Recorder observer;
    // With TPM_RETURNCMD and no choice the result is 0. Anything else, or a menu not shown exactly
    // once, gives an empty list, which then fails the caller's comparison.
    if (TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, owner.get()) != 0 || observer.menus.size() != 1) return {};
    return observer.menus[0].items;
}

// "id:text", "---" for a separator, "[x]" in front of a checked item, "(grey)" behind a disabled one.
std::vector<std::string> Describe(const std::vector<MenuItemSnapshot>& items) {
    std::vector<std::string> out;
    for (const MenuItemSnapshot& i : items) {
        if (i.separator()) {
            out.push_back("---");
            continue;
        }
        std::string s = (i.checked() ? "[x]" : "") + std::to_string(i.id) + ":" + Utf16ToUtf8(i.text);
        if (!i.enabled()) s += "(grey)";
        // The number counts the pop-up's direct items, separators included: the menu bar reads
        // "0:Alert{6}".
        if (i.flags & MF_POPUP) s += "{" + std::to_string(i.items.size()) + "}";
        out.push_back(s);
    }
    return out;
}

// Separators take up positions too: 종료 is at position 5, and position 6 is the first one outside
// the menu.
const std::vector<std::string> kResourceItems = {
    u8"32776:쿼르플레이어 실행", u8"32774:로그인", "---", u8"32778:알림 시 소리 출력", "---", u8"32772:종료"};

TEST(Menus, Menu129IsOnePopupWithTheSixItems) {
    const HMENU menu = LoadMenu(129);
    ASSERT_NE(menu, 0u);
    EXPECT_EQ(Describe(Items(menu)), std::vector<std::string>{"0:Alert{6}"});
    const HMENU popup = GetSubMenu(menu, 0);
    ASSERT_NE(popup, 0u);
    EXPECT_EQ(Describe(Items(popup)), kResourceItems);
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_EQ(LoadMenu(130), 0u);
}

TEST(Menus, EveryLoadIsANewMenuAndDestroyTakesItsPopups) {
    const HMENU first = LoadMenu(129);
    const HMENU second = LoadMenu(129);
    ASSERT_NE(first, second);
    const HMENU firstPopup = GetSubMenu(first, 0);
    // Changing the first copy and then reading the second shows that two loads share no items.
    ASSERT_TRUE(ModifyMenu(firstPopup, 32774, MF_BYCOMMAND | MF_STRING, 32774, u"changed"));
    EXPECT_EQ(Describe(Items(GetSubMenu(second, 0))), kResourceItems);

    EXPECT_EQ(GetSubMenu(firstPopup, 0), 0u) << "a string item has no pop-up";
    EXPECT_EQ(GetSubMenu(first, 1), 0u);
    EXPECT_TRUE(DestroyMenu(first));
    EXPECT_FALSE(IsMenu(first));
    EXPECT_FALSE(IsMenu(firstPopup));
    EXPECT_FALSE(DestroyMenu(first));
    // The pop-up handle went with its menu bar, and calls on it must report failure: -1 from the
    // calls that return a number, false from ModifyMenu.
    EXPECT_EQ(GetMenuItemCount(firstPopup), -1);
    EXPECT_FALSE(ModifyMenu(firstPopup, 32774, MF_BYCOMMAND, 32774, u"gone"));
    EXPECT_EQ(CheckMenuItem(firstPopup, 32778, MF_BYCOMMAND | MF_CHECKED), -1);
    EXPECT_TRUE(IsMenu(second));
    DestroyMenu(second);
}

TEST(Menus, EditsByCommandAndByPosition) {
    struct Case {
        const char* name;
        // Makes the change and returns whether its calls gave the expected results. The table can
        // hold lambdas as plain function pointers because they capture nothing.
        bool (*edit)(HMENU root, HMENU popup);
        std::vector<std::string> popupAfter;
    };
    const Case cases[] = {
        {"modify by command, searched from the menu bar through the pop-up",
         [](HMENU root, HMENU) { return ModifyMenu(root, 32774, MF_BYCOMMAND | MF_STRING, 32774, u"로그아웃(abc)"); },
         {u8"32776:쿼르플레이어 실행", u8"32774:로그아웃(abc)", "---", u8"32778:알림 시 소리 출력", "---", u8"32772:종료"}},
        {"modify by position, new id and disabled",
         [](HMENU, HMENU popup) { return ModifyMenu(popup, 5, MF_BYPOSITION | MF_GRAYED, 4242, u"x"); },
         {u8"32776:쿼르플레이어 실행", u8"32774:로그인", "---", u8"32778:알림 시 소리 출력", "---", "4242:x(grey)"}},
        {"modify a separator into an item",
         [](HMENU, HMENU popup) { return ModifyMenu(popup, 2, MF_BYPOSITION | MF_STRING, 7, u"seven"); },
         {u8"32776:쿼르플레이어 실행", u8"32774:로그인", "7:seven", u8"32778:알림 시 소리 출력", "---", u8"32772:종료"}},
        {"check by command",
         [](HMENU, HMENU popup) { return CheckMenuItem(popup, 32778, MF_BYCOMMAND | MF_CHECKED) == int(MF_UNCHECKED); },
         {u8"32776:쿼르플레이어 실행", u8"32774:로그인", "---", u8"[x]32778:알림 시 소리 출력", "---", u8"32772:종료"}},
        {"check then uncheck reports the previous state",
         [](HMENU, HMENU popup) {
             // The calls run from left to right and each returns the state before it: unchecked,
             // then checked, then still checked. The last call leaves the menu as it was loaded.
             return CheckMenuItem(popup, 32778, MF_CHECKED) == int(MF_UNCHECKED) &&
                    CheckMenuItem(popup, 32778, MF_CHECKED) == int(MF_CHECKED) &&
                    CheckMenuItem(popup, 32778, MF_UNCHECKED) == int(MF_CHECKED);
         },
         kResourceItems},
        {"insert by position at the top, then a separator after it",
         [](HMENU, HMENU popup) {
             // The order matters: the first insertion moves the old items down by one, so position
             // 1 is then directly below the new item.
             return InsertMenu(popup, 0, MF_BYPOSITION | MF_STRING, 20000, u"t - x") &&
                    InsertMenu(popup, 1, MF_BYPOSITION | MF_SEPARATOR, 0, u"");
         },
         {"20000:t - x", "---", u8"32776:쿼르플레이어 실행", u8"32774:로그인", "---", u8"32778:알림 시 소리 출력", "---",
          u8"32772:종료"}},
        {"insert by position beyond the end appends",
         [](HMENU, HMENU popup) { return InsertMenu(popup, 99, MF_BYPOSITION, 1, u"end"); },
         {u8"32776:쿼르플레이어 실행", u8"32774:로그인", "---", u8"32778:알림 시 소리 출력", "---", u8"32772:종료", "1:end"}},
        {"insert by command goes before that item",
         [](HMENU root, HMENU) { return InsertMenu(root, 32772, MF_BYCOMMAND, 2, u"before exit"); },
         {u8"32776:쿼르플레이어 실행", u8"32774:로그인", "---", u8"32778:알림 시 소리 출력", "---", "2:before exit",
          u8"32772:종료"}},
        {"unknown command or position changes nothing",
         [](HMENU, HMENU popup) {
             // With six items, position 6 is refused for a change, although an insertion beyond
             // the end appends. Command 0 must not match either, even though separators carry the
             // id 0.
             return !ModifyMenu(popup, 1, MF_BYCOMMAND, 1, u"no") && !ModifyMenu(popup, 6, MF_BYPOSITION, 1, u"no") &&
                    CheckMenuItem(popup, 1, MF_CHECKED) == -1 && !InsertMenu(popup, 1, MF_BYCOMMAND, 1, u"no") &&
                    CheckMenuItem(popup, 0, MF_BYCOMMAND | MF_CHECKED) == -1;
         },
         kResourceItems},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HMENU root = LoadMenu(129);
        const HMENU popup = GetSubMenu(root, 0);
        EXPECT_TRUE(c.edit(root, popup));
        // The pop-up is read even when the edit went through the menu bar, which shows that a
        // search by command reached the pop-up's own items.
        EXPECT_EQ(Describe(Items(popup)), c.popupAfter);
        EXPECT_EQ(GetMenuItemCount(popup), static_cast<int>(c.popupAfter.size()));
        DestroyMenu(root);
    }
}

TEST(Menus, TheObserversChoiceArrivesAsAPostedCommand) {
    struct Case {
        const char* name;
        std::optional<UINT> choice;
        UINT flags;
        bool greyExit;
        std::optional<WPARAM> posted;
        // Without TPM_RETURNCMD the result is 1 once the menu was shown, whether or not something
        // was chosen. With it, the result is the chosen id, or 0 for none.
        int result;
    };
    const Case cases[] = {
        {"an item", 32772u, 0, false, 32772u, 1},
        {"nothing chosen", std::nullopt, 0, false, std::nullopt, 1},
        {"a separator's id", 0u, 0, false, std::nullopt, 1},
        {"an id not in the menu", 12345u, 0, false, std::nullopt, 1},
        {"a disabled item", 32772u, 0, true, std::nullopt, 1},
        {"returned instead of posted", 32778u, TPM_RETURNCMD, false, std::nullopt, 32778},
        {"returned, nothing chosen", std::nullopt, TPM_RETURNCMD, false, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWindow owner;
        const HMENU root = LoadMenu(129);
        const HMENU popup = GetSubMenu(root, 0);
        if (c.greyExit) ModifyMenu(popup, 32772, MF_BYCOMMAND | MF_GRAYED, 32772, u"종료");
        // The cursor is put away from 300, 400, so the position seen by the observer must come
        // from the arguments.
        SetCursorPos(1, 2);
        TakeMessages();
        Recorder observer;
        observer.choice = c.choice;

        EXPECT_EQ(TrackPopupMenu(popup, c.flags, 300, 400, owner.get()), c.result);

        ASSERT_EQ(observer.menus.size(), 1u);
        const MenuSnapshot& shown = observer.menus[0];
        EXPECT_EQ(shown.menu, popup);
        EXPECT_EQ(shown.owner, owner.get());
        EXPECT_EQ(shown.flags, c.flags);
        EXPECT_EQ(shown.x, 300);
        EXPECT_EQ(shown.y, 400);
        EXPECT_TRUE(observer.menuLiveDuringCall[0]);
        std::vector<MSG> commands;
        for (const MSG& m : TakeMessages())
            if (m.message == WM_COMMAND) commands.push_back(m);
        // Cases without an expected command require that no WM_COMMAND was posted at all, so a
        // choice that is returned must not be posted as well.
        if (c.posted) {
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_EQ(commands[0].hwnd, owner.get());
            EXPECT_EQ(commands[0].wParam, *c.posted);
            EXPECT_EQ(commands[0].lParam, 0);
        } else {
            EXPECT_TRUE(commands.empty());
        }
        DestroyMenu(root);
    }
}

TEST(Menus, NoMenuForADeadOwnerOrAnUnknownMenu) {
    const HMENU root = LoadMenu(129);
    TestWindow owner;
    // Copied before Destroy(), after which get() would return 0 and the test would check a null
    // owner instead of a dead one.
    const HWND dead = owner.get();
    owner.Destroy();
    Recorder observer;
    // A choice that would be posted if either menu were shown, so the check for WM_COMMAND at the
    // end has something to catch.
    observer.choice = 32772u;
    EXPECT_EQ(TrackPopupMenu(GetSubMenu(root, 0), 0, 0, 0, dead), 0);
    DestroyMenu(root);
    TestWindow live;
    // The opposite case: the owner is alive, but the menu has just been destroyed.
    EXPECT_EQ(TrackPopupMenu(root, 0, 0, 0, live.get()), 0);
    EXPECT_TRUE(observer.menus.empty());
    for (const MSG& m : TakeMessages()) EXPECT_NE(m.message, WM_COMMAND);
}

// ---- Foreground and cursor -----------------------------------------------------------------------------

TEST(Foreground, RecordsLiveWindowsOnly) {
    Recorder observer;
    TestWindow a, b;
    EXPECT_TRUE(SetForegroundWindow(a.get()));
    EXPECT_EQ(GetForegroundWindow(), a.get());
    EXPECT_TRUE(SetForegroundWindow(b.get()));
    EXPECT_EQ(GetForegroundWindow(), b.get());
    const HWND gone = b.get();
    b.Destroy();
    // Destroying the foreground window leaves none; the window that was in front before does not
    // come back.
    EXPECT_EQ(GetForegroundWindow(), 0u);
    EXPECT_FALSE(SetForegroundWindow(gone));
    EXPECT_FALSE(SetForegroundWindow(0));
    // Only the two accepted calls are listed. The copy is needed for the second, since b.get() is
    // 0 by now.
    EXPECT_EQ(observer.foreground, (std::vector<HWND>{a.get(), gone}));

    // A negative coordinate must come back unchanged.
    SetCursorPos(-5, 1234);
    POINT p;
    ASSERT_TRUE(GetCursorPos(&p));
    EXPECT_EQ(p.x, -5);
    EXPECT_EQ(p.y, 1234);
    EXPECT_FALSE(GetCursorPos(nullptr));
}

} // namespace
