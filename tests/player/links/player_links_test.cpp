// Opening links and starting the player program, with the development player module deciding which links
// are the player's and the stand-in player program recording how it was started.
#include "player/player_links.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "app/shared_memory.h"
#include "app/startup.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "player/links/dev_player.h"
#include "support/test_support.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One launch as the shell observer saw it, copied out of the callback so a test can check it
// afterwards. An owner of 0 stands for no owner window.
struct Executed {
    HWND owner;
    std::u16string verb, file, parameters;
    bool started;
};

// Watches shell launches for as long as it lives. It puts the earlier observer back on
// destruction, so recorders must end in reverse order of creation. The loops below make a new one
// per round, which lets each round count its launches from zero.
class Recorder : public ShellObserver {
public:
    Recorder() : previous_(SetShellObserver(this)) {}
    ~Recorder() override { SetShellObserver(previous_); }
    void OnShellExecute(HWND owner, const std::u16string& verb, const std::u16string& file,
                        const std::u16string& parameters, bool started) override {
        // Failed launches are kept too, so the list's size counts attempts and `started` tells how
        // each one went.
        executed.push_back({owner, verb, file, parameters, started});
    }
    std::vector<Executed> executed;

private:
    // Declared after `executed` on purpose: members are initialised in declaration order, and this
    // one's initialiser registers the object, so the list exists before a callback could reach it.
    ShellObserver* previous_;
};

LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(hwnd, message, wParam, lParam);
}

class Links : public ::testing::Test {
protected:
    void SetUp() override {
        program_.path = qntest::DevPlayerDir() + "/QuorPlayer64.exe";
        standinLog_ = dir_ / "standin.jsonl";
        // The optional delays the environment change until the log path is known, and keeps the
        // variable set until the fixture is destroyed.
        standinEnv_.emplace("QN_STANDIN_LOG", standinLog_);
    }
    void TearDown() override {
        // This releases the module's functions, and `program_.functions` still holds the old
        // pointer, so nothing may open a link through `program_` from here on.
        player_.reset();
        for (HWND w : windows_) DestroyWindow(w);
    }

    // The settings are an empty object because DevPlayer adds the call log's path itself and
    // writes the result to a file in `dir_`.
    void StartPlayer() {
        player_ = std::make_unique<qntest::DevPlayer>(dir_, Json::Value(Json::objectValue));
        ASSERT_TRUE(player_->functions());
        program_.functions = player_->functions();
    }
    HWND LiveWindow() {
        const HWND w = CreateWindowWithProc(PlainProc);
        windows_.push_back(w);
        return w;
    }
    // Gives a handle whose window is already gone, as a player that ended without clearing its
    // slot would leave behind. It is not added to `windows_`, so TearDown does not destroy it a
    // second time.
    HWND DeadWindow() {
        const HWND w = CreateWindowWithProc(PlainProc);
        DestroyWindow(w);
        return w;
    }

    // The argument lists of the stand-in's starts so far, once `count` of them have been recorded.
    std::vector<std::vector<std::string>> WaitForStarts(std::size_t count) {
        std::vector<std::vector<std::string>> starts;
        qntest::WaitUntil([&] {
            // Each poll reads the log from its beginning, so the result of the poll before must go
            // or its starts would count twice.
            starts.clear();
            for (const std::string& line : qntest::ReadLines(standinLog_)) {
                Json::Value v;
                Json::CharReaderBuilder b;
                std::string errors;
                std::istringstream in(line);
                // A line that does not parse, such as one still being written, is passed over and
                // read again at the next poll.
                if (!Json::parseFromStream(b, in, &v, &errors)) continue;
                std::vector<std::string> args;
                // Counting from 1 leaves out the program's own name: an argv of two entries gives
                // a list of one argument.
                for (Json::ArrayIndex i = 1; i < v["argv"].size(); ++i) args.push_back(v["argv"][i].asString());
                starts.push_back(args);
            }
            // More starts than asked for end the wait as well, and after ten seconds whatever was
            // found is returned. Callers therefore compare the size exactly, which catches both a
            // missing start and a surplus one.
            return starts.size() >= count;
        }, 10s);
        return starts;
    }

    // Members are destroyed in reverse order, so the player and the environment variable go before
    // `dir_`, which holds the files they refer to.
    qntest::IsolatedHome home_;
    qntest::TempDir dir_;
    std::string standinLog_;
    std::optional<qntest::ScopedEnv> standinEnv_;
    std::unique_ptr<qntest::DevPlayer> player_;
    std::vector<HWND> windows_;
    PlayerProgram program_;   // the module and program the links go to
    CSharedMemory playerTable_; // the player's window table, when a test maps it
};

