// Where the program looks for the player module, the player program and the alarm sound.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/app_session.h"
#include "app/startup.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(qntest::WriteFile(path, "x"));
}

bool SetMode(const std::string& path, mode_t mode) { return chmod(path.c_str(), mode) == 0; }

// Folders 0755 and files 0644, whatever the umask: the modes that the cases below change.
void MakeFiles(const std::string& root, const std::vector<std::string>& files, const std::vector<std::string>& dirs = {}) {
    for (const std::string& d : dirs) fs::create_directories(root + "/" + d);
    for (const std::string& f : files) Touch(root + "/" + f);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_TRUE(SetMode(entry.path(), entry.is_directory() ? 0755 : 0644)) << entry.path();
}

struct Located {
    std::string module, program, sound;
};

// The search from `ownPath`, with `installed` as the installed player's folders (none unless given, so that
// the machine's own player installation takes no part).
Located Locate(const std::string& ownPath, const std::vector<std::string>& installed = {}) {
    const PlayerFiles files = LocatePlayer(ownPath, installed);
    return {files.module, files.program, files.sound};
}

} // namespace

TEST(LocatePlayer, ProbesOwnFolderThenEachParentAndStopsAtTheModule) {
    qntest::TempDir dir;
    const std::string root = dir.path();
    Touch(root + "/P/QuorPlayer64.dll");
    Touch(root + "/P/N/Sub/QuorNotify64");
    const Located l = Locate(root + "/P/N/Sub/QuorNotify64");
    EXPECT_EQ(l.module, root + "/P/QuorPlayer64.dll");
    // The program and the sound are not probed: they follow the module's folder.
    EXPECT_EQ(l.program, root + "/P/QuorPlayer64.exe");
    EXPECT_EQ(l.sound, root + "/P/Alarm.wav");
}

TEST(LocatePlayer, TheNearestFolderWins) {
    qntest::TempDir dir;
    const std::string root = dir.path();
    Touch(root + "/P/QuorPlayer64.dll");
    Touch(root + "/P/N/QuorPlayer64.dll");
    EXPECT_EQ(Locate(root + "/P/N/QuorNotify64").module, root + "/P/N/QuorPlayer64.dll");
}

TEST(LocatePlayer, WithoutAModuleThePathsEndInTheTopmostFolder) {
    qntest::TempDir dir;
    const Located l = Locate(dir.path() + "/A/B/QuorNotify64");
    EXPECT_EQ(l.module, "/QuorPlayer64.dll");
    EXPECT_EQ(l.program, "/QuorPlayer64.exe");
    EXPECT_EQ(l.sound, "/Alarm.wav");
}

TEST(LocatePlayer, AFolderWhosePathWouldNotFitIsNeverProbed) {
    qntest::TempDir dir;
    const std::string root = dir.path();
    // A module in a deep folder whose composed path is one unit too long, and one further up that fits.
    const std::size_t deepLength = kMaxPathUnits - std::string("QuorPlayer64.dll").size() + 1;
    std::string deep = root + "/";
    while (deep.size() < deepLength - 1) deep += "d";
    deep += "/";
    ASSERT_EQ(deep.size(), deepLength);
    Touch(deep + "QuorPlayer64.dll");
    Touch(root + "/QuorPlayer64.dll");
    // The program's own path must fit for the search to start at all; name the program briefly.
    const std::string own = deep + "Q";
    if (own.size() > kMaxPathUnits) GTEST_SKIP() << "temporary folder too long for this case";
    EXPECT_EQ(Locate(own).module, root + "/QuorPlayer64.dll");
}

TEST(LocatePlayer, AProgramPathThatDoesNotFitFindsNothing) {
    qntest::TempDir dir;
    std::string own = dir.path() + "/";
    while (own.size() <= kMaxPathUnits) own += "x";
    Touch(dir.path() + "/QuorPlayer64.dll");
    const Located l = Locate(own);
    EXPECT_EQ(l.module, "");
    EXPECT_EQ(l.program, "");
}

// ---- Folders and files that other users can change ------------------------------------------------------

// One change to a folder or file, and whether what it holds still counts; some need another real user.
struct Exposure {
    const char* name;
    std::function<bool(const std::string&)> apply;
    bool stillCounts;
};

// The changes to a folder (made 0755 by MakeFiles) or a file (0644) that the search is tried with.
std::vector<Exposure> Exposures(bool folder) {
    const auto mode = [](mode_t m) { return [m](const std::string& p) { return SetMode(p, m); }; };
    const mode_t usual = folder ? 0755 : 0644;
    std::vector<Exposure> cases = {
        {"this user's, as made", [](const std::string&) { return true; }, true},
        {"nobody may write it", mode(usual & 0555), true},
        {"its group may write it", mode(usual | S_IWGRP), false},
        {"others may write it", mode(usual | S_IWOTH), false},
    };
    if (folder) cases.push_back({"everyone may write it, sticky as /tmp", mode(01777), false});
    if (qntest::CanActAsOtherUser()) cases.push_back({"another user's", qntest::GiveToOtherUser, false});
    return cases;
}

