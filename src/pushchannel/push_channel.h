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

struct PushChannelSettings {
    std::string brokerHost;
    int brokerPort = 1883;
    std::string liveLinkHost; // the host of live links
};

class PushChannel {
public:
    // lastMessageId: the duplicate test's state, carried over from an earlier channel (0: none).
    PushChannel(PushChannelSettings settings, PushSink& sink, std::uint64_t lastMessageId = 0);
    ~PushChannel(); // closes
    PushChannel(const PushChannel&) = delete;
    PushChannel& operator=(const PushChannel&) = delete;

    // Creates the client and connects with the client id; the client stays even when the connect fails.
    // At most once per channel.
    bool Connect(const std::string& clientId);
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
    std::uint64_t LastMessageId() const { return lastMessageId_; }

    struct Callbacks; // the library's callbacks, which reach the gate below

private:
    void BeginClosing();
    void EndClosing();
    void BeginConnecting();
    void EndConnecting();

    const PushChannelSettings settings_;
    PushSink& sink_;
    void* client_ = nullptr; // the library's MQTTClient
    std::uint64_t lastMessageId_;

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
