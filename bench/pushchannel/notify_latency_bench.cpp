// Push published at the broker -> Notify received by the desktop's notification service, for the notifier
// without a player (the push becomes a link balloon) beside a bare Paho client that shows the same push with
// the same Notify (bare_notify_client), in one interleaved run over the real broker and a private
// dbus-daemon. The notification service is a thread of this benchmark: it notes when each Notify arrives,
// answers it and reports the notification closed at once, so that the balloon ends.
//   notify_latency_bench [pushes to each client, default 5000]
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "bench_common.h"
#include "notify/balloon.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "push_peers.h"
#include "pushchannel/push_channel.h"
#include "support/session_bus.h"

namespace {

constexpr const char* kOurId = "v1_NOTIFYBENCH000000000000000000000_x64";
constexpr const char* kBareId = "bare-notify-bench";

// The notification service: one connection, served by its own thread.
class NotificationService {
public:
    bool Start() {
        if (sd_bus_open_user(&bus_) < 0) return false;
        if (sd_bus_add_object_vtable(bus_, nullptr, kPath, kInterface, kVtable, this) < 0)
            return false;
        if (sd_bus_request_name(bus_, kInterface, 0) < 0) return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    struct Arrival {
        std::uint64_t atNs = 0;
        std::string sender;
        std::string arguments; // every argument written out (the image by its shape and a checksum)
    };
    int count() const { return count_.load(); }
    Arrival last() {
        std::lock_guard<std::mutex> guard(lock_);
        return last_;
    }

private:
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";

    void Run() {
        while (!stop_.load()) {
            const int r = sd_bus_process(bus_, nullptr);
            if (r < 0) return;
            if (r == 0) sd_bus_wait(bus_, 100'000);
        }
    }

    static int GetCapabilities(sd_bus_message* m, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "as", 2, "body", "actions");
    }

    static int CloseNotification(sd_bus_message* m, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "");
    }

    // The arguments as text, so that the two clients' calls can be compared whole.
    static std::string Describe(sd_bus_message* m) {
        std::string out;
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        std::uint32_t replaces = 0;
        if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0) return "?";
        out = std::string(app) + "|" + std::to_string(replaces) + "|" + icon + "|" + summary + "|" + body + "|[";
        if (sd_bus_message_enter_container(m, 'a', "s") < 0) return "?";
        const char* action = nullptr;
        while (sd_bus_message_read(m, "s", &action) > 0) out += std::string(action) + ",";
        sd_bus_message_exit_container(m);
        out += "]|{";
        if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return "?";
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            char type = 0;
            const char* contents = nullptr;
            sd_bus_message_peek_type(m, &type, &contents);
            out += std::string(key) + ":" + (contents ? contents : "") + "=";
            sd_bus_message_enter_container(m, 'v', contents);
            if (std::string(contents) == "s") {
                const char* s = nullptr;
                sd_bus_message_read(m, "s", &s);
                out += s;
            } else if (std::string(contents) == "y") {
                std::uint8_t y = 0;
                sd_bus_message_read(m, "y", &y);
                out += std::to_string(y);
            } else if (std::string(contents) == "b") {
                int b = 0;
                sd_bus_message_read(m, "b", &b);
                out += b ? "true" : "false";
            } else if (std::string(contents) == "(iiibiiay)") {
                int w = 0, h = 0, stride = 0, alpha = 0, bits = 0, channels = 0;
                const void* data = nullptr;
                std::size_t size = 0;
                sd_bus_message_enter_container(m, 'r', "iiibiiay");
                sd_bus_message_read(m, "iiibii", &w, &h, &stride, &alpha, &bits, &channels);
                sd_bus_message_read_array(m, 'y', &data, &size);
                std::uint32_t sum = 0;
                for (std::size_t i = 0; i < size; ++i) sum = sum * 31 + static_cast<const std::uint8_t*>(data)[i];
                out += std::to_string(w) + "x" + std::to_string(h) + "/" + std::to_string(size) + "/" + std::to_string(sum);
                sd_bus_message_exit_container(m);
            } else {
                sd_bus_message_skip(m, contents);
                out += "?";
            }
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
            out += ";";
        }
        sd_bus_message_exit_container(m);
        std::int32_t expire = 0;
        sd_bus_message_read(m, "i", &expire);
        return out + "}|" + std::to_string(expire);
    }

    static int Notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<NotificationService*>(userdata);
        const std::uint64_t at = bench::NowNs();
        Arrival arrival;
        arrival.atNs = at;
        arrival.sender = sd_bus_message_get_sender(m) ? sd_bus_message_get_sender(m) : "";
        arrival.arguments = Describe(m);
        const std::uint32_t id = ++self->nextId_;
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            self->last_ = std::move(arrival);
        }
        self->count_.fetch_add(1);
        const int r = sd_bus_reply_method_return(m, "u", id);
        // Ended at once ("expired"), so that a balloon returns and the next push is taken.
        sd_bus_emit_signal(self->bus_, kPath, kInterface, "NotificationClosed", "uu", id, 1u);
        return r;
    }

    static const sd_bus_vtable kVtable[];

    sd_bus* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::uint32_t nextId_ = 0;
    std::mutex lock_;
    Arrival last_;
};

const sd_bus_vtable NotificationService::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetCapabilities", "", "as", NotificationService::GetCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", NotificationService::Notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CloseNotification", "u", "", NotificationService::CloseNotification, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
    SD_BUS_SIGNAL("ActionInvoked", "us", 0),
    SD_BUS_VTABLE_END};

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
            Json::Value request;
            request["cmd"] = "publish";
            request["topic"] = client.topic;
            request["payload"] = payload;
            const int before = service.count();
            const std::uint64_t t0 = bench::NowNs();
            const Json::Value answer = broker.Request(request);
            const std::uint64_t deadline = bench::NowNs() + 5'000'000'000ull;
            while (service.count() == before && bench::NowNs() < deadline) {
            }
            if (!answer["ok"].asBool() || service.count() != before + 1) {
                std::fprintf(stderr, "push %d to the %s did not arrive once\n", i, client.name);
                return false;
            }
            const NotificationService::Arrival arrival = service.last();
            if (client.sender.empty()) {
                client.sender = arrival.sender;
                client.arguments = arrival.arguments;
            }
            if (arrival.sender != client.sender || arrival.arguments != client.arguments) {
                std::fprintf(stderr, "push %d: the Notify did not come from the %s as before\n", i, client.name);
                return false;
            }
            if (i >= warmup) client.ms.push_back((arrival.atNs - t0) / 1e6);
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int pushes = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int warmup = 200;
    qntest::TempDir dir;
    bench::BrokerBench bench;
    if (!bench.Start()) return 1;
    g_app.playerInstance = nullptr; // every push becomes a balloon
    std::string error;
    auto bus = qntest::PrivateSessionBus::Start(dir, &error);
    if (!bus) {
        std::fprintf(stderr, "session bus: %s\n", error.c_str());
        return 1;
    }
    NotificationService service;
    if (!service.Start()) {
        std::fprintf(stderr, "the notification service did not start\n");
        return 1;
    }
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
