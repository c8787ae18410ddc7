// The one MQTT connection to the push broker: its client, and the gate that orders the library's delivery
// callback against the connect and the close. The channel decodes and judges each push and hands what
// passes to its sink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "pushchannel/push_decoder.h"
#include "pushchannel/push_sink.h"

// What one channel hands to the next (the program makes a channel per client).
struct PushChannelCarry {
    std::uint64_t lastMessageId = 0;     // the duplicate test's state (0: none)
    bool connectFailureReported = false; // the current outage's failed connect is in the journal
};

struct PushChannelSettings {
    std::string brokerHost;
    int brokerPort = 1883;
    std::string liveLinkHost; // the host of live links
};

// Why a connect did not connect.
struct PushChannelError {
    enum class Kind {
        ClientExists,    // the channel has its client already (connect once a channel)
        NotCreated,      // MQTTClient_create failed
        CallbacksNotSet, // MQTTClient_setCallbacks failed
        ConnectFailed,   // MQTTClient_connect failed: refused, unreachable, timed out
    };
    Kind kind = Kind::ConnectFailed;
    int mqttCode = 0; // the MQTT library's return code (0 for ClientExists)
};
bool operator==(const PushChannelError& a, const PushChannelError& b);
inline bool operator!=(const PushChannelError& a, const PushChannelError& b) { return !(a == b); }
// "client not created, MQTT code -1", "connect failed, MQTT code 3", ...: the words that follow "push
// broker " in the journal.
std::string PushChannelErrorText(const PushChannelError& error);

class PushChannel {
public:
    // carried: what the channel before handed on (nothing for the first).
    PushChannel(PushChannelSettings settings, PushSink& sink, PushChannelCarry carried = {});
    ~PushChannel(); // closes
    PushChannel(const PushChannel&) = delete;
    PushChannel& operator=(const PushChannel&) = delete;

    // Creates the client and connects with the client id; nothing when connected, else why not. The
    // client stays even when the connect fails. A failed connect is told once an outage: until a connect
    // succeeds, later ones say nothing new.
    std::optional<PushChannelError> Connect(const std::string& clientId);
    // Disconnects (time-out 0) and destroys the client, after the push being shown; nothing without one.
    void Close();
    bool HasClient() const { return client_ != nullptr; }
    // The library's view of the client; false without one.
    bool IsConnected() const;

    // One payload as the library delivers it: decoded and judged, then given to the sink or its drop
    // reported to the journal; returns that reason (none when it was handed on). The delivery thread's
    // call; tests and benchmarks call it directly, one caller at a time.
    std::optional<PushDropReason> Deliver(const char* payload, std::size_t length);
    // The duplicate test's state; the delivery thread writes it, so read it once the channel is closed.
    std::uint64_t LastMessageId() const { return carried_.lastMessageId; }
    // What the next channel takes on; read once the channel is closed.
    PushChannelCarry Carried() const { return carried_; }

    struct Callbacks; // the library's callbacks, which reach the gate below

private:
    void BeginClosing();
    void EndClosing();
    void BeginConnecting();
    void EndConnecting();

    const PushChannelSettings settings_;
    PushSink& sink_;
    void* client_ = nullptr; // the library's MQTTClient
    PushChannelCarry carried_;

    // The library keeps a message in its queue while the callback runs and takes it out only after the
    // callback has returned 1 and freed it; a disconnect of a clean session frees what the queue holds.
    // So a close must not overlap a callback: the gate lets a close wait for the running callback, and
    // makes callbacks leave their messages to the library (return 0, nothing freed) while a close or a
    // connect is under way.
    std::mutex gateLock_;
    std::condition_variable idle_;
    bool closing_ = false;
    bool connecting_ = false;
    bool running_ = false;
    std::chrono::steady_clock::time_point lastHandled_{};
};
