// Push published at the broker -> Notify received by the desktop's notification service, for the notifier
// without a player (the push becomes a link balloon) beside a bare Paho client that shows the same push with
// the same Notify (bare_notify_client), in one interleaved run over the real broker and a private
// dbus-daemon. The notification service is a thread of this benchmark (notification_service.h).
//   notify_latency_bench [pushes to each client, default 5000]
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "bench_common.h"
#include "notify/balloon.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "push_peers.h"
#include "pushchannel/push_channel.h"
#include "notification_service.h"

namespace {

using bench::NotificationService;

constexpr const char* kOurId = "v1_NOTIFYBENCH000000000000000000000_x64";
constexpr const char* kBareId = "bare-notify-bench";

struct Client {
    const char* name;
    std::string topic;
    std::string sender; // its connection, from its first Notify
    std::string arguments;
    std::vector<double> ms;
};

// Each push goes to one client at a time, alternating which goes first, with the same payload for both.
bool Measure(pushtest::TestBroker& broker, NotificationService& service, int warmup, int pushes, Client (&clients)[2]) {
    std::uint64_t messageId = 0;
    for (int i = 0; i < warmup + pushes; ++i) {
        const std::string payload = bench::TypicalPayload(++messageId, 500, false);
        for (int k = 0; k < 2; ++k) {
            Client& client = clients[(k + i) % 2];
            const std::optional<NotificationService::Arrival> arrival =
                service.PublishAndWait(broker, client.topic, payload);
            if (!arrival) {
                std::fprintf(stderr, "push %d to the %s did not arrive once\n", i, client.name);
                return false;
            }
            if (client.sender.empty()) {
                client.sender = arrival->sender;
                client.arguments = arrival->arguments;
            }
            if (arrival->sender != client.sender || arrival->arguments != client.arguments) {
                std::fprintf(stderr, "push %d: the Notify did not come from the %s as before\n", i, client.name);
                return false;
            }
            if (i >= warmup) client.ms.push_back(arrival->ms);
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int pushes = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int warmup = 200;
    bench::NotifyBench n;
    if (!n.Start()) return 1;
    bench::BrokerBench& bench = n.bench;
    NotificationService& service = n.service;
    g_app.balloons = notify::Balloons::Open(platform::LoadIcon(IDI_MAIN_ICON));
    if (!g_app.balloons || !ConnectPushChannel(kOurId)) {
        std::fprintf(stderr, "no balloon object, or the push channel did not connect\n");
        return 1;
    }
    auto bare = qntest::ChildProcess::Start(
        {QN_BARE_NOTIFY_CLIENT, std::to_string(bench.broker->port()), kBareId,
         platform::Utf16ToUtf8(notify::kBalloonAppName), platform::ProgramIconName(), platform::ProgramDesktopEntry(),
         platform::Utf16ToUtf8(notify::kBalloonOpenLabel)});
    if (!bare || bare->ReadLine(std::chrono::seconds(10)) != std::optional<std::string>("ready")) {
        std::fprintf(stderr, "the bare client did not start\n");
        return 1;
    }
    bench.broker->WaitClient(kBareId);
    bench.broker->WaitClient(kOurId);

    Client clients[2] = {{"notifier", "push/" + std::string(kOurId), "", "", {}},
                         {"bare client", "push/" + std::string(kBareId), "", "", {}}};
    if (!Measure(*bench.broker, service, warmup, pushes, clients)) return 1;
    if (clients[0].arguments != clients[1].arguments) {
        std::fprintf(stderr, "the two Notify calls differ:\n  %s\n  %s\n", clients[0].arguments.c_str(),
                     clients[1].arguments.c_str());
        return 1;
    }
    const double om = bench::Percentile(clients[0].ms, 0.5), o99 = bench::Percentile(clients[0].ms, 0.99);
    const double bm = bench::Percentile(clients[1].ms, 0.5), b99 = bench::Percentile(clients[1].ms, 0.99);
    std::printf("notify: %d pushes to each client (after %d warm-up), ms from the publish request to Notify\n", pushes,
                warmup);
    std::printf("notify:   bare Paho + sd-bus client  median %7.3f  p99 %7.3f\n", bm, b99);
    std::printf("notify:   notifier, link balloon     median %7.3f  p99 %7.3f\n", om, o99);
    std::printf("notify:   ratio (goal <= 1.1)        median %7.2f  p99 %7.2f\n", om / bm, o99 / b99);
    bare->Terminate();
    ClosePushChannel();
    g_app.balloons.reset();
    service.Stop();
    return 0;
}
