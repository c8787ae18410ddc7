#include "platform/desktop_notification.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/posix/session_bus.h"
#include "platform/shell.h"
#include "platform/text.h"

namespace platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// A service that is started on demand needs a moment; one that is stuck must not hold us for long.
constexpr std::uint64_t kCapabilitiesTimeoutUs = 3'000'000;
constexpr std::uint64_t kNotifyTimeoutUs = 5'000'000;

struct Capabilities {
    bool actions = false;
    bool bodyMarkup = false; // the service reads the body as markup
};

// Asks the service for its capabilities: an answer is also the proof that a service is there.
bool QueryCapabilities(sd_bus* bus, Capabilities& caps) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus, &raw, kService, kPath, kInterface, "GetCapabilities") < 0) return false;
    MessagePtr call(raw);
    ErrorGuard err;
    sd_bus_message* replyRaw = nullptr;
    if (sd_bus_call(bus, call.get(), kCapabilitiesTimeoutUs, &err.error, &replyRaw) < 0) return false;
    MessagePtr reply(replyRaw);
    if (sd_bus_message_enter_container(reply.get(), 'a', "s") < 0) return false;
    caps = Capabilities();
    const char* cap = nullptr;
    int r;
    while ((r = sd_bus_message_read(reply.get(), "s", &cap)) > 0) {
        if (!cap) continue;
        if (std::strcmp(cap, "actions") == 0) caps.actions = true;
        if (std::strcmp(cap, "body-markup") == 0) caps.bodyMarkup = true;
    }
    return r >= 0;
}

// Our texts are plain text: for a service that reads the body as markup, its special characters are
// written as entities, so that pushed text can neither garble the body nor bring links or images into it.
std::string EscapeMarkup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Signals of the service, collected while one notification is shown.
struct Event {
    bool closed = false;
    std::uint32_t id = 0;
    std::string action;
    std::uint32_t reason = 0;
    std::string sender;
};

int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto* events = static_cast<std::vector<Event>*>(userdata);
    Event e;
    const char* sender = sd_bus_message_get_sender(m);
    e.sender = sender ? sender : "";
    if (sd_bus_message_is_signal(m, kInterface, "ActionInvoked") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "us", &e.id, &key) < 0) return 0;
        e.action = key ? key : "";
    } else if (sd_bus_message_is_signal(m, kInterface, "NotificationClosed") > 0) {
        e.closed = true;
        if (sd_bus_message_read(m, "uu", &e.id, &e.reason) < 0) return 0;
    } else {
        return 0;
    }
    try {
        events->push_back(std::move(e));
    } catch (...) { // sd-bus's callback: nothing may escape into the library; the event is lost
    }
    return 0;
}

int AppendImage(sd_bus_message* m, const NotificationImage& image) {
    const std::size_t rowstride = static_cast<std::size_t>(image.width) * 4;
    const std::size_t size = rowstride * static_cast<std::size_t>(image.height);
    int r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "image-data");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(iiibiiay)");
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iiibiiay");
    if (r >= 0) r = sd_bus_message_append(m, "iiibii", image.width, image.height, static_cast<int>(rowstride), 1, 8, 4);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', image.rgba, size);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

void Withdraw(sd_bus* b, std::uint32_t id) {
    sd_bus_message* closeRaw = nullptr;
    if (sd_bus_message_new_method_call(b, &closeRaw, kService, kPath, kInterface, "CloseNotification") < 0) return;
    MessagePtr close(closeRaw);
    // Sent without waiting for the answer: the caller is done with this notification.
    if (sd_bus_message_append(close.get(), "u", id) >= 0 && sd_bus_message_set_expect_reply(close.get(), 0) >= 0 &&
        sd_bus_send(b, close.get(), nullptr) >= 0)
        sd_bus_flush(b);
}

} // namespace

struct DesktopNotifications::Impl {
    std::mutex lock; // the bus handle is not thread-safe
    BusPtr bus;
    Capabilities caps; // asked once for each connection of `bus`
    // Interrupt works without the lock: it wakes the waiting Show through this descriptor.
    std::atomic<bool> interrupted{false};
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    ~Impl() {
        if (wakeFd >= 0) close(wakeFd);
    }

