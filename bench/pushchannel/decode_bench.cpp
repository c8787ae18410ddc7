// Decode and filter rate of one typical 500-byte push payload, beside a bare JsonCpp parse of the same
// payload: the message callback's body without a player (decoded, filtered, put into the recent list,
// handed to the balloon, of which there is none), and with a player that only counts (the whole show
// path: tracking addresses, pending link, click text, device id).
#include <json/reader.h>

#include <cstdio>
#include <vector>

#include "app/app_state.h"
#include "bench_common.h"
#include "device/device_id.h"
#include "push_peers.h"

namespace {

void Run(const char* label, const std::string& payload) {
    // Short rounds, alternating between the two, so that a busy machine slows both alike.
    constexpr int kRounds = 31;
    constexpr int kIterations = 20000;
    std::vector<double> bare, ours, ratios;
    for (int round = 0; round < kRounds; ++round) {
        std::uint64_t start = bench::NowNs();
        std::size_t members = 0;
        for (int i = 0; i < kIterations; ++i) {
            Json::Reader reader;
            Json::Value root;
            reader.parse(payload.data(), payload.data() + payload.size(), root, false);
            members += root.size();
        }
        bare.push_back(kIterations / ((bench::NowNs() - start) / 1e9));
        if (members == 0) std::puts("parse failed");

        start = bench::NowNs();
        PushChannel channel(PushChannelSettings{"", 0, g_app.settings.liveLinkHost}, g_app.presenter);
        for (int i = 0; i < kIterations; ++i) channel.Deliver(payload.data(), payload.size());
        ours.push_back(kIterations / ((bench::NowNs() - start) / 1e9));
        ratios.push_back(ours.back() / bare.back());
    }
    std::printf("decode %s: bare JsonCpp parse %8.0f /s, OnMessageArrived body %8.0f /s, ratio (goal >= 0.8) %.2f"
                " (rounds %.2f..%.2f)\n",
                label, bench::Percentile(bare, 0.5), bench::Percentile(ours, 0.5), bench::Percentile(ratios, 0.5),
                bench::Percentile(ratios, 0), bench::Percentile(ratios, 1));
}

} // namespace

int main() {
    const std::string payload = bench::TypicalPayload(0); // id 0 passes the duplicate test every time
    std::printf("decode: payload %zu bytes, medians of 31 alternating rounds of 20000\n", payload.size());
    qntest::IsolatedHome home;
    ResetAppState();
    pushtest::RecordingWindow window;
    g_app.window = window.handle();
    g_app.notifySound = 0;
    Run("without player", payload);
    if (g_app.notifications.Recent().size() != kMaxRecentNotifications) std::puts("payload was not processed");

    bench::CountingPlayer player;
    g_app.playerInstance = &player;
    GetDeviceId(nullptr, true);
    Run("with player   ", payload);
    if (player.shown == 0) std::puts("nothing was shown");
    return 0;
}
