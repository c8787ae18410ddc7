// Test windows whose procedure is a closure, and a watchdog that ends a hung test instead of letting it
// wait for the suite's time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/window_system.h"

namespace wintest {

using Handler = std::function<platform::LRESULT(platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM)>;

inline std::mutex& HandlersMutex() {
    static std::mutex m;
    return m;
}
inline std::map<platform::HWND, Handler>& Handlers() {
    static std::map<platform::HWND, Handler> handlers;
    return handlers;
}

inline platform::LRESULT RoutingProc(platform::HWND h, platform::UINT msg, platform::WPARAM w, platform::LPARAM l) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(HandlersMutex());
        auto it = Handlers().find(h);
        if (it != Handlers().end()) handler = it->second;
    }
    return handler ? handler(h, msg, w, l) : platform::DefWindowProc(h, msg, w, l);
}

// A window owned by the constructing thread; destroy it on that thread (the destructor does).
class TestWindow {
public:
    explicit TestWindow(Handler handler = {}) : hwnd_(platform::CreateWindowWithProc(&RoutingProc)) {
        std::lock_guard<std::mutex> lock(HandlersMutex());
        Handlers()[hwnd_] = std::move(handler);
    }
    ~TestWindow() {
        platform::DestroyWindow(hwnd_);
        std::lock_guard<std::mutex> lock(HandlersMutex());
        Handlers().erase(hwnd_);
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;
    void SetHandler(Handler handler) {
        std::lock_guard<std::mutex> lock(HandlersMutex());
        Handlers()[hwnd_] = std::move(handler);
    }
    platform::HWND hwnd() const { return hwnd_; }

private:
    platform::HWND hwnd_;
};

// Aborts the process with a message when not disarmed in time: a lost wake-up or a deadlock fails fast.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(20))
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(m_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: test hung (deadlock or lost wake-up)\n");
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace wintest