// The links carry blanks, quotes and shell characters, which would split or change the argument if
// a command line were parsed anywhere on the way.
TEST_F(Links, PlayerLinkIsThePlayerProgramsWholeArgumentUnchanged) {
    StartPlayer();
    const HWND owner = LiveWindow();
    const std::u16string links[] = {
        u"live://channel/42",
        u"live://channel/42?title=two words&x=\"quoted\" 'single'",
        u"live://방송/오르빅 채널?$(id);`id`|cat",
        u"live://  leading blanks and a trailing one ",
    };
    // The log grows over the whole test, so the expected number of starts does too: after the
    // third link there are three, and the last entry belongs to that link.
    std::size_t n = 0;
    for (const std::u16string& link : links) {
        SCOPED_TRACE(Utf16ToUtf8(link));
        Recorder observer;
        OpenPlayerLink(program_, owner, link);
        ASSERT_EQ(observer.executed.size(), 1u);
        EXPECT_EQ(observer.executed[0].owner, owner);
        EXPECT_EQ(observer.executed[0].verb, u"open");
        EXPECT_EQ(observer.executed[0].file, Utf8ToUtf16(program_.path));
        EXPECT_EQ(observer.executed[0].parameters, link);
        EXPECT_TRUE(observer.executed[0].started);
        const auto starts = WaitForStarts(++n);
        ASSERT_EQ(starts.size(), n);
        // The expected list has exactly one element, so a link cut at its blanks fails here even
        // if no character were lost.
        EXPECT_EQ(starts.back(), std::vector<std::string>{Utf16ToUtf8(link)});
    }
    // The module is asked once per link and is not told to open one, since these links go to the
    // program.
    EXPECT_EQ(player_->Calls("IsPlayerLink").size(), std::size(links));
    EXPECT_TRUE(player_->Calls("OpenLink").empty());
}

// The counterpart of the test above: the module is asked once, then opens the link itself, and no
// launch reaches the shell.
TEST_F(Links, OtherLinksTheModuleOpensItself) {
    StartPlayer();
    Recorder observer;
    const std::u16string link = u"https://example.invalid/notice?id=7&q=a b";
    OpenPlayerLink(program_, LiveWindow(), link);
    EXPECT_TRUE(observer.executed.empty());
    const auto opened = player_->Calls("OpenLink");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["link"].asString(), Utf16ToUtf8(link));
    const auto asked = player_->Calls("IsPlayerLink");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["link"].asString(), Utf16ToUtf8(link));
}

TEST_F(Links, WithoutThePlayerModuleNothingOpens) {
    Recorder observer;
    OpenPlayerLink(program_, LiveWindow(), u"live://channel/42");
    OpenPlayerLink(program_, LiveWindow(), u"https://example.invalid/");
    EXPECT_TRUE(observer.executed.empty());
}

// Each case lists the table's slots before and after the search. Dead handles met on the way are
// set to 0, and the search stops at the first live window. In the first case slots 0 and 1 are
// cleared, slot 2 becomes the owner, and the dead handle in slot 3 stays because the search did
// not get that far.
TEST_F(Links, RunPlayerIsOwnedByTheFirstLivePlayerWindow) {
    enum Slot { Dead, Live, Free };
    struct Case {
        const char* name;
        bool mapped;
        std::vector<Slot> slots;
        std::vector<Slot> after;
        int owner; // index of the owner's slot, -1 for none
    };
    const Case cases[] = {
        {"dead windows, then a live one, then a dead one", true, {Dead, Dead, Live, Dead}, {Free, Free, Live, Dead}, 2},
        {"a live window first", true, {Live, Dead, Live}, {Live, Dead, Live}, 0},
        {"only dead windows", true, {Dead, Dead, Dead}, {Free, Free, Free}, -1},
        {"free slots are passed over", true, {Free, Dead, Free, Live}, {Free, Free, Free, Live}, 3},
        {"an empty table", true, {}, {}, -1},
        {"no table", false, {}, {}, -1},
    };
    std::size_t started = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the mapping of the case before, without which the "no table" case would still find
        // one.
        playerTable_.Unmap();
        std::vector<std::uint64_t> handles;
        if (c.mapped) {
            WindowTable* table = playerTable_.MapTable(kPlayerTableName);
            ASSERT_NE(table, nullptr);
            // Clears the whole table, so that just the slots listed in the case are occupied,
            // whatever the mapping held.
            std::fill(std::begin(table->slots), std::end(table->slots), 0);
            for (std::size_t i = 0; i < c.slots.size(); ++i) {
                // A free slot is entered as 0, which keeps the indexes of `handles` equal to those
                // of the table.
                handles.push_back(c.slots[i] == Live ? LiveWindow() : c.slots[i] == Dead ? DeadWindow() : 0);
                table->slots[i] = handles.back();
            }
        }
        Recorder observer;
        RunPlayer(program_, FindLiveWindow(playerTable_));
        ASSERT_EQ(observer.executed.size(), 1u);
        EXPECT_EQ(observer.executed[0].owner, c.owner < 0 ? 0 : handles[static_cast<std::size_t>(c.owner)]);
        EXPECT_EQ(observer.executed[0].parameters, u"");
        EXPECT_TRUE(observer.executed[0].started);
        if (c.mapped) {
            const WindowTable* table = playerTable_.view();
            for (std::size_t i = 0; i < c.after.size(); ++i) {
                SCOPED_TRACE(i);
                // Slots that were live or not visited must still hold the very handle written
                // above.
                EXPECT_EQ(table->slots[i], c.after[i] == Free ? 0 : handles[i]);
            }
        }
        const auto starts = WaitForStarts(++started);
        ASSERT_EQ(starts.size(), started);
        // Empty parameters must give no argument at all, not one empty argument.
        EXPECT_TRUE(starts.back().empty()) << "started with an argument";
    }
}

