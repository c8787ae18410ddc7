#include "pushchannel/push_channel.h"

#include <MQTTClient.h>

#include <set>
#include <thread>

#include "platform/journal_lines.h"
#include "platform/memory.h"
#include "platform/system_info.h"
#include "pushchannel/push_drop.h"

namespace {

// A callback that returned 1 just before the close began may not yet be back in the library, which
// removes the freed message from its queue only then; this covers that step.
constexpr auto kLibraryCatchUp = std::chrono::milliseconds(20);

// After a payload this large (the library's copy of it, and the parser's values when it was read) the
// allocator would keep the freed memory resident: it is handed back. Typical payloads are far smaller.
constexpr std::size_t kReleaseMemoryAfterBytes = 64 * 1024;

// The library's connection-lost thread is not waited for by the close, so it may come after its channel
// is gone: it reaches a channel only through this list of the living ones. Used by library threads up to
// the process end.
struct LiveChannels {
    std::mutex lock;
    std::set<const PushChannel*> channels;
};

LiveChannels& Live() {
    static LiveChannels* live = new LiveChannels;
    return *live;
}

std::optional<VersionNumber> SystemVersion() {
    // The running system does not change its version under a running program. Without Windows the keys
    // take no part, as the player's keys without a player.
    static const std::optional<platform::OsVersion> os = platform::GetWindowsVersion();
    if (!os) return std::nullopt;
    return VersionNumber{os->major, os->minor, os->build};
}

} // namespace

