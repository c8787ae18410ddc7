// The notifications shown so far: the recent list that the tray menu offers, and the links of notices
// shown through the player that wait for their click. Written by the push channel's delivery thread, read
// by the tray menu and the window procedure; one lock guards both lists and the token counter, held only
// inside these calls (never across a call into the player, the shell or D-Bus).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A notification shown to the user, listed in the tray menu.
struct RecentNotification {
    std::u16string title;
    std::u16string text;
    std::u16string link;
    // Names this entry for as long as it is listed (the tray's menu keeps it apart from its neighbours and
    // from a later entry with the same texts); counts up from 1, never reused within a run.
    std::uint64_t serial = 0;
};

// The link of a notification shown through the player, waiting for its click. The token names the entry
// in the click text; tokens are never reused (an address would be, once the bounded list drops its oldest
// entry), so a click on an entry that is gone finds nothing.
struct PendingLink {
    std::u16string link;
    std::uintptr_t token = 0;
};

inline constexpr std::size_t kMaxRecentNotifications = 11;
inline constexpr std::size_t kMaxPendingLinks = 1024;

class NotificationHistory {
public:
    NotificationHistory();
    NotificationHistory(const NotificationHistory&) = delete;
    NotificationHistory& operator=(const NotificationHistory&) = delete;

    // Appends to the recent list; when it holds kMaxRecentNotifications, the oldest entry gives way.
    void AddRecent(const std::u16string& title, const std::u16string& text, const std::u16string& link);
    // Oldest first.
    std::vector<RecentNotification> Recent() const;
    // The link of the entry at `position` (0: the oldest); nullopt past the end.
    std::optional<std::u16string> RecentLink(std::size_t position) const;

    // Appends a pending link under a new token and returns the token. Bounded: notices that are never
    // clicked must not grow memory without end, so beyond kMaxPendingLinks the oldest goes.
    std::uintptr_t AddPending(const std::u16string& link);
    // Removes the entry with this token and yields its link; nullopt for an unknown token (or 0).
    std::optional<std::u16string> TakePendingLink(std::uintptr_t token);
    // Oldest first.
    std::vector<PendingLink> Pending() const;

    // Empties both lists. Tokens are not given out again: the counter goes on.
    void Clear();

private:
    mutable std::mutex lock_;
    std::list<RecentNotification> recent_;
    std::list<PendingLink> pending_;
    std::uintptr_t nextToken_;
    std::uint64_t nextSerial_ = 1;
};