// The path names a file that was not put into `dir_`. The attempt still reaches the observer,
// marked as not started, unlike the refused starts further down, which are not observed at all.
TEST_F(Links, RunPlayerWithoutAPlayerProgramLeavesNoTrace) {
    program_.path = dir_ / "QuorPlayer64.exe";
    Recorder observer;
    RunPlayer(program_, FindLiveWindow(playerTable_));
    ASSERT_EQ(observer.executed.size(), 1u);
    EXPECT_FALSE(observer.executed[0].started);
}

// A copy of a built file, made by another user when the test can act as one (else by this user).
void CopyAs(bool otherUser, const std::string& from, const std::string& to) {
    const std::vector<std::string> copy = {"cp", from, to};
    if (otherUser) {
        ASSERT_TRUE(qntest::RunAsOtherUser(copy));
        return;
    }
    auto child = qntest::ChildProcess::Start(copy);
    ASSERT_TRUE(child && child->Wait(30s) == 0);
}

// The notifier's path lies two folders below one that everybody may write to, where a module and a
// program have been placed. LocatePlayer gets only the path; no notifier file is created there.
TEST_F(Links, AProgramPlantedInASharedFolderAboveTheNotifierIsNeverStarted) {
    qntest::TempDir tree;
    const std::string shared = tree / "shared";
    fs::create_directories(shared + "/me/bin");
    ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0); // the other user must reach the shared folder
    ASSERT_EQ(chmod((shared + "/me").c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);     // as /tmp is
    // Without a second user the copies belong to the test's own user, and the shared folder's mode
    // is what sets them apart.
    const bool otherUser = qntest::CanActAsOtherUser();
    CopyAs(otherUser, qntest::DevPlayerDir() + "/QuorPlayer64.dll", shared + "/QuorPlayer64.dll");
    CopyAs(otherUser, qntest::DevPlayerDir() + "/QuorPlayer64.exe", shared + "/QuorPlayer64.exe");
    StartPlayer(); // the dev player of the build: it takes "live://" links for its program

    program_.path = LocatePlayer(shared + "/me/bin/QuorNotify64", {}).program;
    Recorder observer;
    RunPlayer(program_, FindLiveWindow(playerTable_));
    OpenPlayerLink(program_, LiveWindow(), u"live://channel/42");
    // A launch may be observed here as long as it names another file and does not start, so an
    // empty list passes too.
    for (const Executed& e : observer.executed) {
        EXPECT_NE(Utf16ToUtf8(e.file), shared + "/QuorPlayer64.exe");
        EXPECT_FALSE(e.started) << Utf16ToUtf8(e.file);
    }
}

