// The journal lines' one table against the places that repeat its texts: the README's table of the lines
// and the lines that the end-to-end test expects from the built program.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/journal_lines.h"
#include "support/test_support.h"

namespace {

using platform::JournalEvent;
using platform::JournalLines;
using platform::JournalPriority;

const char* PriorityName(JournalPriority p) {
    switch (p) {
    case JournalPriority::Error: return "error";
    case JournalPriority::Warning: return "warning";
    case JournalPriority::Info: return "info";
    case JournalPriority::Debug: return "debug";
    }
    return "?";
}

// Whether `line` (from `i` on) is what the table's `text` (from `j` on) writes, each "{}" standing for any
// detail; with `prefix`, whether it is the beginning of such a line.
bool Matches(const std::string& line, std::size_t i, const std::string& text, std::size_t j, bool prefix) {
    if (j == text.size()) return i == line.size();
    if (i == line.size() && prefix) return true;
    if (text.compare(j, 2, "{}") == 0)
        return Matches(line, i, text, j + 2, prefix) || (i < line.size() && Matches(line, i + 1, text, j, prefix));
    return i < line.size() && line[i] == text[j] && Matches(line, i + 1, text, j + 1, prefix);
}

TEST(JournalLines, OneLinePerEventInTheEventsOrder) {
    int n = 0;
    for (const auto& line : JournalLines()) {
        EXPECT_EQ(static_cast<int>(line.event), n++) << line.text;
        EXPECT_EQ(&platform::JournalLineOf(line.event), &line);
    }
    std::set<std::pair<JournalPriority, std::string>> lines;
    for (const auto& line : JournalLines())
        EXPECT_TRUE(lines.insert({line.priority, line.text}).second) << "twice: " << line.text;
}

TEST(JournalLines, DetailsFillTheirPlacesInOrder) {
    EXPECT_EQ(platform::JournalText(JournalEvent::ExchangeFailedWithError, {"push client release", "E0001005", "12"}),
              "push client release failed: error 0xE0001005, detail 12");
    EXPECT_EQ(platform::JournalText(JournalEvent::Exiting, {"-1"}), "exiting with code -1");
    EXPECT_EQ(platform::JournalText(JournalEvent::Exiting), "exiting with code ") << "a missing detail leaves nothing";
    EXPECT_EQ(platform::JournalText(JournalEvent::BrokerConnected, {"ignored"}), "push broker connected");
}

TEST(JournalLines, TheReadmesTableIsTheTable) {
    const std::optional<std::string> readme = qntest::ReadFile(qntest::SourceDir() + "/README.md");
    ASSERT_TRUE(readme);
    std::vector<std::pair<std::string, std::string>> rows;
    const std::regex row(R"(\n\| (error|warning|info|debug) \(`<\d>`\) \| `([^`]*)` \|)");
    for (auto m = std::sregex_iterator(readme->begin(), readme->end(), row); m != std::sregex_iterator(); ++m)
        rows.emplace_back((*m)[1], (*m)[2]);
    std::vector<std::pair<std::string, std::string>> table;
    for (const auto& line : JournalLines()) {
        std::string text = line.text;
        for (std::size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, "…");
        table.emplace_back(PriorityName(line.priority), text);
    }
    EXPECT_EQ(rows, table);
}

TEST(JournalLines, TheEndToEndTestExpectsOnlyLinesOfTheTable) {
    const std::optional<std::string> test = qntest::ReadFile(qntest::SourceDir() + "/tests/system/e2e/e2e_test.py");
    ASSERT_TRUE(test);
    // (PRIORITY, "text") pairs, and the drop lines that the test names by their text alone.
    std::vector<std::pair<std::string, std::string>> expected;
    const std::regex pair(R"re(\((INFO|WARNING|DEBUG),\s*"([^"]*)"\))re");
    for (auto m = std::sregex_iterator(test->begin(), test->end(), pair); m != std::sregex_iterator(); ++m)
        expected.emplace_back((*m)[1], (*m)[2]);
    const std::regex drop(R"re("(push dropped: [^"]*)")re");
    for (auto m = std::sregex_iterator(test->begin(), test->end(), drop); m != std::sregex_iterator(); ++m)
        expected.emplace_back("DEBUG", (*m)[1]);
    ASSERT_GT(expected.size(), 10u) << "the test's lines were not found";
    for (const auto& [priority, text] : expected) {
        SCOPED_TRACE(priority + " " + text);
        // A text that ends in "…" is the beginning of a line.
        const bool prefix = text.size() >= 3 && text.compare(text.size() - 3, 3, "…") == 0;
        const std::string wanted = prefix ? text.substr(0, text.size() - 3) : text;
        bool found = false;
        for (const auto& line : JournalLines()) {
            std::string name = PriorityName(line.priority);
            for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
            found = found || (name == priority && Matches(wanted, 0, line.text, 0, prefix));
        }
        EXPECT_TRUE(found) << "no line of the table";
    }
}

} // namespace
