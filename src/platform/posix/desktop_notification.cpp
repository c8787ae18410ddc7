#include "platform/desktop_notification.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/journal_lines.h"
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

// Asks the service for its capabilities: an answer is also the proof that a service is there (started by
// D-Bus activation where one can be), and its sender names the connection that serves the name now.
bool QueryCapabilities(sd_bus* bus, Capabilities& caps, std::string& owner) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus, &raw, kService, kPath, kInterface, "GetCapabilities") < 0) return false;
    MessagePtr call(raw);
    ErrorGuard err;
    sd_bus_message* replyRaw = nullptr;
    if (sd_bus_call(bus, call.get(), kCapabilitiesTimeoutUs, &err.error, &replyRaw) < 0) return false;
    MessagePtr reply(replyRaw);
    if (sd_bus_message_enter_container(reply.get(), 'a', "s") < 0) return false;
    const char* sender = sd_bus_message_get_sender(reply.get());
    owner = sender ? sender : "";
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

// The signals of every notification on the bus come to the connection: while a Show waits, those for no
// notification that it waits for are kept only up to this many, the oldest dropped first.
constexpr std::size_t kMaxUnclaimedEvents = 64;

// A notification that stays in the desktop's list after its wait, and what its click does.
struct Kept {
    std::uint32_t id = 0;
    std::string sender;
    std::function<void()> click;
};

// The idle reader takes at most this many messages at a time before it lets a Show have the connection.
constexpr int kReadBatch = 64;

// The poll time-out until `deadline` (-1: none), shortened to the connection's own next time-out.
int PollTimeoutMs(sd_bus* b, std::optional<std::chrono::steady_clock::time_point> deadline) {
    long long timeoutMs = -1;
    if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        timeoutMs = left.count() < 0 ? 0 : left.count() + 1;
    }
    std::uint64_t busTimeout = 0;
    if (b && sd_bus_get_timeout(b, &busTimeout) >= 0 && busTimeout != UINT64_MAX) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u + now.tv_nsec / 1000;
        const long long busMs = busTimeout > nowUs ? static_cast<long long>((busTimeout - nowUs + 999) / 1000) : 0;
        if (timeoutMs < 0 || busMs < timeoutMs) timeoutMs = busMs;
    }
    if (timeoutMs > INT_MAX) timeoutMs = INT_MAX;
    return static_cast<int>(timeoutMs);
}

// A call that no service answered (gone, not started, stuck, or the connection lost), rather than one that
// a service refused.
bool NobodyAnswered(const sd_bus_error& error) {
    if (!sd_bus_error_is_set(&error)) return true;
    for (const char* name : {SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_NO_REPLY,
                             SD_BUS_ERROR_TIMEOUT, SD_BUS_ERROR_DISCONNECTED})
        if (sd_bus_error_has_name(&error, name)) return true;
    // The bus could not start the service on demand.
    return error.name && std::strncmp(error.name, "org.freedesktop.DBus.Error.Spawn.", 33) == 0;
}

