#include "platform/desktop_notification.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>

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

// A signal of the service about one notification, and who sent it.
struct Event {
    bool closed = false;
    std::uint32_t id = 0;
    std::string action;
    std::uint32_t reason = 0;
    std::string sender;
};

// The signals of every notification on the bus come to the connection: those for no notification that is
// waited for are kept only up to this many, the oldest dropped first.
constexpr std::size_t kMaxUnclaimedEvents = 64;

// Called inside sd_bus_process, always under the connection's lock.
int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto* events = static_cast<std::deque<Event>*>(userdata);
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
    try { // a C callback: nothing may leave it
        if (events->size() >= kMaxUnclaimedEvents) events->pop_front();
        events->push_back(std::move(e));
    } catch (...) { // sd-bus's callback: nothing may escape into the library; the event is lost
    }
    return 0;
}

// The two signals, matched for as long as the connection lives.
bool MatchSignals(sd_bus* b, std::deque<Event>* events, SlotPtr& action, SlotPtr& closed) {
    sd_bus_slot* actionRaw = nullptr;
    sd_bus_slot* closedRaw = nullptr;
    if (sd_bus_match_signal(b, &actionRaw, nullptr, kPath, kInterface, "ActionInvoked", OnSignal, events) < 0)
        return false;
    action.reset(actionRaw);
    if (sd_bus_match_signal(b, &closedRaw, nullptr, kPath, kInterface, "NotificationClosed", OnSignal, events) < 0)
        return false;
    closed.reset(closedRaw);
    return true;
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
    // The signals are matched once for each connection of `bus` (each match is a call to the bus), and
    // routed by notification id: what they report is kept here until the Show of that id takes it. Declared
    // after `bus`, so that the matches go first.
    std::deque<Event> events;
    SlotPtr actionSlot, closedSlot;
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
        actionSlot.reset();
        closedSlot.reset();
        events.clear();
        bus.reset();
        BusPtr fresh = OpenSessionBus();
        Capabilities freshCaps;
        if (!fresh || !QueryCapabilities(fresh.get(), freshCaps)) return false;
        SlotPtr action, closed;
        if (!MatchSignals(fresh.get(), &events, action, closed)) return false;
        bus = std::move(fresh);
        actionSlot = std::move(action);
        closedSlot = std::move(closed);
        caps = freshCaps;
        return true;
    }

    NotificationResult Show(const NotificationRequest& req) {
        NotificationResult result;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(req.waitLimitMs);
        if (interrupted.load() || !EnsureOpen()) return result;
        sd_bus* b = bus.get();

        // What was kept is about notifications that are over: each Notify gets a new id. A signal for the
        // new one may come before its reply is read, and is kept until the id is known.
        events.clear();

        sd_bus_message* callRaw = nullptr;
        if (sd_bus_message_new_method_call(b, &callRaw, kService, kPath, kInterface, "Notify") < 0) return result;
        MessagePtr call(callRaw);
        const std::string appName = Utf16ToUtf8(req.appName);
        const std::string title = Utf16ToUtf8(req.title);
        const std::string clickLabel = Utf16ToUtf8(req.clickLabel);
        // The summary is plain text for every service; only the body may be read as markup.
        const std::string body = caps.bodyMarkup ? EscapeMarkup(Utf16ToUtf8(req.body)) : Utf16ToUtf8(req.body);
        int r = sd_bus_message_append(call.get(), "susss", appName.c_str(), 0u,
                                      req.iconName.empty() ? ProgramIconName() : req.iconName.c_str(), title.c_str(),
                                      body.c_str());
        if (r >= 0) {
            // Actions come as pairs of key and label; "default" is a click on the notification itself.
            if (req.clickable) r = sd_bus_message_append(call.get(), "as", 2, "default", clickLabel.c_str());
            else r = sd_bus_message_append(call.get(), "as", 0);
        }
        if (r >= 0) r = sd_bus_message_open_container(call.get(), 'a', "{sv}");
        if (r >= 0) r = sd_bus_message_append(call.get(), "{sv}", "desktop-entry", "s", ProgramDesktopEntry());
        if (r >= 0 && req.urgency != NotificationUrgency::Unstated)
            r = sd_bus_message_append(call.get(), "{sv}", "urgency", "y", static_cast<std::uint8_t>(req.urgency));
        if (r >= 0 && req.transient) r = sd_bus_message_append(call.get(), "{sv}", "transient", "b", 1);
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

        // Only the service that showed the notification speaks for it; the signals of other notifications
        // and of other senders stay where they are.
        auto settled = [&]() {
            for (auto it = events.begin(); it != events.end();) {
                if (it->id != id || it->sender != service) {
                    ++it;
                    continue;
                }
                const Event e = std::move(*it);
                it = events.erase(it);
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
