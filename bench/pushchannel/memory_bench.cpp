// Resident memory of the notifier while 100 000 pushes arrive through the real broker, each shown through
// the player path (recent list, pending link, click text, device id), to a player that only counts.
#include <cstdio>
#include <cstdlib>

#include "app/app_state.h"
#include "bench_common.h"
#include "device/device_id.h"
#include "push_peers.h"
#include "pushchannel/push_channel.h"

int main(int argc, char** argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int batch = 500;
    const int fill = 5000; // well past the lists' bounds (11 and 1024)
    bench::BrokerBench b;
    if (!b.Start()) return 1;
    bench::CountingPlayer& player = b.player;
    pushtest::TestBroker* broker = &*b.broker;
    const long before = bench::ResidentKb();
    if (!ConnectPushChannel("v1_MEMBENCH00000000000000000000000000_x64")) {
        std::fprintf(stderr, "push channel did not connect\n");
        return 1;
    }
    long full = 0;
    const std::string payload = bench::TypicalPayload(0); // id 0: every push passes the duplicate test
    for (int sent = 0; sent < total; sent += batch) {
        if (!broker->PublishToTopic("push/all", payload, 0, batch) || !player.WaitShown(sent + batch)) {
            std::fprintf(stderr, "pushes did not arrive (%ld of %d)\n", player.shown.load(), sent + batch);
            return 1;
        }
        if (sent + batch == fill) full = bench::ResidentKb();
    }
    const long after = bench::ResidentKb();
    std::size_t pending = 0;
    pending = g_app.notifications.Pending().size();
    ClosePushChannel();
    std::printf("memory: %ld pushes shown; lists hold %zu recent, %zu pending\n", player.shown.load(),
                g_app.notifications.Recent().size(), pending);
    std::printf("memory: RSS before connect          %8ld KiB\n", before);
    std::printf("memory: RSS after %6d pushes      %8ld KiB (lists full)\n", fill, full);
    std::printf("memory: RSS after %6d pushes      %8ld KiB\n", total, after);
    std::printf("memory: growth once full (goal < 1024 KiB) %ld KiB\n", after - full);
    return 0;
}
