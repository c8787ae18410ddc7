// The diagnostics on a standard error that is a plain file (not the journal stream): one line a call with
// the local time and its priority in front, whole lines even from many threads at once. The journal itself is read back by
// the end-to-end tests, with a journald of their own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/journal.h"
#include "support/test_support.h"

namespace {

using platform::JournalPriority;

// Standard error on a file of the test's for the life of the object.
class StandardErrorInFile {
public:
    explicit StandardErrorInFile(const std::string& path)
        : saved_(dup(STDERR_FILENO)), file_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
        if (file_ >= 0) dup2(file_, STDERR_FILENO);
    }
    ~StandardErrorInFile() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        if (file_ >= 0) close(file_);
    }
    bool ok() const { return saved_ >= 0 && file_ >= 0; }

private:
    int saved_;
    int file_;
};

TEST(Journal, LinesOnStandardErrorCarryTheTimeAndTheirPriorityAndStayOneLineEach) {
    qntest::TempDir dir;
    const std::string path = dir / "stderr.txt";
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    {
        StandardErrorInFile redirected(path);
        ASSERT_TRUE(redirected.ok());
        struct Case {
            JournalPriority priority;
            const char* text;
        };
        const Case cases[] = {
            {JournalPriority::Error, "an error"},
            {JournalPriority::Warning, "a warning"},
            {JournalPriority::Info, "started, version 0"},
            {JournalPriority::Debug, "two\nlines\r\nin one"},
        };
        for (const Case& c : cases) platform::WriteJournal(c.priority, c.text);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                const std::string text = "thread " + std::to_string(t) + " " + std::string(200, 'a' + t);
                for (int i = 0; i < kLines; ++i) platform::WriteJournal(JournalPriority::Debug, text);
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    std::vector<std::string> lines = qntest::ReadLines(path);
    ASSERT_EQ(lines.size(), 4u + kThreads * kLines);
    // Each line starts with the local time to the millisecond; the stamps are taken apart from the rest.
    const std::regex stamped(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3} (<[0-7]>.*)$)");
    const std::time_t now = std::time(nullptr);
    for (std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
        std::tm local{};
        ASSERT_TRUE(strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &local)) << line;
        local.tm_isdst = -1;
        EXPECT_LE(std::abs(std::difftime(now, std::mktime(&local))), 60.0) << "not the local time: " << line;
        line = m[2].str();
    }
    EXPECT_EQ(lines[0], "<3>an error");
    EXPECT_EQ(lines[1], "<4>a warning");
    EXPECT_EQ(lines[2], "<6>started, version 0");
    EXPECT_EQ(lines[3], "<7>two lines  in one");
    std::vector<int> perThread(kThreads, 0);
    for (std::size_t i = 4; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        ASSERT_EQ(line.rfind("<7>thread ", 0), 0u) << line;
        const int t = line[10] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(line, "<7>thread " + std::to_string(t) + " " + std::string(200, 'a' + t)) << "a line was torn";
        ++perThread[t];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kLines) << t;
}

} // namespace
