// The notification history on its own: the two bounded lists, the tokens, and a writer thread racing
// the readers.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/notification_history.h"

namespace {

// Numbers the entries to check which ones a history keeps: Text(n) gives n in decimal digits, so a
// title, text or link tells which call added it. The single-threaded cases cover the bounds of
// both lists and how tokens behave when taken, dropped or cleared. The last case lets one thread
// add while another reads and takes.
std::u16string Text(std::size_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

TEST(NotificationHistory, TheRecentListKeepsTheNewestOldestFirst) {
    // The counts are empty, one entry, exactly full, one beyond the bound, and several times over
    // it.
    for (std::size_t added : {std::size_t{0}, std::size_t{1}, kMaxRecentNotifications, kMaxRecentNotifications + 1,
                              3 * kMaxRecentNotifications + 2}) {
        SCOPED_TRACE(added);
        NotificationHistory history;
        for (std::size_t n = 0; n < added; ++n) history.AddRecent(u"t" + Text(n), u"x" + Text(n), u"l" + Text(n));
        const std::vector<RecentNotification> recent = history.Recent();
        const std::size_t kept = std::min(added, kMaxRecentNotifications);
        ASSERT_EQ(recent.size(), kept);
        for (std::size_t p = 0; p < kept; ++p) {
            // The number of the entry expected at p: with one more added than the bound, kept is
            // added - 1, so position 0 holds entry 1 and entry 0 is gone.
            const std::size_t n = added - kept + p;
            EXPECT_EQ(recent[p].title, u"t" + Text(n));
            EXPECT_EQ(recent[p].text, u"x" + Text(n));
            EXPECT_EQ(recent[p].link, u"l" + Text(n));
            EXPECT_EQ(history.RecentLink(p), u"l" + Text(n));
        }
        // The first index past the newest entry, which is index 0 when nothing was added.
        EXPECT_EQ(history.RecentLink(kept), std::nullopt);
    }
}

TEST(NotificationHistory, APendingLinkIsTakenOnceByItsTokenAndTheOldestGivesWayBeyondTheBound) {
    NotificationHistory history;
    std::vector<std::uintptr_t> tokens;
    // Five more than the bound, so links 0 to 4 are dropped and tokens[5] belongs to the oldest
    // one left.
    for (std::size_t n = 0; n < kMaxPendingLinks + 5; ++n) tokens.push_back(history.AddPending(u"l" + Text(n)));
    EXPECT_EQ(std::set<std::uintptr_t>(tokens.begin(), tokens.end()).size(), tokens.size()) << "tokens are unique";
    for (std::uintptr_t t : tokens) EXPECT_NE(t, 0u);

    const std::vector<PendingLink> pending = history.Pending();
    ASSERT_EQ(pending.size(), kMaxPendingLinks);
    EXPECT_EQ(pending.front().token, tokens[5]);
    EXPECT_EQ(pending.back().link, u"l" + Text(kMaxPendingLinks + 4));

    EXPECT_EQ(history.TakePendingLink(tokens[4]), std::nullopt) << "dropped by the bound";
    // This link is second in the list, so taking does not depend on being the oldest.
    EXPECT_EQ(history.TakePendingLink(tokens[6]), u"l6");
    EXPECT_EQ(history.TakePendingLink(tokens[6]), std::nullopt) << "taken before";
    EXPECT_EQ(history.TakePendingLink(0), std::nullopt);
    // Only the one successful take shortens the list; the three misses leave it as it was.
    EXPECT_EQ(history.Pending().size(), kMaxPendingLinks - 1);
}

TEST(NotificationHistory, ClearingEmptiesBothListsButNoTokenIsGivenOutAgain) {
    NotificationHistory history;
    history.AddRecent(u"t", u"x", u"l");
    const std::uintptr_t before = history.AddPending(u"a");
    history.Clear();
    EXPECT_TRUE(history.Recent().empty());
    EXPECT_TRUE(history.Pending().empty());
    const std::uintptr_t after = history.AddPending(u"b");
    EXPECT_NE(after, before);
    // The old token must miss even though a link is pending again, or a stale click would open the
    // wrong one.
    EXPECT_EQ(history.TakePendingLink(before), std::nullopt);
    EXPECT_EQ(history.TakePendingLink(after), u"b");
}

TEST(NotificationHistory, TwoHistoriesStartTheirTokensApart) {
    // As two runs of the program do: a token that a player still holds from the other finds nothing.
    NotificationHistory a, b;
    const std::uintptr_t ta = a.AddPending(u"a");
    EXPECT_EQ(b.TakePendingLink(ta), std::nullopt);
}

TEST(NotificationHistory, AWriterAndReadersOnOtherThreadsSeeWholeEntries) {
    NotificationHistory history;
    constexpr std::size_t kWrites = 20000;
    std::atomic<bool> done{false};
    std::atomic<std::size_t> taken{0};
    std::thread writer([&] {
        for (std::size_t n = 0; n < kWrites; ++n) {
            // All three fields carry the same number, so an entry mixed from two writes would show
            // as a mismatch in the reader.
            history.AddRecent(Text(n), Text(n), Text(n));
            history.AddPending(Text(n));
        }
        done = true;
    });
    std::thread reader([&] {
        while (!done) {
            for (const RecentNotification& e : history.Recent()) {
                // A failed ASSERT returns from this lambda only, so the thread still ends and can
                // be joined.
                ASSERT_EQ(e.title, e.text);
                ASSERT_EQ(e.title, e.link);
            }
            const std::vector<PendingLink> pending = history.Pending();
            ASSERT_LE(pending.size(), kMaxPendingLinks);
            // The writer may drop this link between the copy and the take, so a miss here is no
            // failure.
            if (!pending.empty() && history.TakePendingLink(pending.front().token)) ++taken;
        }
    });
    writer.join();
    reader.join();
    // Nothing takes from the recent list, so it must end full, while the reader may have left the
    // pending list shorter than its bound.
    EXPECT_EQ(history.Recent().size(), kMaxRecentNotifications);
    EXPECT_LE(history.Pending().size(), kMaxPendingLinks);
    EXPECT_EQ(history.Recent().back().title, Text(kWrites - 1));
}

} // namespace