TEST(LocatePlayer, AFolderOrModuleThatOtherUsersCanChangeDoesNotDecide) {
    struct Target {
        const char* what;
        std::vector<Exposure> cases;
        std::string relative; // the changed path under the case's folder
    };
    const Target targets[] = {{"the candidate folder", Exposures(true), "P"},
                              {"its module", Exposures(false), "P/QuorPlayer64.dll"}};
    qntest::TempDir dir;
    const std::string root = dir.path();
    int n = 0;
    for (const Target& t : targets) {
        for (const Exposure& c : t.cases) {
            SCOPED_TRACE(std::string(t.what) + ": " + c.name);
            // A module further up that a passed-over folder leaves to decide.
            const std::string base = root + "/case" + std::to_string(n++);
            MakeFiles(base, {"QuorPlayer64.dll", "P/QuorPlayer64.dll"}, {"P/N"});
            ASSERT_TRUE(c.apply(base + "/" + t.relative));
            const Located l = Locate(base + "/P/N/QuorNotify64");
            const std::string folder = c.stillCounts ? base + "/P/" : base + "/";
            EXPECT_EQ(l.module, folder + "QuorPlayer64.dll");
            EXPECT_EQ(l.program, folder + "QuorPlayer64.exe");
            EXPECT_EQ(l.sound, folder + "Alarm.wav");
            SetMode(base + "/P", 0755); // so that the folder can be removed
        }
    }
}

TEST(LocatePlayer, FilesPlantedInASharedFolderArePassedOverAndAUsersOwnFolderBelowStaysUsable) {
    qntest::TempDir dir;
    const std::string root = dir.path();
    MakeFiles(root, {"QuorPlayer64.dll"}, {"shared/me/bin"});
    ASSERT_TRUE(SetMode(root, 0755));             // the other user must reach the shared folder
    ASSERT_TRUE(SetMode(root + "/shared", 01777)); // as /tmp is
    // Another user (this one where no other can be acted as) puts a module and a program there.
    const std::vector<std::string> planted = {root + "/shared/QuorPlayer64.dll", root + "/shared/QuorPlayer64.exe"};
    for (const std::string& file : planted) {
        const std::vector<std::string> copy = {"cp", qntest::DevPlayerDir() + "/QuorPlayer64.dll", file};
        if (qntest::CanActAsOtherUser()) {
            ASSERT_TRUE(qntest::RunAsOtherUser(copy));
        } else {
            auto child = qntest::ChildProcess::Start(copy);
            ASSERT_TRUE(child && child->Wait(30s) == 0);
        }
    }
    const std::string own = root + "/shared/me/bin/QuorNotify64";
    Located l = Locate(own);
    EXPECT_EQ(l.module, root + "/QuorPlayer64.dll");
    EXPECT_EQ(l.program, root + "/QuorPlayer64.exe");

    // Only the candidate folder and its files are judged, not the folders above it.
    MakeFiles(root + "/shared/me", {"QuorPlayer64.dll"});
    l = Locate(own);
    EXPECT_EQ(l.module, root + "/shared/me/QuorPlayer64.dll");
    EXPECT_EQ(l.program, root + "/shared/me/QuorPlayer64.exe");
}

TEST(LocatePlayer, AProgramOrSoundThatOtherUsersCanChangeIsTakenAsAbsent) {
    qntest::TempDir dir;
    int n = 0;
    for (const Exposure& c : Exposures(false)) {
        SCOPED_TRACE(c.name);
        const std::string base = dir / ("case" + std::to_string(n++));
        MakeFiles(base, {"QuorPlayer64.dll", "QuorPlayer64.exe", "Alarm.wav"});
        ASSERT_TRUE(c.apply(base + "/QuorPlayer64.exe"));
        ASSERT_TRUE(c.apply(base + "/Alarm.wav"));
        const Located l = Locate(base + "/QuorNotify64");
        EXPECT_EQ(l.module, base + "/QuorPlayer64.dll");
        EXPECT_EQ(l.program, c.stillCounts ? base + "/QuorPlayer64.exe" : "");
        EXPECT_EQ(l.sound, c.stillCounts ? base + "/Alarm.wav" : "");
    }
    // Missing files keep their paths: nobody else can put them there later.
    const std::string base = dir / "missing";
    MakeFiles(base, {"QuorPlayer64.dll"});
    const Located l = Locate(base + "/QuorNotify64");
    EXPECT_EQ(l.program, base + "/QuorPlayer64.exe");
    EXPECT_EQ(l.sound, base + "/Alarm.wav");
}

