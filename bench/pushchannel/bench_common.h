// Small helpers shared by the push channel benchmarks.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "player/player_interface.h"
#include "push_peers.h"

namespace bench {

// A player instance that only counts what it is shown: the development player keeps the last thousand
// notifications and logs every call, which would measure the player, not the notifier.
class CountingPlayer final : public IPlayerInstance {
public:
    bool IsPromptBlocked() override { return false; }
    void ShowNotification(bool, const char16_t*, const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                          const char16_t*, const char16_t*, const char16_t*, int) override {
        shown.fetch_add(1);
    }
    void CompleteLogout() override {}
    bool IsLoginPending() override { return false; }
    // Waits until `count` have been shown, at most 30 s.
    bool WaitShown(long count) const;
    std::atomic<long> shown{0};
};

std::uint64_t NowNs();
// Value at fraction q (0..1) of the sorted samples.
double Percentile(std::vector<double> samples, double q);
// The program's state for a benchmark through the local broker: an isolated home, a window of the
// benchmark's own, the counting player as the player instance, no sound, the broker running and the
// channel's settings pointing at it, the device id made once.
struct BrokerBench {
    // False, with the reason on stderr, when the broker does not start.
    bool Start();
    qntest::IsolatedHome home;
    std::optional<pushtest::RecordingWindow> window;
    CountingPlayer player;
    std::optional<pushtest::TestBroker> broker;
};

// Resident set size of this process, in KiB; with `peak`, the highest it has been (VmHWM).
long ResidentKb(bool peak = false);
// A push payload of about `bytes` bytes, shaped like the service's announcements.
// With `bounds`, the message carries a player and a system version bound (each costs a call into the
// player or the system per message).
std::string TypicalPayload(std::uint64_t messageId, std::size_t bytes = 500, bool bounds = true);
// Writes a shown message of exactly `bytes` bytes with that title, its bulk a padding string, to `path`
// piece by piece; with StartPushFileSender the development tool sends it from a process of its own, so
// that no copy of it counts in the notifier's figures.
bool WritePaddedPushFile(const std::string& path, std::size_t bytes, const std::string& title);
// The development tool publishing the file at `path`, raw, to the broker at `brokerPort`.
std::optional<qntest::ChildProcess> StartPushFileSender(int brokerPort, const std::string& path);

} // namespace bench
