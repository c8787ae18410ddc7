// Where the program looks for the player module, the player program and the alarm sound.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/app_state.h"
#include "app/startup.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(qntest::WriteFile(path, "x"));
}

struct Located {
    std::string module, program, sound;
};

Located Locate(const std::string& ownPath) {
    ResetAppState();
    LocatePlayer(ownPath);
    return {g_app.playerModulePath, g_app.playerExePath, g_app.soundPath};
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