// ---- The installed player's folders ---------------------------------------------------------------------

TEST(LocatePlayer, TheInstalledPlayersFoldersComeAfterTheProgramsOwnInTheirOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> modules; // under the case's folder
        std::function<bool(const std::string&)> change; // applied to the case's folder
        std::string found;                // the folder expected, under the case's folder; "" for the topmost
    };
    const auto none = [](const std::string&) { return true; };
    std::vector<Case> cases = {
        {"only the second folder holds it", {"B/QuorPlayer64.dll"}, none, "B/"},
        {"the first folder that holds it", {"A/QuorPlayer64.dll", "B/QuorPlayer64.dll"}, none, "A/"},
        {"the program's own folders first", {"own/QuorPlayer64.dll", "A/QuorPlayer64.dll"}, none, "own/"},
        {"a folder others may write is passed over", {"A/QuorPlayer64.dll", "B/QuorPlayer64.dll"},
         [](const std::string& base) { return SetMode(base + "/A", 0777); }, "B/"},
        {"a module others may write is passed over", {"A/QuorPlayer64.dll", "B/QuorPlayer64.dll"},
         [](const std::string& base) { return SetMode(base + "/A/QuorPlayer64.dll", 0666); }, "B/"},
        {"a missing folder is passed over", {"B/QuorPlayer64.dll"},
         [](const std::string& base) { return fs::remove(base + "/A"); }, "B/"},
        {"none holds it", {}, none, ""},
    };
    if (qntest::CanActAsOtherUser())
        cases.push_back({"another user's module is passed over", {"A/QuorPlayer64.dll", "B/QuorPlayer64.dll"},
                         [](const std::string& base) { return qntest::GiveToOtherUser(base + "/A/QuorPlayer64.dll"); },
                         "B/"});
    qntest::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = dir / ("case" + std::to_string(n++));
        MakeFiles(base, c.modules, {"own/bin", "A", "B"});
        ASSERT_TRUE(c.change(base));
        // Both spellings of a folder: with and without the closing '/'.
        const Located l = Locate(base + "/own/bin/QuorNotify64", {base + "/A", base + "/B/"});
        const std::string folder = c.found.empty() ? "/" : base + "/" + c.found;
        EXPECT_EQ(l.module, folder + "QuorPlayer64.dll");
        EXPECT_EQ(l.program, folder + "QuorPlayer64.exe");
        EXPECT_EQ(l.sound, folder + "Alarm.wav");
        SetMode(base + "/A", 0755);
    }
}

TEST(LocatePlayer, ASignedModuleInAnInstalledFolderIsLoaded) {
    qntest::TempDir dir;
    const std::string pki = dir / "pki", installed = dir / "installed", log = dir / "player.calls.jsonl";
    const std::string script = qntest::SourceDir() + "/tools/devstack/";
    auto made = qntest::ChildProcess::Start({"bash", script + "make-test-pki.sh", pki}, {}, dir / "pki.log");
    ASSERT_TRUE(made && made->Wait(60s) == 0) << qntest::ReadFile(dir / "pki.log").value_or("");
    MakeFiles(installed, {}, {"."});
    const std::string module = installed + "/QuorPlayer64.dll";
    fs::copy_file(qntest::DevPlayerDir() + "/QuorPlayer64.dll", module);
    ASSERT_TRUE(SetMode(module, 0755));
    MakeFiles(dir / "own", {}, {"bin"});

    qntest::ScopedEnv config("QN_DEVPLAYER_CONFIG", std::nullopt), calls("QN_DEVPLAYER_LOG", log),
        control("QN_DEVPLAYER_CONTROL", std::nullopt);
    qntest::AppSession session;
    const auto locateAndLoad = [&] {
        session.End();
        session.Settings().playerDirs = {installed};
        LocatePlayerOf(dir / "own/bin/QuorNotify64");
        session.Settings().trustAnchorsFile = pki + "/anchors.pem";
        LoadPlayerModule();
    };
    // Found there, but without a signature it is not loaded.
    locateAndLoad();
    EXPECT_EQ(session.PlayerModulePath(), module);
    EXPECT_EQ(session.PlayerFunctions(), nullptr);
    EXPECT_TRUE(qntest::ReadLines(log).empty());

    auto signing = qntest::ChildProcess::Start({"bash", script + "sign-module.sh", pki, module}, {}, dir / "sign.log");
    ASSERT_TRUE(signing && signing->Wait(60s) == 0) << qntest::ReadFile(dir / "sign.log").value_or("");
    locateAndLoad();
    EXPECT_EQ(session.PlayerModulePath(), module);
    ASSERT_NE(session.PlayerFunctions(), nullptr);
    const auto lines = qntest::ReadLines(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"GetPlayerFunctions\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"SetProductName\""), std::string::npos) << lines[1];
    TearDownProcessState();
}
