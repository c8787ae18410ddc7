// Resident memory of the notifier around one PUBLISH far over the size limit, with the program's own window
// procedure on the real clock and the real broker: connected and idle (a few typical pushes shown), then a
// QoS 0 push of 255 MiB, which the MQTT library reads whole into a read buffer that it keeps for the life
// of its client; the notifier renews the connection at once, and a typical push after it is shown.
//   oversized_packet_bench [MiB, default 255]
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "app/startup.h"
#include "bench_common.h"
#include "device/device_id.h"
#include "platform/text.h"
#include "push_peers.h"
#include "pushchannel/push_channel.h"

namespace {

// Dispatches what the window is posted until `done`, at most `seconds`.
bool PumpUntil(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        platform::MSG m;
        while (platform::PeekMessage(m)) platform::DispatchMessage(m);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::size_t Connects(pushtest::TestBroker& broker, const std::string& clientId) {
    std::size_t n = 0;
    for (const Json::Value& c : broker.Connects()) n += c["id"].asString() == clientId;
    return n;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 255;
    bench::BrokerBench b;
    if (!b.Start()) return 1;
    pushtest::TestBroker& broker = *b.broker;
    g_app.deviceId = GetDeviceId(g_app.playerFunctions, false); // as the session's start sets it: the channel's client id
    if (!RegisterMainWindowClass() || !CreateMainWindow()) {
        std::fprintf(stderr, "no main window\n");
        return 1;
    }
    const std::string clientId = platform::ToAnsiCodePage(g_app.deviceId);
    // The first check connects (3 s after the window is made).
    if (!PumpUntil([] { return IsPushChannelConnected(); }, 15)) {
        std::fprintf(stderr, "push channel did not connect\n");
        return 1;
    }
    long expected = 2000;
    if (!broker.PublishToTopic("push/all", bench::TypicalPayload(0), 0, static_cast<int>(expected)) ||
        !PumpUntil([&] { return b.player.shown.load() >= expected; }, 30)) {
        std::fprintf(stderr, "typical pushes did not arrive\n");
        return 1;
    }
    const long idle = bench::ResidentKb();

    const std::string file = b.home.home() + "/huge.json";
    if (!bench::WritePaddedPushFile(file, mib * 1024 * 1024, "huge")) return 1;
    const auto start = std::chrono::steady_clock::now();
    auto sender = bench::StartPushFileSender(broker.port(), file);
    if (!sender || !PumpUntil([&] { return Connects(broker, clientId) >= 2 && IsPushChannelConnected(); }, 120)) {
        std::fprintf(stderr, "no renewed connection after the packet\n");
        return 1;
    }
    const double renewedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    sender->Wait(std::chrono::seconds(60));
    std::remove(file.c_str());
    ++expected;
    if (!broker.PublishToTopic("push/all", bench::TypicalPayload(1)) || !PumpUntil([&] { return b.player.shown.load() >= expected; }, 30)) {
        std::fprintf(stderr, "the push after the renewal did not arrive\n");
        return 1;
    }
    const long after = bench::ResidentKb();
    const long peak = bench::ResidentKb(true);
    ClosePushChannel();
    std::printf("oversized packet: one QoS 0 PUBLISH of %zu MiB; connection renewed %.0f ms after it was sent "
                "(sender included), %zu connects\n", mib, renewedMs, Connects(broker, clientId));
    std::printf("oversized packet: RSS before                 %8ld KiB\n", idle);
    std::printf("oversized packet: RSS peak                   %8ld KiB\n", peak);
    std::printf("oversized packet: RSS after the renewal      %8ld KiB\n", after);
    std::printf("oversized packet: after - before (goal within 2048 KiB) %+ld KiB\n", after - idle);
    return 0;
}
