// Push published at the broker -> ShowNotification called in the development player, over the real
// broker, beside a bare Paho client that receives the same pushes from the same broker in the same run.
#include <MQTTClient.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "app/app_state.h"
#include "bench_common.h"
#include "device/device_id.h"
#include "push_peers.h"
#include "pushchannel/push_channel.h"
#include "pushchannel/push_message.h"

namespace {

std::atomic<std::uint64_t> g_oursAt{0}, g_bareAt{0};
std::atomic<int> g_oursCount{0}, g_bareCount{0};

// Notes the moment the player is called, then lets the development player do its work.
class TimedPlayer final : public IPlayerInstance {
public:
    explicit TimedPlayer(IPlayerInstance* inner) : inner_(inner) {}
    bool IsPromptBlocked() override { return inner_->IsPromptBlocked(); }
    void ShowNotification(bool live, const char16_t* title, const char16_t* text, const char16_t* callback,
                          const char16_t* imageUrl, const char16_t* impressionUrl, const char16_t* hitUrl,
                          const char16_t* cancelUrl, const char16_t* deviceId, int showTimeMs) override {
        g_oursAt.store(bench::NowNs());
        inner_->ShowNotification(live, title, text, callback, imageUrl, impressionUrl, hitUrl, cancelUrl, deviceId,
                                 showTimeMs);
        g_oursCount.fetch_add(1);
    }
    void CompleteLogout() override { inner_->CompleteLogout(); }
    bool IsLoginPending() override { return inner_->IsLoginPending(); }

private:
    IPlayerInstance* inner_;
};

int BareArrived(void*, char* topic, int, MQTTClient_message* m) {
    g_bareAt.store(bench::NowNs());
    MQTTClient_freeMessage(&m);
    MQTTClient_free(topic);
    g_bareCount.fetch_add(1);
    return 1;
}
void BareLost(void*, char*) {}

bool WaitCounts(int expected) {
    const std::uint64_t deadline = bench::NowNs() + 5'000'000'000ull;
    while (g_oursCount.load() < expected || g_bareCount.load() < expected) {
        if (bench::NowNs() > deadline) return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int pushes = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int warmup = 200;
    qntest::TempDir dir;
    qntest::IsolatedHome home;
    ResetAppState();
    pushtest::RecordingWindow window;
    g_app.window = window.handle();
    g_app.notifySound = 0;

    std::string error;
    auto broker = pushtest::TestBroker::Start(&error);
    if (!broker) {
        std::fprintf(stderr, "broker: %s\n", error.c_str());
        return 1;
    }
    auto player = pushtest::DevPlayer::Load(dir, window.handle(), Json::Value(Json::objectValue), &error);
    if (!player) {
        std::fprintf(stderr, "player: %s\n", error.c_str());
        return 1;
    }
    TimedPlayer timed(player->instance);
    g_app.playerFunctions = player->functions;
    g_app.playerInstance = &timed;
    g_app.settings.mqttBrokerHost = "127.0.0.1";
    g_app.settings.mqttBrokerPort = broker->port();
    GetDeviceId(true); // fill the cache before timing

    if (!ConnectPushChannel("v1_BENCH0000000000000000000000000000_x64")) {
        std::fprintf(stderr, "push channel did not connect\n");
        return 1;
    }
    MQTTClient bare = nullptr;
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(broker->port());
    MQTTClient_create(&bare, uri.c_str(), "bare-paho-bench", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    MQTTClient_setCallbacks(bare, nullptr, BareLost, BareArrived, nullptr);
    MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
    options.keepAliveInterval = 60;
    options.cleansession = 1;
    if (MQTTClient_connect(bare, &options) != MQTTCLIENT_SUCCESS) {
        std::fprintf(stderr, "bare client did not connect\n");
        return 1;
    }
    broker->WaitClient("bare-paho-bench");

    std::vector<double> ours, bareMs;
    for (int i = 0; i < warmup + pushes; ++i) {
        Json::Value request;
        request["cmd"] = "publish";
        request["topic"] = "push/all";
        request["payload"] = bench::TypicalPayload(static_cast<std::uint64_t>(i + 1));
        const std::uint64_t t0 = bench::NowNs();
        const Json::Value answer = broker->Request(request);
        if (!answer["ok"].asBool() || !WaitCounts(i + 1)) {
            std::fprintf(stderr, "push %d did not arrive at both clients\n", i);
            return 1;
        }
        if (i < warmup) continue;
        ours.push_back((g_oursAt.load() - t0) / 1e6);
        bareMs.push_back((g_bareAt.load() - t0) / 1e6);
    }
    MQTTClient_disconnect(bare, 0);
    MQTTClient_destroy(&bare);
    ClosePushChannel();

    const double om = bench::Percentile(ours, 0.5), o99 = bench::Percentile(ours, 0.99);
    const double bm = bench::Percentile(bareMs, 0.5), b99 = bench::Percentile(bareMs, 0.99);
    std::printf("latency: %d pushes through the broker (after %d warm-up), ms from publish request\n", pushes, warmup);
    std::printf("latency: bare Paho client     median %7.3f  p99 %7.3f\n", bm, b99);
    std::printf("latency: notifier -> player   median %7.3f  p99 %7.3f\n", om, o99);
    std::printf("latency: ratio (goal <= 1.2)  median %7.2f  p99 %7.2f\n", om / bm, o99 / b99);
    return 0;
}
