// The notifier without a player, idle between pushes, while another client of the session bus shows
// many notifications: the notification service answers each and reports it closed, a signal that reaches
// every connection matching the service's signals, the notifier's among them. After each flood, once the
// bus is quiet: the notifier's resident memory against before the floods, the bytes waiting in its bus
// socket (ss -x's Recv-Q) and at the bus daemon (its connection statistics, where the daemon keeps them),
// and the next push's publish -> Notify latency against that of a quiet bus.
// The first push after an idle second on a quiet bus is measured in each round too, as the comparison.
//   notify_idle_bench [notifications per flood, default 10000] [floods, default 7]
// The flooding client is this program run again with --flood COUNT, so that its memory is not counted.
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "bench_common.h"
#include "notification_peer.h"
#include "notification_service.h"
#include "notify/balloon.h"
#include "push_peers.h"
#include "pushchannel/push_channel.h"

namespace {

using bench::NotificationService;

constexpr const char* kOurId = "v1_NOTIFYIDLEBENCH00000000000000000_x64";

// The other client: `count` notifications, each call answered before the next.
int Flood(int count) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return 1;
    for (int i = 0; i < count; ++i) {
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                         "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i",
                                         "other", 0u, "", "other program", "body", 0, 0, -1);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        if (r < 0) return 1;
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}

// The bytes that the bus daemon holds for the connection `name`; -1 where it keeps no statistics.
long DaemonQueuedBytes(const std::string& name) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return -1;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    long bytes = -1;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
                           "GetConnectionStats", &error, &reply, "s", name.c_str()) >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "{sv}") > 0) {
        while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(reply, "s", &key);
            if (key && std::strcmp(key, "OutgoingBytes") == 0) {
                std::uint32_t value = 0;
                sd_bus_message_read(reply, "v", "u", &value);
                bytes = value;
            } else {
                sd_bus_message_skip(reply, "v");
            }
            sd_bus_message_exit_container(reply);
        }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return bytes;
}

bool Pushes(pushtest::TestBroker& broker, NotificationService& service, std::uint64_t& messageId, int count,
            std::vector<double>& ms) {
    for (int i = 0; i < count; ++i) {
        const std::optional<NotificationService::Arrival> arrival = service.PublishAndWait(
            broker, "push/" + std::string(kOurId), bench::TypicalPayload(++messageId, 500, false));
        if (!arrival) {
            std::fprintf(stderr, "a push did not reach the notification service once\n");
            return false;
        }
        ms.push_back(arrival->ms);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--flood") == 0) return Flood(std::atoi(argv[2]));
    const int perFlood = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int floods = argc > 2 ? std::atoi(argv[2]) : 7;
    bench::NotifyBench n;
    if (!n.Start()) return 1;
    bench::BrokerBench& bench = n.bench;
    NotificationService& service = n.service;
    const std::set<unsigned long> before = bustest::SocketInodes();
    g_app.balloons = notify::Balloons::Open(platform::LoadIcon(IDI_MAIN_ICON));
    std::vector<unsigned long> ours;
    for (unsigned long inode : bustest::SocketInodes())
        if (!before.count(inode)) ours.push_back(inode);
    if (!g_app.balloons || ours.size() != 1 || !ConnectPushChannel(kOurId)) {
        std::fprintf(stderr, "no balloon object with one connection, or the push channel did not connect\n");
        return 1;
    }
    bench.broker->WaitClient(kOurId);

    std::uint64_t messageId = 0;
    std::vector<double> warm, quiet;
    if (!Pushes(*bench.broker, service, messageId, 200, warm) || !Pushes(*bench.broker, service, messageId, 1000, quiet))
        return 1;
    const std::string name = service.last().sender;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rssBefore = bench::ResidentKb();
    std::printf("idle: the notifier idles while another client shows %d notifications, %d times\n", perFlood, floods);
    std::printf("idle:   quiet bus: next push -> Notify median %.3f ms, p99 %.3f ms (1000 pushes); RSS %ld KiB\n",
                bench::Percentile(quiet, 0.5), bench::Percentile(quiet, 0.99), rssBefore);
    std::vector<double> nextAfterFlood, nextAfterPause;
    long worstRss = 0, worstSocket = 0, worstDaemon = 0;
    for (int round = 1; round <= floods; ++round) {
        // The same pause without a flood, for the first push after an idle second on a quiet bus.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::vector<double> quietNext;
        if (!Pushes(*bench.broker, service, messageId, 1, quietNext)) return 1;
        auto flooder = qntest::ChildProcess::Start({"/proc/self/exe", "--flood", std::to_string(perFlood)});
        if (!flooder || flooder->Wait(std::chrono::seconds(300)) != std::optional<int>(0)) {
            std::fprintf(stderr, "the other client did not show its notifications\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1)); // idle: the signals have all been sent
        const long rss = bench::ResidentKb();
        const std::optional<long> socketBytes = bustest::ReceiveQueueBytes(ours[0]);
        const long daemonBytes = DaemonQueuedBytes(name);
        std::vector<double> next, after;
        if (!Pushes(*bench.broker, service, messageId, 1, next) || !Pushes(*bench.broker, service, messageId, 200, after))
            return 1;
        const long rssAfterPush = bench::ResidentKb();
        nextAfterFlood.push_back(next[0]);
        nextAfterPause.push_back(quietNext[0]);
        worstRss = std::max({worstRss, rss - rssBefore, rssAfterPush - rssBefore});
        worstSocket = std::max(worstSocket, socketBytes.value_or(-1));
        worstDaemon = std::max(worstDaemon, daemonBytes);
        std::printf("idle:   flood %d: RSS %+ld KiB (after the next pushes %+ld KiB); socket Recv-Q %ld B; daemon holds "
                    "%s B; next push %.3f ms (quiet bus: %.3f ms), the 200 after median %.3f ms\n",
                    round, rss - rssBefore, rssAfterPush - rssBefore, socketBytes.value_or(-1),
                    daemonBytes < 0 ? "n/a" : std::to_string(daemonBytes).c_str(), next[0], quietNext[0],
                    bench::Percentile(after, 0.5));
    }
    std::printf("idle:   over %d floods: RSS at most %+ld KiB (goal within 1024); Recv-Q at most %ld B, daemon at most "
                "%ld B (goal 0); next push median %.3f ms after a flood, %.3f ms after a quiet pause (goal: the same)\n",
                floods, worstRss, worstSocket, worstDaemon, bench::Percentile(nextAfterFlood, 0.5),
                bench::Percentile(nextAfterPause, 0.5));
    ClosePushChannel();
    g_app.balloons.reset();
    service.Stop();
    return 0;
}
