/*
 * Drives a notifier through simulated time and records how it fares. RunSoak starts it with an
 * in-process player, warms it up, takes a first set of process figures, then runs each period as
 * pushes, clicks, perhaps a dropped connection, perhaps a logout, and last the check that has to
 * repair both. Push ids run upwards from 1 without gaps, so one counter tells how many pushes must
 * have been shown. The first failure is kept and ends the loop after the current period; the
 * figures are still filled in.
 */
#include "soak.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "app/app_state.h"
#include "support/app_session.h"
#include "lean_player.h"
#include "notifier_harness.h"
#include "platform/text.h"

namespace reltest {

namespace {

using namespace std::chrono_literals;
using qntest::SessionPushState;

// Publishes the ids first to first + count - 1 in batches of at most 500: from 1 with a count of
// 1200 the batches are 1-500, 501-1000 and 1001-1200. One refused answer ends it with false,
// leaving earlier batches published; a count of 0 sends nothing and gives true.
bool PublishRangeNow(Notifier& n, std::uint64_t first, std::uint64_t count) {
    constexpr std::uint64_t kBatch = 500;
    for (std::uint64_t start = first; start < first + count; start += kBatch) {
        std::vector<Json::Value> requests;
        for (std::uint64_t id = start; id < std::min(first + count, start + kBatch); ++id) {
            Json::Value r = qntest::Command("publish");
            r["client"] = n.clientId();
            r["payload"] = PushPayload(id);
            requests.push_back(r);
        }
        for (const auto& a : n.broker().RequestAll(requests))
            if (!a["ok"].asBool()) return false;
    }
    return true;
}

// Publishes from a thread of its own while this (the window's) thread goes on handling messages, so that
// the probe measures the notifier, not the test's talk with the broker.
bool PublishRange(Notifier& n, std::uint64_t first, std::uint64_t count) {
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread publisher([&] {
        ok = PublishRangeNow(n, first, count);
        done = true;
    });
    n.PumpUntil([&] { return done.load(); }, std::chrono::minutes(5));
    // The join has to come before the return even when the pump above ran out of time: the thread
    // writes to done and ok, which live in this frame. It also makes the plain bool ok readable
    // here without a lock.
    publisher.join();
    return ok;
}

qntest::ProcessFigures QuietFigures(Notifier& n) {
    n.PumpFor(300ms); // threads and connections that end on their own have ended
    return qntest::ReadProcessFigures();
}

} // namespace

SoakFigures RunSoak(const SoakOptions& o) {
    SoakFigures f;
    const auto realStart = std::chrono::steady_clock::now();
    const std::uint64_t total = static_cast<std::uint64_t>(o.warmupPushes) +
                                static_cast<std::uint64_t>(o.periods) * static_cast<std::uint64_t>(o.pushesPerPeriod);
    // One more than the planned pushes, for the one sent after the periods: the defaults give 1200
    // + 12 * 40 = 1680, so 1681. The player is declared before the notifier, which is given its
    // address, and so outlives it on each way out.
    LeanPlayer player(total + 1);
    player.SetLoggedIn(true);
    NotifierOptions no;
    no.externalPlayer = &player;
    no.pushService = true;
    std::string error;
    auto n = Notifier::Start(no, &error);
    if (!n) {
        f.failure = error;
        return f;
    }
    auto fail = [&](const std::string& what) {
        if (f.failure.empty()) f.failure = what;
    };

    n->AdvanceTo(Notifier::CheckAt(0));
    ++f.checks;
    if (!n->Connected() || !n->WaitSubscribed()) fail("the first check did not connect");
    if (!SessionPushState().registeredDeviceId.empty()) ++f.registrations;
    // The first id not yet published, so next - 1 is both the last id sent and the number of
    // pushes sent so far.
    std::uint64_t next = 1;
    if (!PublishRange(*n, next, static_cast<std::uint64_t>(o.warmupPushes))) fail("the warm-up pushes were refused");
    next += static_cast<std::uint64_t>(o.warmupPushes);
    if (!n->PumpUntil([&] { return player.shown() >= next - 1; }, 120s)) fail("the warm-up pushes were not shown");
    f.warm = QuietFigures(*n);
    n->ResetMeasures();
    // Baseline for counting reconnects: connections accepted up to here, the first one included,
    // are left out.
    int accepted = n->ProxyAccepted();

    // Starts at 1 because check 0 has been made above, so 12 periods make 13 checks.
    for (int k = 1; k <= o.periods && f.failure.empty(); ++k) {
        // Pushes, and clicks on what was shown.
        if (!PublishRange(*n, next, static_cast<std::uint64_t>(o.pushesPerPeriod))) fail("pushes were refused");
        next += static_cast<std::uint64_t>(o.pushesPerPeriod);
        if (!n->PumpUntil([&] { return player.shown() >= next - 1; }, 60s)) fail("pushes were not shown");
        const std::uint64_t openedBefore = player.opened();
        std::vector<std::uintptr_t> tokens = player.LastTokens();
        int clicks = 0;
        // Walks back from the end of the list. With fewer tokens than clicksPerPeriod, clicks
        // holds the smaller number actually posted, and the expected total is built from that.
        for (auto it = tokens.rbegin(); it != tokens.rend() && clicks < o.clicksPerPeriod; ++it, ++clicks)
            platform::PostMessage(n->session().Window(), WM_NOTIFICATION_CLICK, *it, static_cast<platform::LPARAM>(*it));
        for (int i = 0; i < o.menuOpensPerPeriod; ++i)
            platform::PostMessage(n->session().Window(), platform::WM_COMMAND, static_cast<platform::WPARAM>(IDM_RECENT_FIRST + i), 0);
        const std::uint64_t expected = openedBefore + static_cast<std::uint64_t>(clicks + o.menuOpensPerPeriod);
        if (!n->PumpUntil([&] { return player.opened() >= expected; }, 10s)) fail("clicks opened nothing");
        f.clicks += static_cast<std::uint64_t>(clicks + o.menuOpensPerPeriod);

        if (o.dropEvery > 0 && k % o.dropEvery == 0) {
            // Counted before the drop, so that only a reset message handled after it ends the
            // wait.
            const std::size_t resets = n->HandledMessages(WM_ARM_CONNECTION_RESET).size();
            Json::Value r = qntest::Command("drop");
            r["how"] = "rst";
            n->proxy().Request(r);
            if (!n->PumpUntil([&] { return n->HandledMessages(WM_ARM_CONNECTION_RESET).size() > resets; }, 20s))
                fail("a lost connection was not reported");
            n->Advance(500);
            if (n->HasClient()) fail("the reset did not discard the client");
            ++f.drops;
        }
        if (o.logoutEvery > 0 && k % o.logoutEvery == 0) {
            const std::size_t before = n->HandledMessages(WM_LOGOUT_REQUEST).size();
            platform::PostMessage(n->session().Window(), WM_LOGOUT_REQUEST, 154, 154);
            n->PumpUntil([&] { return n->HandledMessages(WM_LOGOUT_REQUEST).size() > before; }, 20s);
            if (!SessionPushState().registeredDeviceId.empty() || player.IsLoggedIn()) fail("the logout did not log out");
            // The user logs in again through the player; the next check registers.
            platform::SendMessage(n->session().PlayerClient(), platform::WM_COMMAND, PLAYER_CMD_LOGIN, 0);
            ++f.logouts;
        }
        // Read after a possible logout and before the check, so a registration counts only when
        // this check made it.
        const bool wasRegistered = !SessionPushState().registeredDeviceId.empty();
        n->AdvanceTo(Notifier::CheckAt(k));
        ++f.checks;
        if (!n->Connected() || !n->WaitSubscribed()) fail("a check did not (re)connect");
        if (!wasRegistered && !SessionPushState().registeredDeviceId.empty()) ++f.registrations;
        if (SessionPushState().registeredDeviceId.empty()) fail("a check did not register");
        const int nowAccepted = n->ProxyAccepted();
        f.reconnects += nowAccepted - accepted;
        accepted = nowAccepted;
    }

    // Still working: one more push is shown.
    if (f.failure.empty()) {
        if (!PublishRange(*n, next, 1)) fail("the last push was refused");
        ++next;
        if (!n->PumpUntil([&] { return player.shown() >= next - 1; }, 20s)) fail("the last push was not shown");
    }
    f.end = QuietFigures(*n);
    f.pushes = next - 1;
    f.shown = player.shown();
    f.shownTwice = player.ShownTwice();
    f.neverShown = player.NeverShown(next - 1);
    f.opened = player.opened();
    f.virtualMinutes = static_cast<double>(n->Now()) / 60000.0;
    f.longestProbeWaitMs = n->LongestProbeWaitMs();
    f.recent = n->session().Notifications().Recent().size();
    f.pending = n->session().Notifications().Pending().size();
    f.working = f.failure.empty() && n->Connected() && !SessionPushState().registeredDeviceId.empty();
    // Ends the notifier before the clock is read, so realSeconds includes its shutdown; the
    // figures above need it alive.
    n.reset();
    f.realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
    return f;
}

} // namespace reltest
