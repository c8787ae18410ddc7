// Resident memory of the notifier while 100 000 pushes arrive through the real broker, each shown through
// the player path (recent list, pending link, click text, device id). The player here only counts: the
// development player keeps every notification it was shown, which would measure the player, not us.
#include <atomic>
#include <cstdio>
#include <thread>

#include "app/app_state.h"
#include "bench_common.h"
#include "device/device_id.h"
#include "push_peers.h"
#include "pushchannel/push_channel.h"
#include "pushchannel/push_message.h"

namespace {

std::atomic<int> g_shown{0};

class CountingPlayer final : public IPlayerInstance {
public:
    bool IsPromptBlocked() override { return false; }
    void ShowNotification(bool, const char16_t*, const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                          const char16_t*, const char16_t*, const char16_t*, int) override {
        g_shown.fetch_add(1);
    }
    void CompleteLogout() override {}
    bool IsLoginPending() override { return false; }
};

bool WaitShown(int count) {
    for (int i = 0; i < 30000 && g_shown.load() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_shown.load() >= count;
}

} // namespace

int main(int argc, char** argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int batch = 500;
    const int fill = 5000; // well past the lists' bounds (11 and 1024)
    qntest::IsolatedHome home;
    ResetAppState();
    pushtest::RecordingWindow window;
    g_app.window = window.handle();
    g_app.notifySound = 0;
    CountingPlayer player;
    g_app.playerInstance = &player;

    std::string error;
    auto broker = pushtest::TestBroker::Start(&error);
    if (!broker) {
        std::fprintf(stderr, "broker: %s\n", error.c_str());
        return 1;
    }
    g_app.settings.mqttBrokerHost = "127.0.0.1";
    g_app.settings.mqttBrokerPort = broker->port();
    GetDeviceId(true);
    const long before = bench::ResidentKb();
    if (!ConnectPushChannel("v1_MEMBENCH00000000000000000000000000_x64")) {
        std::fprintf(stderr, "push channel did not connect\n");
        return 1;
    }
    long full = 0;
    Json::Value request;
    request["cmd"] = "publish";
    request["topic"] = "push/all";
    request["payload"] = bench::TypicalPayload(0); // id 0: every push passes the duplicate test
    request["count"] = batch;
    for (int sent = 0; sent < total; sent += batch) {
        if (!broker->Request(request)["ok"].asBool() || !WaitShown(sent + batch)) {
            std::fprintf(stderr, "pushes did not arrive (%d of %d)\n", g_shown.load(), sent + batch);
            return 1;
        }
        if (sent + batch == fill) full = bench::ResidentKb();
    }
    const long after = bench::ResidentKb();
    std::size_t pending = 0;
    {
        std::lock_guard<std::mutex> lock(g_app.listsLock);
        pending = g_app.pendingLinks.size();
    }
    ClosePushChannel();
    std::printf("memory: %d pushes shown; lists hold %zu recent, %zu pending\n", g_shown.load(),
                SnapshotRecentNotifications().size(), pending);
    std::printf("memory: RSS before connect          %8ld KiB\n", before);
    std::printf("memory: RSS after %6d pushes      %8ld KiB (lists full)\n", fill, full);
    std::printf("memory: RSS after %6d pushes      %8ld KiB\n", total, after);
    std::printf("memory: growth once full (goal < 1024 KiB) %ld KiB\n", after - full);
    return 0;
}
