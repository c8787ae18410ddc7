#include "pushchannel/push_channel.h"

#include <MQTTClient.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "notify/balloon.h"
#include "platform/journal.h"
#include "platform/memory.h"
#include "pushchannel/push_decoder.h"
#include "pushchannel/push_message.h"

namespace {

// The library keeps a message in its queue while the callback runs and takes it out only after the
// callback has returned 1 and freed it; a disconnect of a clean session frees what the queue holds. So a
// close must not overlap a callback: the gate lets a close wait for the running callback, and makes
// callbacks leave their messages to the library (return 0, nothing freed) while a close is under way.
struct CallbackGate {
    std::mutex lock;
    std::condition_variable idle;
    bool closing = false;
    bool connecting = false;
    bool running = false;
    std::chrono::steady_clock::time_point lastHandled{};
};

CallbackGate& Gate() {
    static CallbackGate* gate = new CallbackGate; // used by library threads up to the process end
    return *gate;
}

// A callback that returned 1 just before the close began may not yet be back in the library, which
// removes the freed message from its queue only then; this covers that step.
constexpr auto kLibraryCatchUp = std::chrono::milliseconds(20);

// After a payload this large (the library's copy of it, and the parser's values when it was read) the
// allocator would keep the freed memory resident: it is handed back. Typical payloads are far smaller.
constexpr std::size_t kReleaseMemoryAfterBytes = 64 * 1024;

// Around the disconnect and destroy of the client. The library frees the messages it still holds when the
// client goes, also one whose callback is running, so the close first ends a balloon that is up, waits
// for a running callback to return, and until EndClosing leaves messages to the library (the callback
// returns 0 without touching them).
void BeginClosingPushChannel() {
    CallbackGate& gate = Gate();
    {
        std::lock_guard<std::mutex> guard(gate.lock);
        gate.closing = true;
    }
    // A balloon that is up holds the callback for its show time: end it.
    notify::InterruptBalloons();
    std::unique_lock<std::mutex> guard(gate.lock);
    gate.idle.wait(guard, [&] { return !gate.running; });
    const auto since = std::chrono::steady_clock::now() - gate.lastHandled;
    guard.unlock();
    if (since < kLibraryCatchUp) std::this_thread::sleep_for(kLibraryCatchUp - since);
}

void EndClosingPushChannel() {
    {
        std::lock_guard<std::mutex> guard(Gate().lock);
        Gate().closing = false;
    }
    notify::ResumeBalloons();
}

// Around the connect call. When the broker's CONNACK is in, the library clears the clean session's queue
// before the call returns, also a message whose callback has started (a push right behind the CONNACK):
// until EndConnecting the callback returns 0 without touching its message. Such a push is lost to the
// clearing, as the library does it; one that came just after it is handed over again with the
// connection's next packet.
void BeginConnectingPushChannel() {
    CallbackGate& gate = Gate();
    std::unique_lock<std::mutex> guard(gate.lock);
    gate.connecting = true;
    gate.idle.wait(guard, [&] { return !gate.running; });
}

void EndConnectingPushChannel() {
    // No catch-up here: the library holds its lock from the clearing to the end of the call, so a
    // callback that comes after this has a message queued after the clearing; and one that is refused
    // waits in the queue until the connection's next packet.
    std::lock_guard<std::mutex> guard(Gate().lock);
    Gate().connecting = false;
}

// The library's message-arrival callback; frees the message and returns 1, except while the channel is
// being closed or connected (see above).
int OnMessageArrived(void* /*context*/, char* topicName, int /*topicLen*/, MQTTClient_message* message) {
    CallbackGate& gate = Gate();
    {
        std::lock_guard<std::mutex> guard(gate.lock);
        // The client is going, or its session is being cleared: its messages, this one included, are the
        // library's to free. One that survives the connect is handed to us again once it is over.
        if (gate.closing || gate.connecting) return 0;
        gate.running = true;
    }
    try {
        if (message && message->payload && message->payloadlen > 0)
            ProcessPushPayload(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    } catch (...) { // the MQTT library's callback, on its receive thread: nothing may escape into the library
    }
    const bool large = message && message->payloadlen > 0 &&
                       static_cast<std::size_t>(message->payloadlen) >= kReleaseMemoryAfterBytes;
    const bool oversized = message && message->payloadlen > 0 &&
                           static_cast<std::size_t>(message->payloadlen) > kMaxPushPayloadBytes;
    int handled = 1;
    {
        std::lock_guard<std::mutex> guard(gate.lock);
        if (gate.closing) {
            handled = 0; // shown, but the message now goes with the client
        } else {
            if (message) MQTTClient_freeMessage(&message);
            if (topicName) MQTTClient_free(topicName);
            gate.lastHandled = std::chrono::steady_clock::now();
        }
        gate.running = false;
    }
    gate.idle.notify_all();
    if (large && handled) platform::ReleaseFreeMemory();
    // The library's read buffer stays as large as this packet until its client goes: the main thread
    // renews the connection.
    if (oversized && handled) {
        const platform::HWND window = g_app.window.load(std::memory_order_relaxed);
        try {
            if (window) platform::PostMessage(window, WM_RENEW_PUSH_CONNECTION, 0, 0);
        } catch (...) { // the MQTT library's callback: nothing may escape into the library
        }
    }
    return handled;
}

// Runs on a thread that the library starts for it: only hands the reset to the main thread, whose
// window arms TIMER_RESET_CONNECTION.
void OnConnectionLost(void* /*context*/, char* /*cause*/) {
    const platform::HWND window = g_app.window.load(std::memory_order_relaxed);
    try {
        platform::WriteJournal(platform::JournalPriority::Info, "push broker connection lost");
        if (window) platform::PostMessage(window, WM_ARM_CONNECTION_RESET, 0, 0);
    } catch (...) { // the MQTT library's callback: nothing may escape into the library
    }
}

// Nothing is ever published.
void OnDeliveryComplete(void* /*context*/, MQTTClient_deliveryToken /*token*/) {}

std::string ServerUri() {
    return "tcp://" + g_app.settings.mqttBrokerHost + ":" + std::to_string(g_app.settings.mqttBrokerPort);
}

} // namespace

bool ConnectPushChannel(const std::string& clientId) {
    // Payloads of any size arrive on the library's thread; its copies of them must not stay resident.
    platform::LimitHeapRetention();
    const std::string uri = ServerUri();
    const int created =
        MQTTClient_create(&g_app.mqttClient, uri.c_str(), clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (created != MQTTCLIENT_SUCCESS) {
        platform::WriteJournal(platform::JournalPriority::Warning,
                               "push broker client not created, MQTT code " + std::to_string(created));
        return false;
    }
    if (MQTTClient_setCallbacks(g_app.mqttClient, nullptr, OnConnectionLost, OnMessageArrived, OnDeliveryComplete) !=
        MQTTCLIENT_SUCCESS)
        return false;

    MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
    options.struct_version = 5;
    options.keepAliveInterval = 60;
    options.cleansession = 1;
    options.reliable = 1;
    options.will = nullptr;
    // Empty, not absent: the CONNECT packet carries an empty user name and password.
    options.username = "";
    options.password = "";
    options.connectTimeout = 30;
    options.retryInterval = 20;
    options.ssl = nullptr;
    options.serverURIcount = 0;
    options.serverURIs = nullptr;
    options.MQTTVersion = MQTTVERSION_DEFAULT;
    options.binarypwd.len = 0;
    options.binarypwd.data = nullptr;
    BeginConnectingPushChannel();
    const int connected = MQTTClient_connect(g_app.mqttClient, &options);
    EndConnectingPushChannel();
    if (connected != MQTTCLIENT_SUCCESS) {
        // Once an outage: the checks that keep failing until the broker answers again say nothing new.
        if (!g_app.connectFailureReported)
            platform::WriteJournal(platform::JournalPriority::Warning,
                                   "push broker connect failed, MQTT code " + std::to_string(connected));
        g_app.connectFailureReported = true;
        return false;
    }
    g_app.connectFailureReported = false;
    platform::WriteJournal(platform::JournalPriority::Info, "push broker connected");
    return true;
}

void ClosePushChannel() {
    if (!g_app.mqttClient) return;
    if (MQTTClient_isConnected(g_app.mqttClient) == 1)
        platform::WriteJournal(platform::JournalPriority::Info, "push broker disconnected");
    BeginClosingPushChannel();
    MQTTClient_disconnect(g_app.mqttClient, 0);
    MQTTClient_destroy(&g_app.mqttClient);
    g_app.mqttClient = nullptr;
    EndClosingPushChannel();
}

bool IsPushChannelConnected() { return g_app.mqttClient && MQTTClient_isConnected(g_app.mqttClient) == 1; }