void Signal(int fd) {
    if (fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

void Drain(int fd) {
    if (fd < 0) return;
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = read(fd, &count, sizeof count);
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
    std::mutex lock; // the bus handle is not thread-safe: every use of it holds this
    BusPtr bus;
    // Asked once for each service that answers on `bus`: forgotten when Notify is answered by another
    // connection than `capsOwner` or not at all.
    Capabilities caps;
    bool capsKnown = false;
    std::string capsOwner;
    bool serverAnswered = true; // as last seen; each change is written to the journal once
    // While a Show waits, the signals are routed by notification id: what they report is kept here until
    // the Show of that id takes it. Between the Shows nothing is kept but the clicks of `kept`.
    bool showing = false;
    std::deque<Event> events;
    std::deque<Kept> kept; // newest last, at most kMaxKeptNotifications
    std::vector<std::function<void()>> due; // clicks taken from `kept`, run once the library has returned
    // The signals are matched once for each connection of `bus` (each match is a call to the bus).
    // Declared after `bus`, so that the matches go first.
    SlotPtr actionSlot, closedSlot;
    // Interrupt works without the lock: it wakes the waiting Show through this descriptor.
    std::atomic<bool> interrupted{false};
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The reader: woken through readerFd when the connection is replaced or the object ends.
    int readerFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool stopping = false;
    std::thread reader;

    ~Impl() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        Signal(readerFd);
        if (reader.joinable()) reader.join();
        if (wakeFd >= 0) close(wakeFd);
        if (readerFd >= 0) close(readerFd);
    }

    // Called inside sd_bus_process, always under the lock.
    static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
        auto* self = static_cast<Impl*>(userdata);
        Event e;
        const char* sender = sd_bus_message_get_sender(m);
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
            e.sender = sender ? sender : "";
            // A kept notification: its first click runs its action, and its end (or that click) forgets it.
            for (auto it = self->kept.begin(); it != self->kept.end(); ++it) {
                if (it->id != e.id || it->sender != e.sender) continue;
                if (!e.closed) self->due.push_back(std::move(it->click));
                self->kept.erase(it);
                return 0;
            }
            // Another program's notification, or one of ours that is over: dropped as it comes.
            if (!self->showing) return 0;
            if (self->events.size() >= kMaxUnclaimedEvents) self->events.pop_front();
            self->events.push_back(std::move(e));
        } catch (...) { // sd-bus's callback: nothing may escape into the library; the event is lost
        }
        return 0;
    }

    // Under the lock; the clicks open links, they do not use the connection.
    void RunDue() {
        std::vector<std::function<void()>> now;
        now.swap(due);
        for (auto& click : now)
            if (click) click();
    }

    void NoteServer(bool answered) {
        if (answered == serverAnswered) return;
        serverAnswered = answered;
        WriteJournal(answered ? JournalEvent::NotificationServerBack : JournalEvent::NotificationServerMissing);
    }

    // The connection is gone: the next Show connects anew.
    void Disconnect() {
        actionSlot.reset();
        closedSlot.reset();
        events.clear();
        bus.reset();
        capsKnown = false;
    }

    bool EnsureBus() {
        if (bus && sd_bus_is_open(bus.get()) > 0) return true;
        // No bus yet, or it went away (a new desktop session): connect once more.
        Disconnect();
        BusPtr fresh = OpenSessionBus();
        if (!fresh) return false;
        sd_bus_slot* actionRaw = nullptr;
        sd_bus_slot* closedRaw = nullptr;
        if (sd_bus_match_signal(fresh.get(), &actionRaw, nullptr, kPath, kInterface, "ActionInvoked", OnSignal, this) < 0)
            return false;
        SlotPtr action(actionRaw);
        if (sd_bus_match_signal(fresh.get(), &closedRaw, nullptr, kPath, kInterface, "NotificationClosed", OnSignal,
                                this) < 0)
            return false;
        SlotPtr closed(closedRaw);
        bus = std::move(fresh);
        actionSlot = std::move(action);
        closedSlot = std::move(closed);
        Signal(readerFd); // it reads the new connection from now on
        return true;
    }

    // Looks for the service: a call that D-Bus activation may answer by starting one.
    bool EnsureServer() {
        if (!EnsureBus()) {
            NoteServer(false);
            return false;
        }
        if (capsKnown) return true;
        Capabilities fresh;
        std::string owner;
        if (!QueryCapabilities(bus.get(), fresh, owner)) {
            NoteServer(false);
            return false;
        }
        caps = fresh;
        capsOwner = owner;
        capsKnown = true;
        NoteServer(true);
        return true;
    }

    // Waits for bus traffic, the deadline or an interrupt; false once interrupted.
    bool Wait(sd_bus* b, std::chrono::steady_clock::time_point deadline) {
        const int fd = sd_bus_get_fd(b);
        const int events = sd_bus_get_events(b);
        if (fd < 0 || events < 0) return !interrupted.load();
        pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, PollTimeoutMs(b, deadline)) < 0 && errno != EINTR) return !interrupted.load();
        return !interrupted.load();
    }

    // The reader's life: between the Shows it takes what comes on the connection, so that neither this
    // process nor the bus daemon holds other programs' signals, and clicks on kept notifications are run.
    void ReadWhileIdle() {
        std::unique_lock<std::mutex> guard(lock);
        while (!stopping) {
            pollfd fds[2] = {{readerFd, POLLIN, 0}, {-1, 0, 0}};
            int timeoutMs = -1;
            if (bus) {
                int r = 0;
                int handled = 0;
                while (handled < kReadBatch && (r = sd_bus_process(bus.get(), nullptr)) > 0) ++handled;
                RunDue();
                if (r < 0) {
                    Disconnect();
                } else if (handled == kReadBatch) {
                    timeoutMs = 0; // more may be waiting: let a Show in, then go on
                } else {
                    fds[1].fd = sd_bus_get_fd(bus.get());
                    const int events = sd_bus_get_events(bus.get());
                    fds[1].events = static_cast<short>(events < 0 ? POLLIN : events);
                    timeoutMs = PollTimeoutMs(bus.get(), std::nullopt);
                }
            }
            guard.unlock();
            // A Show may replace the connection meanwhile: it wakes this poll through readerFd.
            poll(fds, 2, timeoutMs);
            Drain(readerFd);
            guard.lock();
        }
    }

    NotificationResult Show(const NotificationRequest& req) {
        NotificationResult result;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(req.waitLimitMs);
        if (interrupted.load() || !EnsureServer()) return result;
        sd_bus* b = bus.get();

        // What was kept is about notifications that are over: each Notify gets a new id. A signal for the
        // new one may come before its reply is read, and is kept until the id is known.
        events.clear();
        showing = true;
        struct ShowingEnds {
            Impl* self;
            ~ShowingEnds() {
                self->showing = false;
                self->events.clear();
            }
        } showingEnds{this};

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
        if (sd_bus_call(b, call.get(), kNotifyTimeoutUs, &err.error, &replyRaw) < 0) {
            if (NobodyAnswered(err.error)) {
                // The service went away since it was found, or is stuck: look for it anew next time.
                capsKnown = false;
                NoteServer(false);
            }
            return result;
        }
        MessagePtr reply(replyRaw);
        std::uint32_t id = 0;
        if (sd_bus_message_read(reply.get(), "u", &id) < 0) return result;
        const char* owner = sd_bus_message_get_sender(reply.get());
        const std::string service = owner ? owner : "";
        // Another service took the name (restarted, or another desktop's): ask it for its capabilities.
        if (service != capsOwner) capsKnown = false;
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
            RunDue();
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

        // The notification stays in the desktop's list until the service lets it expire; a click there
        // later still counts.
        result.outcome = NotificationOutcome::WaitLimit;
        if (req.clickable && req.laterClick) {
            if (kept.size() >= kMaxKeptNotifications) kept.pop_front();
            kept.push_back(Kept{id, service, req.laterClick});
        }
        return result;
    }
};

DesktopNotifications::DesktopNotifications(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DesktopNotifications::~DesktopNotifications() = default;

std::unique_ptr<DesktopNotifications> DesktopNotifications::Open() {
    auto impl = std::make_unique<Impl>();
    {
        // A service found now is asked for its capabilities once; none found is looked for again later.
        std::lock_guard<std::mutex> guard(impl->lock);
        impl->EnsureServer();
    }
    try {
        Impl* self = impl.get();
        impl->reader = std::thread([self] { self->ReadWhileIdle(); });
    } catch (...) { // no thread: the notifications still work, only the idle reading is missing
        WriteJournal(JournalEvent::NotificationReaderNotStarted);
    }
    return std::unique_ptr<DesktopNotifications>(new DesktopNotifications(std::move(impl)));
}

bool DesktopNotifications::SupportsActions() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->EnsureServer() && impl_->caps.actions;
}

void DesktopNotifications::Interrupt() {
    impl_->interrupted.store(true);
    Signal(impl_->wakeFd);
}

void DesktopNotifications::Resume() {
    Drain(impl_->wakeFd);
    impl_->interrupted.store(false);
}

NotificationResult DesktopNotifications::Show(const NotificationRequest& request) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->Show(request);
}

} // namespace platform