    // Waits for bus traffic, the deadline or an interrupt; false once interrupted.
    bool Wait(sd_bus* b, std::chrono::steady_clock::time_point deadline) {
        const int fd = sd_bus_get_fd(b);
        const int events = sd_bus_get_events(b);
        if (fd < 0 || events < 0) return !interrupted.load();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        long long timeoutMs = left.count() < 0 ? 0 : left.count() + 1;
        std::uint64_t busTimeout = 0;
        if (sd_bus_get_timeout(b, &busTimeout) >= 0 && busTimeout != UINT64_MAX) {
            struct timespec now {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u + now.tv_nsec / 1000;
            const long long busMs = busTimeout > nowUs ? static_cast<long long>((busTimeout - nowUs + 999) / 1000) : 0;
            if (busMs < timeoutMs) timeoutMs = busMs;
        }
        pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(timeoutMs)) < 0 && errno != EINTR) return !interrupted.load();
        return !interrupted.load();
    }

    bool EnsureOpen() {
        if (bus && sd_bus_is_open(bus.get()) > 0) return true;
        // The session bus or the service went away (a new desktop session): connect once more.
        BusPtr fresh = OpenSessionBus();
        Capabilities freshCaps;
        if (!fresh || !QueryCapabilities(fresh.get(), freshCaps)) return false;
        bus = std::move(fresh);
        caps = freshCaps;
        return true;
    }

    NotificationResult Show(const NotificationRequest& req) {
        NotificationResult result;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(req.waitLimitMs);
        if (interrupted.load() || !EnsureOpen()) return result;
        sd_bus* b = bus.get();

        // The signals are matched before Notify is sent: the id is known only from its reply, and a
        // signal for it may follow the reply at once.
        std::vector<Event> events;
        sd_bus_slot* actionRaw = nullptr;
        sd_bus_slot* closedRaw = nullptr;
        if (sd_bus_match_signal(b, &actionRaw, nullptr, kPath, kInterface, "ActionInvoked", OnSignal, &events) < 0)
            return result;
        SlotPtr actionSlot(actionRaw);
        if (sd_bus_match_signal(b, &closedRaw, nullptr, kPath, kInterface, "NotificationClosed", OnSignal, &events) < 0)
            return result;
        SlotPtr closedSlot(closedRaw);

        sd_bus_message* callRaw = nullptr;
        if (sd_bus_message_new_method_call(b, &callRaw, kService, kPath, kInterface, "Notify") < 0) return result;
        MessagePtr call(callRaw);
        const std::string appName = Utf16ToUtf8(req.appName);
        const std::string title = Utf16ToUtf8(req.title);
        // The summary is plain text for every service; only the body may be read as markup.
        const std::string body = caps.bodyMarkup ? EscapeMarkup(Utf16ToUtf8(req.body)) : Utf16ToUtf8(req.body);
        int r = sd_bus_message_append(call.get(), "susss", appName.c_str(), 0u,
                                      req.iconName.empty() ? ProgramIconName() : req.iconName.c_str(), title.c_str(),
                                      body.c_str());
        if (r >= 0) {
            // Actions come as pairs of key and label; "default" is a click on the notification itself.
            if (req.clickable) r = sd_bus_message_append(call.get(), "as", 2, "default", title.c_str());
            else r = sd_bus_message_append(call.get(), "as", 0);
        }
        if (r >= 0) r = sd_bus_message_open_container(call.get(), 'a', "{sv}");
        if (r >= 0 && req.image.rgba && req.image.width > 0 && req.image.height > 0) r = AppendImage(call.get(), req.image);
        if (r >= 0) r = sd_bus_message_close_container(call.get());
        if (r >= 0) r = sd_bus_message_append(call.get(), "i", req.expireTimeoutMs);
        if (r < 0) return result;

        ErrorGuard err;
        sd_bus_message* replyRaw = nullptr;
        if (sd_bus_call(b, call.get(), kNotifyTimeoutUs, &err.error, &replyRaw) < 0) return result;
        MessagePtr reply(replyRaw);
        std::uint32_t id = 0;
        if (sd_bus_message_read(reply.get(), "u", &id) < 0) return result;
        const char* owner = sd_bus_message_get_sender(reply.get());
        const std::string service = owner ? owner : "";
        result.id = id;

        // Only the service that showed the notification speaks for it.
        auto settled = [&]() {
            for (const Event& e : events) {
                if (e.id != id || e.sender != service) continue;
                if (e.closed) {
                    result.outcome = NotificationOutcome::Closed;
                    result.closeReason = e.reason;
                    return true;
                }
                if (req.clickable) {
                    result.outcome = NotificationOutcome::Clicked;
                    result.action = e.action;
                    return true;
                }
            }
            events.clear();
            return false;
        };

        for (;;) {
            r = sd_bus_process(b, nullptr);
            if (r < 0) return result; // connection gone: Failed, with the id known
            if (settled()) return result;
            if (r > 0) continue;
            if (std::chrono::steady_clock::now() >= deadline) break;
            if (!Wait(b, deadline)) {
                result.outcome = NotificationOutcome::Interrupted;
                Withdraw(b, id);
                return result;
            }
        }

        result.outcome = NotificationOutcome::WaitLimit;
        if (req.closeAtWaitLimit) Withdraw(b, id);
        return result;
    }
};

DesktopNotifications::DesktopNotifications(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DesktopNotifications::~DesktopNotifications() = default;

std::unique_ptr<DesktopNotifications> DesktopNotifications::Open() {
    auto impl = std::make_unique<Impl>();
    if (!impl->EnsureOpen()) return nullptr;
    return std::unique_ptr<DesktopNotifications>(new DesktopNotifications(std::move(impl)));
}

bool DesktopNotifications::SupportsActions() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->caps.actions;
}

void DesktopNotifications::Interrupt() {
    impl_->interrupted.store(true);
    if (impl_->wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(impl_->wakeFd, &one, sizeof one);
    }
}

void DesktopNotifications::Resume() {
    if (impl_->wakeFd >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = read(impl_->wakeFd, &count, sizeof count);
    }
    impl_->interrupted.store(false);
}

NotificationResult DesktopNotifications::Show(const NotificationRequest& request) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->Show(request);
}

} // namespace platform
