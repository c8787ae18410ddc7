// The desktop's notification service for the benchmarks: one connection of its own to the session bus,
// served by its own thread. It notes when each Notify arrives, answers it and reports the notification
// closed at once (a signal every client's matches receive), so that a balloon ends.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "bench_common.h"
#include "push_peers.h"
#include "support/session_bus.h"

namespace bench {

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
        bus_ = nullptr;
    }
    ~NotificationService() { Stop(); }
    struct Arrival {
        std::uint64_t atNs = 0;
        std::string sender;
        std::string arguments; // every argument written out (the image by its shape and a checksum)
        double ms = 0;         // from the publish request (PublishAndWait)
    };
    int count() const { return count_.load(); }
    Arrival last() {
        std::lock_guard<std::mutex> guard(lock_);
        return last_;
    }
    // One push published to `topic`, then the Notify it became, waited for by spinning (at most 5 s) so
    // that the wait adds no wake-up of its own; null when the broker refused it or not exactly one came.
    std::optional<Arrival> PublishAndWait(pushtest::TestBroker& broker, const std::string& topic,
                                          const std::string& payload) {
        const int before = count();
        const std::uint64_t t0 = bench::NowNs();
        const bool published = broker.PublishToTopic(topic, payload);
        const std::uint64_t deadline = bench::NowNs() + 5'000'000'000ull;
        while (count() == before && bench::NowNs() < deadline) {
        }
        if (!published || count() != before + 1) return std::nullopt;
        Arrival arrival = last();
        arrival.ms = static_cast<double>(arrival.atNs - t0) / 1e6;
        return arrival;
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

inline const sd_bus_vtable NotificationService::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetCapabilities", "", "as", NotificationService::GetCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", NotificationService::Notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CloseNotification", "u", "", NotificationService::CloseNotification, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
    SD_BUS_SIGNAL("ActionInvoked", "us", 0),
    SD_BUS_VTABLE_END};

// The state of a benchmark of the notifier without a player (every push becomes a balloon): the broker
// bench, a private session bus and the notification service on it.
struct NotifyBench {
    // False, with the reason on stderr, when a part does not start.
    bool Start() {
        if (!bench.Start()) return false;
        g_app.playerInstance = nullptr;
        std::string error;
        bus = qntest::PrivateSessionBus::Start(dir, &error);
        if (!bus) {
            std::fprintf(stderr, "session bus: %s\n", error.c_str());
            return false;
        }
        if (!service.Start()) {
            std::fprintf(stderr, "the notification service did not start\n");
            return false;
        }
        return true;
    }
    qntest::TempDir dir;
    BrokerBench bench;
    std::unique_ptr<qntest::PrivateSessionBus> bus;
    NotificationService service; // stopped before the bus ends
};

} // namespace bench
