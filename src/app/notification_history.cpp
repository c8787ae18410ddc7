#include "app/notification_history.h"

#include <iterator>
#include <random>

namespace {

// Appends to a list bounded to `bound` entries. A full list reuses its oldest node (and its string
// buffers) for the new entry, so a steady stream of notifications allocates nothing.
template <typename Entry, typename Fill>
void AppendBounded(std::list<Entry>& list, std::size_t bound, Fill&& fill) {
    while (list.size() > bound) list.pop_front();
    if (list.size() == bound) {
        list.splice(list.end(), list, list.begin());
        fill(list.back());
    } else {
        fill(list.emplace_back());
    }
}

// The random start keeps tokens of an earlier run of the program, still held by the player, from naming
// entries of this one.
std::uintptr_t FirstToken() {
    std::random_device rd;
    const std::uint64_t seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return static_cast<std::uintptr_t>((seed & 0x0000FFFFFFFF0000ull) | 0x10000ull);
}

} // namespace

NotificationHistory::NotificationHistory() : nextToken_(FirstToken()) {}

void NotificationHistory::AddRecent(const std::u16string& title, const std::u16string& text,
                                    const std::u16string& link) {
    std::lock_guard<std::mutex> guard(lock_);
    AppendBounded(recent_, kMaxRecentNotifications, [&](RecentNotification& e) {
        e.title = title;
        e.text = text;
        e.link = link;
        e.serial = nextSerial_++;
    });
}

std::vector<RecentNotification> NotificationHistory::Recent() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {recent_.begin(), recent_.end()};
}

std::optional<std::u16string> NotificationHistory::RecentLink(std::size_t position) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (position >= recent_.size()) return std::nullopt;
    return std::next(recent_.begin(), static_cast<std::ptrdiff_t>(position))->link;
}

std::uintptr_t NotificationHistory::AddPending(const std::u16string& link) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::uintptr_t token = nextToken_++;
    AppendBounded(pending_, kMaxPendingLinks, [&](PendingLink& e) {
        e.link = link;
        e.token = token;
    });
    return token;
}

std::optional<std::u16string> NotificationHistory::TakePendingLink(std::uintptr_t token) {
    if (token == 0) return std::nullopt;
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->token == token) {
            std::u16string link = std::move(it->link);
            pending_.erase(it);
            return link;
        }
    }
    return std::nullopt;
}

std::vector<PendingLink> NotificationHistory::Pending() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {pending_.begin(), pending_.end()};
}

void NotificationHistory::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    recent_.clear();
    pending_.clear();
}
