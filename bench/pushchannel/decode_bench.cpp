// Decode and filter rate of one typical 500-byte push payload (the message callback's body, with no
// player and no balloon object: decoded, filtered, put into the recent list), beside a bare JsonCpp
// parse of the same payload.
#include <json/reader.h>

#include <cstdio>

#include "app/app_state.h"
#include "bench_common.h"
#include "pushchannel/push_message.h"

int main() {
    const std::string payload = bench::TypicalPayload(0);
    constexpr int kRounds = 5;
    constexpr int kIterations = 100000;
    ResetAppState();

    double bestBare = 0, bestOurs = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::uint64_t start = bench::NowNs();
        std::size_t members = 0;
        for (int i = 0; i < kIterations; ++i) {
            Json::Reader reader;
            Json::Value root;
            reader.parse(payload.data(), payload.data() + payload.size(), root, false);
            members += root.size();
        }
        const double bare = kIterations / ((bench::NowNs() - start) / 1e9);
        if (members == 0) std::puts("parse failed");

        start = bench::NowNs();
        for (int i = 0; i < kIterations; ++i) ProcessPushPayload(payload.data(), payload.size());
        const double ours = kIterations / ((bench::NowNs() - start) / 1e9);
        bestBare = std::max(bestBare, bare);
        bestOurs = std::max(bestOurs, ours);
    }
    if (SnapshotRecentNotifications().size() != kMaxRecentNotifications) std::puts("payload was not processed");
    std::printf("decode: payload %zu bytes, best of %d rounds of %d\n", payload.size(), kRounds, kIterations);
    std::printf("decode: bare JsonCpp parse        %10.0f /s\n", bestBare);
    std::printf("decode: OnMessageArrived decode   %10.0f /s\n", bestOurs);
    std::printf("decode: ratio (goal >= 0.8)       %10.2f\n", bestOurs / bestBare);
    return 0;
}
