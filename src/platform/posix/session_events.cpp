// One watcher thread polls three sources: a session bus connection of its own (only to see it close),
// the system bus for logind's PrepareForSleep, and an rtnetlink socket for new default routes. The bus
// handles are made on the calling thread and used only by the watcher from its start on.
#include "platform/session_events.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/posix/session_bus.h"

namespace platform {

namespace {

struct Watch {
    HWND window = 0;
    SessionEventMessages messages;
    int stopFd = -1;
    int netlinkFd = -1;
    BusPtr session;
    bool sessionReady = false; // the bus was up: its close is the session's end, not a failed start
    BusPtr system;
    SlotPtr sleepMatch;
    std::thread thread;
};

std::mutex g_lock;
Watch* g_watch = nullptr;

void Post(const Watch& w, UINT message) {
    if (message) PostMessage(w.window, message, 0, 0);
}

int OnPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    try {
        const Watch& w = *static_cast<const Watch*>(userdata);
        int sleeping = 1;
        if (sd_bus_message_read(m, "b", &sleeping) >= 0 && !sleeping) Post(w, w.messages.resumed);
    } catch (...) { // sd-bus's callback: nothing may escape into the library
    }
    return 0;
}

int OpenRouteSocket() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool IsNewDefaultRoute(const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return false;
    std::uint32_t table = route->rtm_table;
    int left = static_cast<int>(RTM_PAYLOAD(h));
    for (const rtattr* a = RTM_RTA(route); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(std::uint32_t))
            table = *static_cast<const std::uint32_t*>(RTA_DATA(a));
    }
    return table == RT_TABLE_MAIN;
}

// True when the datagrams waiting held a new default route (or were too many to tell).
bool ReadRoutes(int fd) {
    bool appeared = false;
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) appeared = true; // lost some: a new route may have been among them
            return appeared;
        }
        if (from.nl_pid != 0) continue; // only the kernel tells routes
        int left = static_cast<int>(n);
        for (const auto* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
            appeared = appeared || IsNewDefaultRoute(h);
    }
}

// Processes what a bus has; false once it is closed.
bool ProcessBus(sd_bus* bus) {
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) return false;
        if (r == 0) return sd_bus_is_open(bus) > 0;
    }
}

short BusEvents(sd_bus* bus) {
    const int events = sd_bus_get_events(bus);
    return static_cast<short>(events > 0 ? events : POLLIN);
}

// The soonest time-out a bus asks for, in ms for poll; -1 for none.
int BusTimeout(sd_bus* bus, int current) {
    std::uint64_t usec = 0;
    if (!bus || sd_bus_get_timeout(bus, &usec) <= 0 || usec == UINT64_MAX) return current;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    const int ms = usec <= nowUsec ? 0 : static_cast<int>(std::min<std::uint64_t>((usec - nowUsec + 999) / 1000, 60000));
    return current < 0 ? ms : std::min(current, ms);
}

void Run(Watch& w) {
    for (;;) {
        pollfd fds[4];
        int n = 0;
        fds[n++] = {w.stopFd, POLLIN, 0};
        const int sessionAt = w.session ? n : -1;
        if (w.session) fds[n++] = {sd_bus_get_fd(w.session.get()), BusEvents(w.session.get()), 0};
        const int systemAt = w.system ? n : -1;
        if (w.system) fds[n++] = {sd_bus_get_fd(w.system.get()), BusEvents(w.system.get()), 0};
        const int routesAt = w.netlinkFd >= 0 ? n : -1;
        if (w.netlinkFd >= 0) fds[n++] = {w.netlinkFd, POLLIN, 0};
        const int timeout = BusTimeout(w.system.get(), BusTimeout(w.session.get(), -1));
        if (poll(fds, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        if (sessionAt >= 0) {
            const bool open = ProcessBus(w.session.get());
            if (open && sd_bus_is_ready(w.session.get()) > 0) w.sessionReady = true;
            if (!open) {
                if (w.sessionReady) Post(w, w.messages.sessionEnded);
                w.session.reset();
            }
        }
        if (systemAt >= 0 && !ProcessBus(w.system.get())) {
            w.sleepMatch.reset();
            w.system.reset();
        }
        if (routesAt >= 0 && (fds[routesAt].revents & POLLIN) && ReadRoutes(w.netlinkFd)) Post(w, w.messages.networkBack);
    }
}

} // namespace

void WatchSessionEvents(HWND window, const SessionEventMessages& messages) {
    StopWatchingSessionEvents();
    try {
        auto* w = new Watch;
        w->window = window;
        w->messages = messages;
        w->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (w->stopFd < 0) {
            delete w;
            return;
        }
        if (messages.sessionEnded) w->session = OpenSessionBus();
        if (messages.resumed) {
            sd_bus* bus = nullptr;
            if (sd_bus_open_system(&bus) >= 0) {
                w->system.reset(bus);
                sd_bus_slot* slot = nullptr;
                // Only the name's owner, logind, can send it; the match is added without waiting for the bus.
                if (sd_bus_match_signal_async(bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "PrepareForSleep", OnPrepareForSleep,
                                              nullptr, w) >= 0)
                    w->sleepMatch.reset(slot);
                else
                    w->system.reset();
            }
        }
        if (messages.networkBack) w->netlinkFd = OpenRouteSocket();
        try {
            w->thread = std::thread([w] {
                try {
                    Run(*w);
                } catch (...) { // the watcher thread's top: it ends, the program goes on without its events
                }
            });
        } catch (const std::system_error&) { // no thread: no events
            w->sleepMatch.reset();
            w->system.reset();
            w->session.reset();
            if (w->netlinkFd >= 0) close(w->netlinkFd);
            close(w->stopFd);
            delete w;
            return;
        }
        std::lock_guard<std::mutex> guard(g_lock);
        g_watch = w;
    } catch (const std::bad_alloc&) { // no memory for the watch: no events
    }
}

void StopWatchingSessionEvents() {
    Watch* w = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        w = g_watch;
        g_watch = nullptr;
    }
    if (!w) return;
    const std::uint64_t one = 1;
    (void)!write(w->stopFd, &one, sizeof one);
    if (w->thread.joinable()) w->thread.join();
    w->sleepMatch.reset();
    w->system.reset();
    w->session.reset();
    if (w->netlinkFd >= 0) close(w->netlinkFd);
    close(w->stopFd);
    delete w;
}

} // namespace platform
