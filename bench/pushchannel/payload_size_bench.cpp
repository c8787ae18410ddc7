// Resident memory of the notifier around bursts of the largest payloads, through the real broker: idle
// (connected, a few typical pushes shown), after a burst of payloads of exactly the size limit that the
// parser has to read (an array of small numbers, the text that makes it build the most values), and after
// a burst of 20 MB payloads, which are dropped unread. The player only counts.
//   payload_size_bench [maximal payloads, default 200] [20 MB payloads, default 10]
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>

#include "app/app_state.h"
#include "bench_common.h"
#include "device/device_id.h"
#include "push_peers.h"
#include "pushchannel/push_channel.h"

namespace {

// A shown message of exactly `bytes` bytes whose bulk is "[0,0,...]".
std::string MaximalPayload(std::size_t bytes) {
    const std::string head = R"({"push_type":"all_push","all_push":{"title":"T"},"pad":[0)";
    const std::string tail = "]}";
    std::string text = head;
    while (text.size() + 2 + tail.size() <= bytes) text += ",0";
    text.append(bytes - text.size() - tail.size(), ' ');
    return text + tail;
}

bool SendPushFile(int brokerPort, const std::string& path) {
    auto sender = bench::StartPushFileSender(brokerPort, path);
    return sender && sender->Wait(std::chrono::seconds(60)) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const int maximal = argc > 1 ? std::atoi(argv[1]) : 200;
    const int oversized = argc > 2 ? std::atoi(argv[2]) : 10;
    const std::size_t oversizedBytes = 20u * 1024 * 1024;
    bench::BrokerBench b;
    if (!b.Start()) return 1;
    bench::CountingPlayer& player = b.player;
    pushtest::TestBroker* broker = &*b.broker;
    if (!ConnectPushChannel("v1_SIZEBENCH0000000000000000000000000_x64")) {
        std::fprintf(stderr, "push channel did not connect\n");
        return 1;
    }
    // Idle: the lists filled, every allocation of the steady state made once.
    const std::string typical = bench::TypicalPayload(0);
    long expected = 2000;
    if (!broker->PublishToTopic("push/all", typical, 0, static_cast<int>(expected)) || !player.WaitShown(expected)) {
        std::fprintf(stderr, "typical pushes did not arrive\n");
        return 1;
    }
    const long idle = bench::ResidentKb();

    // A typical push behind each burst: once it is shown, the callbacks of the burst are over.
    expected += maximal + 1;
    std::uint64_t start = bench::NowNs();
    if (!broker->PublishToTopic("push/all", MaximalPayload(kMaxPushPayloadBytes), 0, maximal) || !broker->PublishToTopic("push/all", typical) ||
        !player.WaitShown(expected)) {
        std::fprintf(stderr, "maximal pushes did not arrive (%ld of %ld)\n", player.shown.load(), expected);
        return 1;
    }
    const double maximalMs = static_cast<double>(bench::NowNs() - start) / 1e6 / maximal;
    const long afterMaximal = bench::ResidentKb();
    const long peakMaximal = bench::ResidentKb(true);

    // The dropped ones show nothing.
    const std::string file = b.home.home() + "/oversized.json";
    bool sent = bench::WritePaddedPushFile(file, oversizedBytes, "20 MB");
    start = bench::NowNs();
    for (int i = 0; sent && i < oversized; ++i) sent = SendPushFile(broker->port(), file);
    expected += 1;
    if (!sent || !broker->PublishToTopic("push/all", typical) || !player.WaitShown(expected)) {
        std::fprintf(stderr, "pushes after the oversized ones did not arrive\n");
        return 1;
    }
    const double oversizedMs = static_cast<double>(bench::NowNs() - start) / 1e6 / oversized;
    const long afterOversized = bench::ResidentKb();
    const long peak = bench::ResidentKb(true);
    const long shownBeyond = player.shown.load() - expected;
    ClosePushChannel();
    const long closed = bench::ResidentKb();

    std::printf("payload size: %d payloads of %zu bytes (shown), %d of %zu bytes (dropped unread)%s\n", maximal,
                kMaxPushPayloadBytes, oversized, oversizedBytes, shownBeyond != 0 ? "; MORE WERE SHOWN THAN SENT" : "");
    std::printf("payload size: %.2f ms per maximal payload, %.0f ms per 20 MB payload (sender process included)\n",
                maximalMs, oversizedMs);
    std::printf("payload size: RSS idle                       %8ld KiB\n", idle);
    std::printf("payload size: RSS after the maximal burst    %8ld KiB (peak %ld KiB)\n", afterMaximal, peakMaximal);
    std::printf("payload size: RSS after the 20 MB burst      %8ld KiB (peak %ld KiB)\n", afterOversized, peak);
    std::printf("payload size: RSS once the channel is closed %8ld KiB\n", closed);
    std::printf("payload size: above idle after the maximal burst (goal < 4096 KiB) %ld KiB\n", afterMaximal - idle);
    std::printf("payload size: above idle after the 20 MB burst                    %ld KiB\n", afterOversized - idle);
    return 0;
}
