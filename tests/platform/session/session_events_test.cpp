// The session's events through the watcher of the platform layer, with real buses: the session bus
// closing, logind's PrepareForSleep from the owner of its name (and from nobody else). The route events
// need a network namespace of their own and are shown end to end (tests/system/e2e).
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/session_bus.h"
#include "platform/session_events.h"
#include "platform/window_system.h"
#include "support/session_bus.h"
#include "support/test_support.h"

namespace {

using namespace platform;
using namespace qntest;

constexpr UINT kEnded = WM_USER + 1, kResumed = WM_USER + 2, kNetworkBack = WM_USER + 3;

std::mutex g_lock;
std::vector<UINT> g_seen;

LRESULT Record(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= WM_USER) {
        std::lock_guard<std::mutex> guard(g_lock);
        g_seen.push_back(message);
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

std::size_t Seen(UINT message) {
    std::lock_guard<std::mutex> guard(g_lock);
    return static_cast<std::size_t>(std::count(g_seen.begin(), g_seen.end(), message));
}

// A client of the "system" bus that sends PrepareForSleep, owning logind's name or not.
class SleepSender {
public:
    explicit SleepSender(const std::string& address) {
        sd_bus* bus = nullptr;
        if (sd_bus_new(&bus) < 0) return;
        bus_.reset(bus);
        if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
            bus_.reset();
    }
    bool ok() const { return bus_ != nullptr; }
    bool OwnLogindsName() { return sd_bus_request_name(bus_.get(), "org.freedesktop.login1", 0) >= 0; }
    bool Send(bool sleeping) {
        return sd_bus_emit_signal(bus_.get(), "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", "b", static_cast<int>(sleeping)) >= 0 &&
               sd_bus_flush(bus_.get()) >= 0;
    }

private:
    BusPtr bus_;
};

class SessionEvents : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_seen.clear();
        }
        std::string error;
        // The "system" bus first: the session bus started after it takes DBUS_SESSION_BUS_ADDRESS.
        systemBus_ = PrivateSessionBus::Start(systemDir_, &error);
        ASSERT_TRUE(systemBus_) << error;
        systemEnv_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", systemBus_->address());
        sessionBus_ = PrivateSessionBus::Start(sessionDir_, &error);
        ASSERT_TRUE(sessionBus_) << error;
        window_ = CreateWindowWithProc(Record);
        ASSERT_NE(window_, 0u);
        WatchSessionEvents(window_, {kEnded, kResumed, kNetworkBack});
    }
    void TearDown() override {
        StopWatchingSessionEvents();
        if (window_) DestroyWindow(window_);
    }
    // Dispatches what the watcher posts until `done` holds (or the time-out).
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        return WaitUntil(
            [&] {
                PumpMessages();
                return done();
            },
            timeout, 5ms);
    }

    TempDir systemDir_, sessionDir_;
    std::unique_ptr<PrivateSessionBus> systemBus_;
    std::unique_ptr<ScopedEnv> systemEnv_;
    std::unique_ptr<PrivateSessionBus> sessionBus_;
    HWND window_ = 0;
};

TEST_F(SessionEvents, TheSessionBusClosingIsToldOnce) {
    // The watcher's connection is up before the bus goes.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Seen(kEnded), 0u);
    sessionBus_->Kill();
    ASSERT_TRUE(PumpUntil([] { return Seen(kEnded) == 1; }));
    std::this_thread::sleep_for(300ms);
    PumpMessages();
    EXPECT_EQ(Seen(kEnded), 1u);
    EXPECT_EQ(Seen(kResumed), 0u);
}

TEST_F(SessionEvents, OnlyLogindsResumeIsTold) {
    std::this_thread::sleep_for(300ms); // the match is on the bus
    // Another client of the bus, not logind, sends the signal: nothing.
    SleepSender impostor(systemBus_->address());
    ASSERT_TRUE(impostor.ok());
    ASSERT_TRUE(impostor.Send(false));
    SleepSender logind(systemBus_->address());
    ASSERT_TRUE(logind.ok());
    ASSERT_TRUE(logind.OwnLogindsName());
    // Going to sleep is not a resume.
    ASSERT_TRUE(logind.Send(true));
    ASSERT_TRUE(logind.Send(false));
    ASSERT_TRUE(PumpUntil([] { return Seen(kResumed) >= 1; }));
    std::this_thread::sleep_for(300ms);
    PumpMessages();
    EXPECT_EQ(Seen(kResumed), 1u) << "only the owner's PrepareForSleep(false)";
    EXPECT_EQ(Seen(kEnded), 0u);
}

TEST_F(SessionEvents, StoppingEndsTheWatcherAndTellsNothingMore) {
    StopWatchingSessionEvents();
    sessionBus_->Kill();
    SleepSender logind(systemBus_->address());
    ASSERT_TRUE(logind.ok());
    ASSERT_TRUE(logind.OwnLogindsName());
    ASSERT_TRUE(logind.Send(false));
    std::this_thread::sleep_for(500ms);
    PumpMessages();
    EXPECT_EQ(Seen(kEnded), 0u);
    EXPECT_EQ(Seen(kResumed), 0u);
}

} // namespace
