// The built program's command line: --version and --help answer and end, anything else is refused with
// exit status 2, and none of them starts an instance. The program runs as a real process with a private
// session bus and a recording notification service, so an instance that started would show its "cannot
// load" balloon (there is no player module beside it) and leave its window tables in the runtime folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "notification_peer.h"
#include "support/session_bus.h"
#include "support/test_support.h"

using namespace qntest;
using bustest::NotificationServer;

namespace {

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        bus_ = PrivateSessionBus::Start(busDir_, &error);
        ASSERT_TRUE(bus_) << error;
        server_ = NotificationServer::Start(busDir_, "expire", {}, &error);
        ASSERT_TRUE(server_) << error;
        std::filesystem::create_directories(appDir_ / "bin");
        exe_ = appDir_ / "bin/QuorNotify64";
        std::filesystem::copy_file(QN_NOTIFIER_EXE, exe_);
    }
    bool RuntimeDirEmpty() const {
        return !std::filesystem::exists(home_.runtimeDir()) || std::filesystem::is_empty(home_.runtimeDir());
    }
    IsolatedHome home_;
    TempDir busDir_, appDir_;
    std::unique_ptr<PrivateSessionBus> bus_;
    std::optional<NotificationServer> server_;
    std::string exe_;
};

struct Answer {
    int code = -1;
    std::vector<std::string> out;
    std::string err;
};

Answer RunProgram(const std::string& exe, const std::vector<std::string>& args, const std::string& errPath) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    Answer a;
    auto child = ChildProcess::Start(argv, {}, errPath);
    if (!child) return a;
    while (auto line = child->ReadLine(10s)) a.out.push_back(*line);
    a.code = child->Wait(10s).value_or(-1);
    a.err = ReadFile(errPath).value_or("");
    return a;
}

TEST_F(CommandLineTest, AnswersAndEndsWithoutStartingAnInstance) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string firstOut; // "" : nothing on stdout
        bool errorLine;       // one line on stderr naming the argument
    } cases[] = {
        {"version", {"--version"}, 0, "QuorNotify64 " QN_TEST_VERSION, false},
        {"help", {"--help"}, 0, "Usage: QuorNotify64 [--help | --version]", false},
        {"unknown option", {"--verbose"}, 2, "", true},
        {"plain word", {"live://x"}, 2, "", true},
        {"empty argument", {""}, 2, "", true},
        {"short help is not an option", {"-h"}, 2, "", true},
        {"version with more", {"--version", "x"}, 2, "", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = RunProgram(exe_, c.args, busDir_ / ("err-" + std::to_string(n++)));
        EXPECT_EQ(a.code, c.code);
        if (c.firstOut.empty()) {
            EXPECT_TRUE(a.out.empty());
        } else {
            ASSERT_FALSE(a.out.empty());
            EXPECT_EQ(a.out[0], c.firstOut);
        }
        if (c.errorLine) {
            EXPECT_EQ(std::count(a.err.begin(), a.err.end(), '\n'), 1) << a.err;
            const std::string& wrong = c.args.size() > 1 ? c.args[1] : c.args[0];
            EXPECT_NE(a.err.find("'" + wrong + "'"), std::string::npos) << a.err;
        } else {
            EXPECT_EQ(a.err, "");
        }
    }
    // --help says where the logs and the settings are.
    const Answer help = RunProgram(exe_, {"--help"}, busDir_ / "err-help");
    std::string text;
    for (const auto& l : help.out) text += l + "\n";
    EXPECT_NE(text.find("journalctl --user -t QuorNotify64"), std::string::npos) << text;
    EXPECT_NE(text.find("stderr"), std::string::npos) << text;
    EXPECT_NE(text.find("~/.config/QuorNotify64/"), std::string::npos) << text;

    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(server_->Calls("Notify").empty()) << "an instance started and showed its balloon";
    EXPECT_TRUE(RuntimeDirEmpty()) << "an instance made its window tables";
}

TEST_F(CommandLineTest, WithoutArgumentsAnInstanceStarts) {
    // The other side of the test above: the same program without arguments does start, shows the balloon
    // and makes its tables, so their absence above means something.
    auto child = ChildProcess::Start({exe_}, {}, busDir_ / "err-run");
    ASSERT_TRUE(child);
    EXPECT_TRUE(WaitUntil([&] { return !server_->Calls("Notify").empty(); }, 15s));
    EXPECT_FALSE(RuntimeDirEmpty());
    EXPECT_TRUE(child->Running());
    child->Terminate();
}

} // namespace