// Every change is made after LocatePlayer has accepted the program, so the check under test is the
// one made at the moment of starting. The unchanged case shows that the same layout does start,
// which ties the other results to the change.
TEST_F(Links, AProgramThatOtherUsersCanChangeSinceStartUpIsNotStarted) {
    struct Case {
        const char* name;
        std::function<bool(const std::string& folder)> change;
        bool started;
    };
    std::vector<Case> cases = {
        {"unchanged", [](const std::string&) { return true; }, true},
        {"the program made writable by its group",
         [](const std::string& d) { return chmod((d + "/QuorPlayer64.exe").c_str(), 0775) == 0; }, false},
        {"the folder made writable by others", [](const std::string& d) { return chmod(d.c_str(), 0757) == 0; }, false},
    };
    if (qntest::CanActAsOtherUser())
        cases.push_back({"the program given to another user",
                         [](const std::string& d) { return qntest::GiveToOtherUser(d + "/QuorPlayer64.exe"); }, false});
    StartPlayer();
    qntest::TempDir tree;
    std::size_t starts = 0;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case keeps one case's modes and owners from reaching the next.
        const std::string folder = tree / ("case" + std::to_string(n++));
        fs::create_directories(folder);
        // The modes are set explicitly so that neither the umask nor the copied files' own modes
        // decide the outcome.
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        for (const char* name : {"QuorPlayer64.dll", "QuorPlayer64.exe"}) {
            fs::copy_file(qntest::DevPlayerDir() + "/" + name, folder + "/" + name);
            ASSERT_EQ(chmod((folder + "/" + name).c_str(), 0755), 0);
        }
        program_.path = LocatePlayer(folder + "/QuorNotify64", {}).program;
        ASSERT_EQ(program_.path, folder + "/QuorPlayer64.exe");
        ASSERT_TRUE(c.change(folder));

        Recorder observer;
        RunPlayer(program_, FindLiveWindow(playerTable_));
        OpenPlayerLink(program_, LiveWindow(), u"live://channel/42");
        if (!c.started) {
            // The refusal comes before the shell is called, so not even a failed attempt is seen.
            EXPECT_TRUE(observer.executed.empty());
            continue;
        }
        ASSERT_EQ(observer.executed.size(), 2u);
        for (const Executed& e : observer.executed) EXPECT_TRUE(e.started);
        // One start from RunPlayer and one from the link. Refused cases add nothing, so the total
        // stays in step with the shared log.
        starts += 2;
        EXPECT_EQ(WaitForStarts(starts).size(), starts);
    }
}

// Another user who can write the folder above the player's swaps the player folder's name between the
// real folder and one of their own (atomic renames of links) while the user clicks "쿼르플레이어 실행"
// 200 times: the program they planted is never started, and as the shared folder above is open to them,
// neither is anything else.
TEST_F(Links, ARacerSwappingThePlayerFolderNeverGetsTheirProgramStarted) {
    if (!qntest::CanActAsOtherUser()) GTEST_SKIP() << "needs another user (root)";
    StartPlayer();
    qntest::TempDir tree;
    ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
    const std::string shared = tree / "shared";
    fs::create_directories(shared + "/real");
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0); // not sticky: anyone may rename anything in it
    ASSERT_EQ(chmod((shared + "/real").c_str(), 0755), 0);
    for (const char* name : {"QuorPlayer64.dll", "QuorPlayer64.exe"}) {
        fs::copy_file(qntest::DevPlayerDir() + "/" + name, shared + "/real/" + name);
        ASSERT_EQ(chmod((shared + "/real/" + name).c_str(), 0755), 0);
    }
    // The relative target is resolved inside the shared folder. This link is the name the racer
    // keeps replacing, and the program's path runs through it.
    fs::create_directory_symlink("real", shared + "/player");
    program_.path = LocatePlayer(shared + "/player/QuorNotify64", {}).program;
    ASSERT_EQ(program_.path, shared + "/player/QuorPlayer64.exe");

    const std::string planted = shared + "/planted-ran";
    const std::string stop = shared + "/stop";
    // The script puts a program of its own under the player's file name, creates "racing" to
    // report that it is ready, then loops until the stop file exists. Renaming a new link over the
    // old one replaces it in one step, so "player" points at one of the two folders at any moment
    // and a click does not fail merely because the name is missing.
    const std::string racer = R"(
import os, sys
shared, planted, stop = sys.argv[1:4]
os.mkdir(shared + "/theirs", 0o755)
with open(shared + "/theirs/QuorPlayer64.exe", "w") as f:
    f.write("#!/bin/sh\necho ran >> '%s'\n" % planted)
os.chmod(shared + "/theirs/QuorPlayer64.exe", 0o755)
open(shared + "/racing", "w").close()
while not os.path.exists(stop):
    for target in ("theirs", "real"):
        os.symlink(target, shared + "/.swap")
        os.rename(shared + "/.swap", shared + "/player")
)";
    // Runs on its own thread so that the clicks below happen while the script is swapping.
    std::thread racing([&] { qntest::RunAsOtherUser({"/usr/bin/python3", "-c", racer, shared, planted, stop}); });
    const bool started = qntest::WaitUntil([&] { return fs::exists(shared + "/racing"); }, 10s);
    Recorder observer;
    if (started)
        for (int click = 0; click < 200; ++click) RunPlayer(program_, FindLiveWindow(playerTable_));
    {
        // Written even if the racer did not report in time, because its loop ends only on this
        // file and the join waits for it.
        std::ofstream(stop).put('\n');
    }
    racing.join();
    // Checked after the join: returning earlier would destroy a thread that is still joinable,
    // which ends the process.
    ASSERT_TRUE(started) << "the racer did not start";
    std::this_thread::sleep_for(500ms); // a program started by the last clicks has run by now
    EXPECT_FALSE(fs::exists(planted)) << qntest::ReadLines(planted).size() << " of 200 clicks ran the planted program";
    EXPECT_TRUE(observer.executed.empty()) << "a start under a folder open to others";
}

} // namespace
