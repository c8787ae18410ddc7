// Push published at the broker -> ShowNotification called in the development player, over the real
// broker, beside a bare Paho client that receives the same pushes from the same broker in the same run.
#include <MQTTClient.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "app/app_state.h"
#include "bare_paho.h"
#include "bench_common.h"
#include "device/device_id.h"
#include "push_peers.h"
#include "pushchannel/push_channel.h"

namespace {

constexpr const char* kOurId = "v1_BENCH0000000000000000000000000000_x64";
std::atomic<std::uint64_t> g_oursAt{0}, g_bareAt{0};
std::atomic<int> g_oursCount{0}, g_bareCount{0};
std::uint64_t g_messageId = 0;

// Notes the moment the player is called, then lets the development player do its work.
class TimedPlayer final : public IPlayerInstance {
public:
    explicit TimedPlayer(IPlayerInstance* inner) : inner_(inner) {}
    void SetInner(IPlayerInstance* inner) { inner_ = inner; }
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

class CountingPlayer final : public IPlayerInstance {
public:
    bool IsPromptBlocked() override { return false; }
    void ShowNotification(bool, const char16_t*, const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                          const char16_t*, const char16_t*, const char16_t*, int) override {}
    void CompleteLogout() override {}
    bool IsLoginPending() override { return false; }
};

int BareArrived(void*, char* topic, int, MQTTClient_message* m) {
    g_bareAt.store(bench::NowNs());
    MQTTClient_freeMessage(&m);
    MQTTClient_free(topic);
    g_bareCount.fetch_add(1);
    return 1;
}
void BareLost(void*, char*) {}

// Both clients share the library's one receive thread, so a push fanned out to both at once would make
// one wait for the other. Each push goes to one client at a time instead, alternating, with the same
// payload for both.
bool Measure(pushtest::TestBroker& broker, int warmup, int pushes, bool bounds, std::vector<double>& ours,
             std::vector<double>& bareMs) {
    const std::string ourTopic = "push/" + std::string(kOurId), bareTopic = "push/bare-paho-bench";
    for (int i = 0; i < warmup + pushes; ++i) {
        const std::string payload = bench::TypicalPayload(++g_messageId, 500, bounds);
        for (int k = 0; k < 2; ++k) {
            const bool toOurs = (k == 0) == (i % 2 == 0);
            Json::Value request;
            request["cmd"] = "publish";
            request["topic"] = toOurs ? ourTopic : bareTopic;
            request["payload"] = payload;
            const int before = toOurs ? g_oursCount.load() : g_bareCount.load();
            const std::uint64_t t0 = bench::NowNs();
            const Json::Value answer = broker.Request(request);
            std::atomic<int>& count = toOurs ? g_oursCount : g_bareCount;
            const std::uint64_t deadline = bench::NowNs() + 5'000'000'000ull;
            while (count.load() == before && bench::NowNs() < deadline) {
            }
            if (!answer["ok"].asBool() || count.load() == before) {
                std::fprintf(stderr, "push %d did not arrive\n", i);
                return false;
            }
            if (i < warmup) continue;
            if (toOurs) ours.push_back((g_oursAt.load() - t0) / 1e6);
            else bareMs.push_back((g_bareAt.load() - t0) / 1e6);
        }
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
    GetDeviceId(g_app.playerFunctions, true); // fill the cache before timing

    if (!ConnectPushChannel(kOurId)) {
        std::fprintf(stderr, "push channel did not connect\n");
        return 1;
    }
    MQTTClient bare = bench::ConnectBarePaho(std::to_string(broker->port()), "bare-paho-bench", BareArrived, BareLost);
    if (!bare) {
        std::fprintf(stderr, "bare client did not connect\n");
        return 1;
    }
    broker->WaitClient("bare-paho-bench");

    // What the development player's own calls on the path cost (each is written to its call log).
    {
        constexpr int kCalls = 2000;
        std::uint64_t t = bench::NowNs();
        for (int i = 0; i < kCalls; ++i) player->functions->GetText(11, u"");
        const double text = (bench::NowNs() - t) / 1e3 / kCalls;
        int a = 0, b = 0, c = 0;
        t = bench::NowNs();
        for (int i = 0; i < kCalls; ++i) player->functions->GetVersion(&a, &b, &c);
        const double version = (bench::NowNs() - t) / 1e3 / kCalls;
        std::printf("latency: the development player's calls on the path: device id %.1f us, version %.1f us\n", text,
                    version);
    }
    struct Run {
        const char* what;
        bool bounds;
        bool devPlayer;
    } runs[] = {
        {"payload with version bounds", true, true},
        {"payload without version bounds", false, true},
        // For comparison only: the notifier's own share, without the development player's calls (which
        // write its call log): a player that only counts, and no player interface to ask.
        {"without bounds, player that only counts", false, false},
    };
    CountingPlayer counting;
    for (const Run& run : runs) {
        const bool bounds = run.bounds;
        g_app.playerFunctions = run.devPlayer ? player->functions : nullptr;
        timed.SetInner(run.devPlayer ? player->instance : &counting);
        std::vector<double> ours, bareMs;
        if (!Measure(*broker, warmup, pushes, bounds, ours, bareMs)) return 1;
        const double om = bench::Percentile(ours, 0.5), o99 = bench::Percentile(ours, 0.99);
        const double bm = bench::Percentile(bareMs, 0.5), b99 = bench::Percentile(bareMs, 0.99);
        std::printf("latency: %d pushes to each client (after %d warm-up), %s, ms from the publish request\n",
                    pushes, warmup, run.what);
        std::printf("latency:   bare Paho client     median %7.3f  p99 %7.3f\n", bm, b99);
        std::printf("latency:   notifier -> player   median %7.3f  p99 %7.3f\n", om, o99);
        std::printf("latency:   ratio (goal <= 1.2)  median %7.2f  p99 %7.2f\n", om / bm, o99 / b99);
    }
    MQTTClient_disconnect(bare, 0);
    MQTTClient_destroy(&bare);
    ClosePushChannel();

    return 0;
}