struct PushChannel::Callbacks {
    // The library's message-arrival callback; frees the message and returns 1, except while the channel
    // is being closed or connected (see the gate).
    static int MessageArrived(void* context, char* topicName, int /*topicLen*/, MQTTClient_message* message) {
        PushChannel& channel = *static_cast<PushChannel*>(context);
        {
            std::lock_guard<std::mutex> guard(channel.gateLock_);
            // The client is going, or its session is being cleared: its messages, this one included, are
            // the library's to free. One that survives the connect is handed to us again once it is over.
            if (channel.closing_ || channel.connecting_) return 0;
            channel.running_ = true;
        }
        try {
            if (message && message->payload && message->payloadlen > 0)
                channel.Deliver(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
        } catch (...) { // the MQTT library's callback, on its receive thread: nothing may escape into the library
        }
        const bool large = message && message->payloadlen > 0 &&
                           static_cast<std::size_t>(message->payloadlen) >= kReleaseMemoryAfterBytes;
        const bool oversized = message && message->payloadlen > 0 &&
                               static_cast<std::size_t>(message->payloadlen) > kMaxPushPayloadBytes;
        int handled = 1;
        {
            std::lock_guard<std::mutex> guard(channel.gateLock_);
            if (channel.closing_) {
                handled = 0; // shown, but the message now goes with the client
            } else {
                if (message) MQTTClient_freeMessage(&message);
                if (topicName) MQTTClient_free(topicName);
                channel.lastHandled_ = std::chrono::steady_clock::now();
            }
            channel.running_ = false;
        }
        channel.idle_.notify_all();
        if (large && handled) platform::ReleaseFreeMemory();
        // The library's read buffer stays as large as this packet until its client goes: the sink has the
        // connection renewed.
        if (oversized && handled) {
            try {
                channel.sink_.OversizedPush();
            } catch (...) { // the MQTT library's callback: nothing may escape into the library
            }
        }
        return handled;
    }

    // Runs on a thread that the library starts for it: only tells the sink, which hands the reset to the
    // main thread.
    static void ConnectionLost(void* context, char* /*cause*/) {
        try {
            platform::WriteJournal(platform::JournalEvent::BrokerConnectionLost);
            std::lock_guard<std::mutex> guard(Live().lock);
            const auto* channel = static_cast<const PushChannel*>(context);
            if (Live().channels.count(channel)) channel->sink_.ConnectionLost();
        } catch (...) { // the MQTT library's callback: nothing may escape into the library
        }
    }

    // Nothing is ever published.
    static void DeliveryComplete(void* /*context*/, MQTTClient_deliveryToken /*token*/) {}
};

PushChannel::PushChannel(PushChannelSettings settings, PushSink& sink, PushChannelCarry carried)
    : settings_(std::move(settings)), sink_(sink), carried_(carried) {
    std::lock_guard<std::mutex> guard(Live().lock);
    Live().channels.insert(this);
}

PushChannel::~PushChannel() {
    Close();
    std::lock_guard<std::mutex> guard(Live().lock);
    Live().channels.erase(this);
}

std::optional<PushDropReason> PushChannel::Deliver(const char* payload, std::size_t length) {
    const PushJudging judging = sink_.Judging();
    PushDecodeInputs inputs;
    inputs.playerVersion = judging.playerVersion;
    inputs.systemVersion = SystemVersion();
    inputs.lastMessageId = carried_.lastMessageId;
    inputs.liveLinkHost = settings_.liveLinkHost;
    inputs.trackingPaths = judging.trackingPaths;
    const DecodedPush decoded = DecodePushPayload(payload, length, inputs);
    carried_.lastMessageId = decoded.lastMessageId;
    if (decoded.dropped) ReportDroppedPush(*decoded.dropped);
    else sink_.Present(decoded.message);
    return decoded.dropped;
}

// Around the disconnect and destroy of the client. The library frees the messages it still holds when the
// client goes, also one whose callback is running, so the close first has the sink end the push it is
// presenting, waits for a running callback to return, and until EndClosing leaves messages to the library
// (the callback returns 0 without touching them).
void PushChannel::BeginClosing() {
    {
        std::lock_guard<std::mutex> guard(gateLock_);
        closing_ = true;
    }
    // A balloon that is up holds the callback for its show time: it ends.
    sink_.StopPresenting();
    std::unique_lock<std::mutex> guard(gateLock_);
    idle_.wait(guard, [&] { return !running_; });
    const auto since = std::chrono::steady_clock::now() - lastHandled_;
    guard.unlock();
    if (since < kLibraryCatchUp) std::this_thread::sleep_for(kLibraryCatchUp - since);
}

void PushChannel::EndClosing() {
    {
        std::lock_guard<std::mutex> guard(gateLock_);
        closing_ = false;
    }
    sink_.ResumePresenting();
}

// Around the connect call. When the broker's CONNACK is in, the library clears the clean session's queue
// before the call returns, also a message whose callback has started (a push right behind the CONNACK):
// until EndConnecting the callback returns 0 without touching its message. Such a push is lost to the
// clearing, as the library does it; one that came just after it is handed over again with the
// connection's next packet.
void PushChannel::BeginConnecting() {
    std::unique_lock<std::mutex> guard(gateLock_);
    connecting_ = true;
    idle_.wait(guard, [&] { return !running_; });
}

void PushChannel::EndConnecting() {
    // No catch-up here: the library holds its lock from the clearing to the end of the call, so a
    // callback that comes after this has a message queued after the clearing; and one that is refused
    // waits in the queue until the connection's next packet.
    std::lock_guard<std::mutex> guard(gateLock_);
    connecting_ = false;
}

bool operator==(const PushChannelError& a, const PushChannelError& b) {
    return a.kind == b.kind && a.mqttCode == b.mqttCode;
}

std::string PushChannelErrorText(const PushChannelError& error) {
    const std::string code = ", MQTT code " + std::to_string(error.mqttCode);
    switch (error.kind) {
    case PushChannelError::Kind::ClientExists: return "client exists already";
    case PushChannelError::Kind::NotCreated: return "client not created" + code;
    case PushChannelError::Kind::CallbacksNotSet: return "callbacks not set" + code;
    case PushChannelError::Kind::ConnectFailed: return "connect failed" + code;
    }
    return "unknown failure" + code;
}

std::optional<PushChannelError> PushChannel::Connect(const std::string& clientId) {
    if (client_) return PushChannelError{PushChannelError::Kind::ClientExists, 0};
    // Payloads of any size arrive on the library's thread; its copies of them must not stay resident.
    platform::LimitHeapRetention();
    const std::string uri = "tcp://" + settings_.brokerHost + ":" + std::to_string(settings_.brokerPort);
    MQTTClient client = nullptr;
    const int created = MQTTClient_create(&client, uri.c_str(), clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    client_ = client;
    if (created != MQTTCLIENT_SUCCESS) {
        platform::WriteJournal(platform::JournalEvent::BrokerClientNotCreated, {std::to_string(created)});
        return PushChannelError{PushChannelError::Kind::NotCreated, created};
    }
    const int callbacks = MQTTClient_setCallbacks(client, this, Callbacks::ConnectionLost, Callbacks::MessageArrived,
                                                  Callbacks::DeliveryComplete);
    if (callbacks != MQTTCLIENT_SUCCESS) return PushChannelError{PushChannelError::Kind::CallbacksNotSet, callbacks};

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
    BeginConnecting();
    const int connected = MQTTClient_connect(client, &options);
    EndConnecting();
    if (connected != MQTTCLIENT_SUCCESS) {
        // Once an outage: the checks that keep failing until the broker answers again say nothing new.
        if (!carried_.connectFailureReported)
            platform::WriteJournal(platform::JournalEvent::BrokerConnectFailed, {std::to_string(connected)});
        carried_.connectFailureReported = true;
        return PushChannelError{PushChannelError::Kind::ConnectFailed, connected};
    }
    carried_.connectFailureReported = false;
    platform::WriteJournal(platform::JournalEvent::BrokerConnected);
    return std::nullopt;
}

void PushChannel::Close() {
    if (!client_) return;
    MQTTClient client = client_;
    if (MQTTClient_isConnected(client) == 1)
        platform::WriteJournal(platform::JournalEvent::BrokerDisconnected);
    BeginClosing();
    MQTTClient_disconnect(client, 0);
    MQTTClient_destroy(&client);
    client_ = nullptr;
    EndClosing();
}

bool PushChannel::IsConnected() const { return client_ && MQTTClient_isConnected(client_) == 1; }
