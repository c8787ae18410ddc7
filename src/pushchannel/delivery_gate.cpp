#include "pushchannel/delivery_gate.h"

#include <condition_variable>
#include <mutex>

namespace pushchannel {

namespace {

using Clock = std::chrono::steady_clock;

// The library takes a handled message off its queue right after the callback returns, under its own
// lock; a close that followed a return at once could come first and free the message again.
constexpr std::chrono::milliseconds kAfterReturn{20};

struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    int closing = 0;           // closes in progress
    std::uint64_t closes = 0;  // closes begun so far
    int delivering = 0;        // deliveries between begin and end
    Clock::time_point lastHandled{};
};

Gate& TheGate() {
    static Gate* gate = new Gate; // used by the library's thread until the process ends
    return *gate;
}

} // namespace

bool BeginDelivery(std::uint64_t* ticket) {
    Gate& g = TheGate();
    std::lock_guard<std::mutex> hold(g.lock);
    if (g.closing > 0) return false;
    ++g.delivering;
    *ticket = g.closes;
    return true;
}

bool EndDelivery(std::uint64_t ticket, MQTTClient_message** message, char* topicName) {
    Gate& g = TheGate();
    std::lock_guard<std::mutex> hold(g.lock);
    const bool own = g.closes == ticket;
    if (own) {
        if (message && *message) MQTTClient_freeMessage(message);
        if (topicName) MQTTClient_free(topicName);
        g.lastHandled = Clock::now();
    }
    --g.delivering;
    g.changed.notify_all();
    return own;
}

ClosingDeliveries::ClosingDeliveries(std::chrono::milliseconds limit) {
    Gate& g = TheGate();
    std::unique_lock<std::mutex> hold(g.lock);
    ++g.closing;
    ++g.closes;
    g.changed.wait_for(hold, limit, [&] { return g.delivering == 0; });
    const Clock::time_point settled = g.lastHandled + kAfterReturn;
    if (Clock::now() < settled) g.changed.wait_until(hold, settled, [] { return false; });
}

ClosingDeliveries::~ClosingDeliveries() {
    Gate& g = TheGate();
    std::lock_guard<std::mutex> hold(g.lock);
    --g.closing;
}

} // namespace pushchannel
