// Paho's synchronous client calls (MQTTClient.h beside this file) on libmosquitto, for the Windows build
// without a Paho for Windows. Each client has a network thread of its own for the life of a connection:
// it alone calls libmosquitto for that connection, in a select loop over the broker's socket and a wake
// socket, and it alone calls messageArrived, with a copy of each PUBLISH that the callback frees. A
// message the callback declines (returns 0) stays first in line and is offered again shortly. The
// connect waits for the CONNACK within the connect time-out, MQTT 3.1.1 first and then 3.1 (version 0).
// A lost connection is reported to connectionLost on a thread started for it; the client's own
// disconnect reports nothing; no callback runs once destroy has returned.
#include "MQTTClient.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How soon a declined message is offered again.
constexpr auto kRedeliveryPause = 20ms;
// The network thread looks at the keep-alive at least this often.
constexpr auto kLoopPeriod = 1000ms;
// While delivery is refused (before the CONNACK, while the program closes) messages wait in the queue; once
// it holds this many, or this many payload bytes, the socket is not read until delivery takes some, and
// the broker's pushes wait in the connection instead of in memory.
constexpr std::size_t kHeldMessagesMax = 64;
constexpr std::size_t kHeldBytesMax = 1024 * 1024;

// ---- The broker's stream as libmosquitto reads it --------------------------------------------------------
// libmosquitto allocates a packet's whole remaining length as soon as it has read the fixed header, and sets
// no limit of its own on what a broker sends. Its reads come here instead (tools/win32/build-mosquitto
// points the library's `recv` import at QnMosquittoRecv): on the socket of the network thread's connection
// the fixed header of each packet is read first, and a packet whose remaining length is over the limit is
// read past in small pieces and never handed to the library, so nothing of it is allocated or kept. The
// limit lets through a push payload of the push channel's 256 KiB with any topic and packet id.
constexpr std::uint64_t kMaxRemainingLength = 256 * 1024 + 2 + 65535 + 2;

struct Framing {
    SOCKET sock = INVALID_SOCKET;
    unsigned char header[5] = {};
    int headerLen = 0;          // fixed-header bytes read from the socket
    int headerOut = 0;          // of which handed to the library
    bool headerDone = false;
    std::uint64_t toPass = 0;   // bytes of the packet still to hand over
    std::uint64_t toSkip = 0;   // bytes of a refused packet still to read past
};

// The network thread's own (set while it runs its connection); trivially destructible, as thread_local
// objects with destructors crash at a thread's end under Wine.
thread_local Framing* t_framing = nullptr;

int FramedRecv(SOCKET s, char* buf, int len, int flags) {
    Framing* f = t_framing;
    if (!f || s != f->sock || flags != 0 || len <= 0 || !buf) return recv(s, buf, len, flags);
    for (;;) {
        if (f->toSkip > 0) {
            char scratch[16384];
            const int n = recv(s, scratch, static_cast<int>(std::min<std::uint64_t>(f->toSkip, sizeof scratch)), 0);
            if (n <= 0) return n; // closed, or an error (would-block included) as recv gave it
            f->toSkip -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (f->headerDone) {
            if (f->headerOut < f->headerLen) {
                const int n = std::min(len, f->headerLen - f->headerOut);
                std::memcpy(buf, f->header + f->headerOut, static_cast<std::size_t>(n));
                f->headerOut += n;
                return n;
            }
            if (f->toPass > 0) {
                const int n = recv(s, buf, static_cast<int>(std::min<std::uint64_t>(f->toPass, static_cast<std::uint64_t>(len))), 0);
                if (n > 0) f->toPass -= static_cast<std::uint64_t>(n);
                return n;
            }
            f->headerDone = false; // the packet is over: the next one's header
            f->headerLen = f->headerOut = 0;
        }
        const int n = recv(s, reinterpret_cast<char*>(f->header + f->headerLen), 1, 0);
        if (n <= 0) return n;
        ++f->headerLen;
        const bool lengthEnds = f->headerLen >= 2 && (f->header[f->headerLen - 1] & 0x80) == 0;
        if (!lengthEnds && f->headerLen < 5) continue;
        std::uint64_t remaining = 0;
        for (int i = f->headerLen - 1; i >= 1; --i) remaining = remaining * 128 + (f->header[i] & 0x7F);
        if (lengthEnds && remaining > kMaxRemainingLength) {
            f->toSkip = remaining;
            f->headerLen = 0;
            continue;
        }
        // A malformed length (five bytes) goes to the library as it is, which refuses it.
        f->headerDone = true;
        f->headerOut = 0;
        f->toPass = lengthEnds ? remaining : 0;
    }
}

} // namespace

extern "C" {
int WSAAPI QnMosquittoRecv(SOCKET s, char* buf, int len, int flags) { return FramedRecv(s, buf, len, flags); }
// What the library's calls of recv go through once its import is renamed.
int(WSAAPI* __imp_QnMosquittoRecv)(SOCKET, char*, int, int) = &QnMosquittoRecv;
}

namespace {

struct Held {
    char* topic;
    int topicLen;
    MQTTClient_message* message;
    std::size_t bytes;
};

// What messageArrived gets: a message whose payload is either its own or, when it is handed over straight
// from the library's callback, the library's (which the library frees once the callback is back).
struct Message {
    MQTTClient_message message;
    bool borrowed;
};

void FreeHeld(Held& h) {
    if (h.message) MQTTClient_freeMessage(&h.message);
    std::free(h.topic);
    h.topic = nullptr;
}

// What a network thread is asked to do, and what it found.
struct Attempt {
    int version = MQTTVERSION_3_1_1;
    int keepAlive = 60;
    bool hasUsername = false, hasPassword = false;
    std::string username, password;
};

struct Client {
    std::string host;
    int port = 1883;
    std::string clientId;
    void* context = nullptr;
    MQTTClient_connectionLost* connectionLost = nullptr;
    MQTTClient_messageArrived* messageArrived = nullptr;

    std::mutex lock;
    std::condition_variable changed;
    std::thread network;
    std::thread lost;
    // Guarded by `lock`: who the two threads are, for the calls that callbacks may not make.
    std::thread::id networkId, lostId;
    // Guarded by `lock`.
    bool running = false;     // the network thread has not ended yet
    bool acknowledged = false; // CONNACK 0 came in this connection
    bool connected = false;   // acknowledged and not yet lost or closed
    bool stop = false;        // the network thread is to end (with a DISCONNECT when connected)
    bool interrupt = false;   // a close came while a connect waits
    int connackCode = -1;     // the refusal code of a CONNACK, -1 when none came
    int connectsWaiting = 0;
    std::deque<Held> held;    // arrived, not yet taken by messageArrived
    std::size_t heldBytes = 0; // their payloads

    SOCKET wakeIn = INVALID_SOCKET; // a loopback UDP socket that sends to itself
};

std::once_flag g_libraryInit;

bool MakeWakeSocket(Client& c) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    u_long nonBlocking = 1;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        closesocket(s);
        return false;
    }
    c.wakeIn = s;
    return true;
}

void Wake(Client& c) {
    const char byte = 0;
    if (c.wakeIn != INVALID_SOCKET) send(c.wakeIn, &byte, 1, 0);
}

void DrainWake(Client& c) {
    char buf[64];
    while (recv(c.wakeIn, buf, sizeof buf, 0) > 0) {
    }
}

// ---- libmosquitto's callbacks (on the network thread, inside its loop calls) ------------------------------

void OnConnack(mosquitto*, void* obj, int code) {
    Client& c = *static_cast<Client*>(obj);
    std::lock_guard<std::mutex> guard(c.lock);
    if (code == 0) {
        c.acknowledged = true;
        c.connected = true;
    } else {
        c.connackCode = code;
    }
    c.changed.notify_all();
}

void OnPublish(mosquitto*, void* obj, const mosquitto_message* m) {
    Client& c = *static_cast<Client*>(obj);
    if (!m || !m->topic) return;
    const std::size_t topicLen = std::strlen(m->topic);
    const std::size_t payloadLen = m->payloadlen > 0 ? static_cast<std::size_t>(m->payloadlen) : 0;
    Message* message = static_cast<Message*>(std::calloc(1, sizeof(Message)));
    Held h{static_cast<char*>(std::malloc(topicLen + 1)), 0, message ? &message->message : nullptr, payloadLen};
    if (!h.topic || !h.message) {
        FreeHeld(h);
        return; // out of memory: the message is lost, as a full queue would lose it
    }
    std::memcpy(h.topic, m->topic, topicLen + 1);
    std::memcpy(h.message->struct_id, "MQTM", 4);
    h.message->payloadlen = static_cast<int>(payloadLen);
    h.message->qos = m->qos;
    h.message->retained = m->retain ? 1 : 0;
    h.message->msgid = m->mid;
    bool direct;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        direct = payloadLen > 0 && m->payload && c.held.empty() && c.connected && !c.stop && c.messageArrived;
    }
    if (direct) {
        // Nothing waits before it and delivery is open: handed over with the library's payload, no copy of
        // it made (the library's is NUL-terminated too).
        h.message->payload = m->payload;
        message->borrowed = true;
        if (c.messageArrived(c.context, h.topic, h.topicLen, h.message)) return; // the callback freed both
        message->borrowed = false;
    }
    // It waits in the queue: a copy of its own, as the library frees its payload when this returns.
    void* payload = std::malloc(payloadLen + 1);
    if (!payload) {
        h.message->payload = nullptr;
        FreeHeld(h);
        return;
    }
    if (payloadLen) std::memcpy(payload, m->payload, payloadLen);
    static_cast<char*>(payload)[payloadLen] = '\0';
    h.message->payload = payload;
    std::lock_guard<std::mutex> guard(c.lock);
    c.held.push_back(h);
    c.heldBytes += h.bytes;
}

// Whether the queue is full, so that the socket is not read. Under c.lock.
bool HeldFull(const Client& c) { return c.held.size() >= kHeldMessagesMax || c.heldBytes >= kHeldBytesMax; }

// ---- The network thread ---------------------------------------------------------------------------------

void ReportLost(Client& c) {
    // Called with c.lock held, from the network thread; the previous report has ended long ago (a
    // connection lies between two), but join it before its object is reused.
    if (!c.connectionLost) return;
    if (c.lost.joinable()) c.lost.join();
    try {
        c.lost = std::thread([&c] { c.connectionLost(c.context, nullptr); });
        c.lostId = c.lost.get_id();
    } catch (const std::system_error&) {
        // No thread to be had: the loss goes unreported; the client still says it is not connected.
    }
}

// Offers the held messages in order until one is declined; true when some are still held.
bool Deliver(Client& c) {
    for (;;) {
        Held h;
        {
            std::lock_guard<std::mutex> guard(c.lock);
            if (c.held.empty() || c.stop || !c.connected) return !c.held.empty();
            h = c.held.front();
        }
        const int taken = c.messageArrived ? c.messageArrived(c.context, h.topic, h.topicLen, h.message) : 1;
        std::lock_guard<std::mutex> guard(c.lock);
        if (!taken) return true;
        c.heldBytes -= h.bytes;
        c.held.pop_front(); // the callback has freed both
    }
}

void RunConnection(Client& c, Attempt a) {
    mosquitto* m = mosquitto_new(c.clientId.empty() ? nullptr : c.clientId.c_str(), true, &c);
    bool ok = m != nullptr;
    if (ok) {
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION,
                             a.version == MQTTVERSION_3_1 ? MQTT_PROTOCOL_V31 : MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(m, OnConnack);
        mosquitto_message_callback_set(m, OnPublish);
        // An empty user name and password are sent as such, not left out.
        ok = mosquitto_username_pw_set(m, a.hasUsername ? a.username.c_str() : nullptr,
                                       a.hasPassword ? a.password.c_str() : nullptr) == MOSQ_ERR_SUCCESS &&
             mosquitto_connect_async(m, c.host.c_str(), c.port, a.keepAlive) == MOSQ_ERR_SUCCESS;
    }
    bool lost = false;
    bool redeliver = false;
    Framing framing;
    t_framing = &framing;
    while (ok) {
        bool full;
        {
            std::lock_guard<std::mutex> guard(c.lock);
            if (c.stop) break;
            full = HeldFull(c);
        }
        const SOCKET sock = static_cast<SOCKET>(mosquitto_socket(m));
        if (sock == INVALID_SOCKET) {
            lost = true;
            break;
        }
        framing.sock = sock;
        fd_set readable, writable, failed;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        if (!full) FD_SET(sock, &readable);
        FD_SET(c.wakeIn, &readable);
        FD_SET(sock, &failed);
        if (mosquitto_want_write(m)) FD_SET(sock, &writable);
        const auto wait = redeliver ? kRedeliveryPause : kLoopPeriod;
        const long micros = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
        timeval tv{micros / 1000000, micros % 1000000};
        const int n = select(0, &readable, &writable, &failed, &tv);
        if (n == SOCKET_ERROR) {
            lost = true;
            break;
        }
        if (FD_ISSET(c.wakeIn, &readable)) DrainWake(c);
        {
            std::lock_guard<std::mutex> guard(c.lock);
            if (c.stop) break;
        }
        int rc = MOSQ_ERR_SUCCESS;
        if (FD_ISSET(sock, &failed)) rc = MOSQ_ERR_CONN_LOST; // a connect that failed
        if (rc == MOSQ_ERR_SUCCESS && FD_ISSET(sock, &writable)) rc = mosquitto_loop_write(m, 1);
        if (rc == MOSQ_ERR_SUCCESS && FD_ISSET(sock, &readable)) rc = mosquitto_loop_read(m, 1);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(m);
        redeliver = Deliver(c);
        if (rc != MOSQ_ERR_SUCCESS) {
            lost = true;
            break;
        }
    }
    std::unique_lock<std::mutex> guard(c.lock);
    const bool wasConnected = c.connected;
    if (m && c.stop && wasConnected) {
        // Our own close: a DISCONNECT, written at once (nothing is in flight to wait for).
        guard.unlock();
        mosquitto_disconnect(m);
        mosquitto_loop_write(m, 1);
        guard.lock();
    }
    c.connected = false;
    c.running = false;
    if (lost && wasConnected && !c.stop) ReportLost(c);
    c.changed.notify_all();
    guard.unlock();
    if (m) mosquitto_destroy(m);
    t_framing = nullptr;
}

// Ends the network thread of the current connection (with a DISCONNECT when it is connected) and waits for
// it, so that no messageArrived runs after this; the held messages go with the session. Not from the
// network thread itself.
void StopNetwork(Client& c) {
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.stop = true;
    }
    Wake(c);
    if (c.network.joinable()) c.network.join();
    std::lock_guard<std::mutex> guard(c.lock);
    c.networkId = std::thread::id();
    c.stop = false;
    c.connected = false;
    for (Held& h : c.held) FreeHeld(h);
    c.held.clear();
    c.heldBytes = 0;
}

// Waits for a connectionLost call that is under way. Not from that thread itself.
void JoinLost(Client& c) {
    if (c.lost.joinable()) c.lost.join();
    std::lock_guard<std::mutex> guard(c.lock);
    c.lostId = std::thread::id();
}

bool OnOwnThread(Client& c) {
    const auto self = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.networkId == self || c.lostId == self;
}

bool ParseServerUri(const char* uri, std::string& host, int& port) {
    std::string s(uri);
    for (const char* scheme : {"tcp://", "mqtt://"}) {
        if (s.rfind(scheme, 0) == 0) {
            s.erase(0, std::strlen(scheme));
            const std::size_t colon = s.rfind(':');
            port = 1883;
            if (colon != std::string::npos) {
                const std::string digits = s.substr(colon + 1);
                if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
                    return false;
                port = std::atoi(digits.c_str());
                if (port <= 0 || port > 65535) return false;
                s.erase(colon);
            }
            if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
            host = s;
            return !host.empty();
        }
    }
    return false;
}

} // namespace

extern "C" {

int MQTTClient_create(MQTTClient* handle, const char* serverURI, const char* clientId, int persistence_type,
                      void* /*persistence_context*/) {
    if (!handle || !serverURI || !clientId) return MQTTCLIENT_NULL_PARAMETER;
    if (mosquitto_validate_utf8(clientId, static_cast<int>(std::strlen(clientId))) != MOSQ_ERR_SUCCESS)
        return MQTTCLIENT_BAD_UTF8_STRING;
    if (persistence_type != MQTTCLIENT_PERSISTENCE_NONE) return MQTTCLIENT_FAILURE; // nothing is kept on disk
    std::string host;
    int port = 0;
    if (!ParseServerUri(serverURI, host, port)) return MQTTCLIENT_BAD_PROTOCOL;
    std::call_once(g_libraryInit, [] { mosquitto_lib_init(); });
    Client* c = new (std::nothrow) Client;
    if (!c) return MQTTCLIENT_FAILURE;
    c->host = host;
    c->port = port;
    c->clientId = clientId;
    if (!MakeWakeSocket(*c)) {
        delete c;
        return MQTTCLIENT_FAILURE;
    }
    *handle = c;
    return MQTTCLIENT_SUCCESS;
}

int MQTTClient_setCallbacks(MQTTClient handle, void* context, MQTTClient_connectionLost* cl,
                            MQTTClient_messageArrived* ma, MQTTClient_deliveryComplete* /*dc: nothing is published*/) {
    Client* c = static_cast<Client*>(handle);
    if (!c || !ma) return MQTTCLIENT_FAILURE;
    std::lock_guard<std::mutex> guard(c->lock);
    if (c->running) return MQTTCLIENT_FAILURE;
    c->context = context;
    c->connectionLost = cl;
    c->messageArrived = ma;
    return MQTTCLIENT_SUCCESS;
}

int MQTTClient_connect(MQTTClient handle, MQTTClient_connectOptions* options) {
    Client* c = static_cast<Client*>(handle);
    if (!c || !options) return MQTTCLIENT_NULL_PARAMETER;
    if (std::memcmp(options->struct_id, "MQTC", 4) != 0 || options->struct_version < 0 || options->struct_version > 5)
        return MQTTCLIENT_BAD_STRUCTURE;
    if (options->will || options->ssl) return MQTTCLIENT_FAILURE; // neither is offered
    if (OnOwnThread(*c)) return MQTTCLIENT_FAILURE;
    const int requested = options->struct_version >= 3 ? options->MQTTVersion : MQTTVERSION_DEFAULT;
    if (requested != MQTTVERSION_DEFAULT && requested != MQTTVERSION_3_1 && requested != MQTTVERSION_3_1_1)
        return MQTTCLIENT_FAILURE;

    Attempt a;
    // libmosquitto takes no keep-alive between 1 and 4 s.
    a.keepAlive = options->keepAliveInterval <= 0 ? 0 : std::clamp(options->keepAliveInterval, 5, 65535);
    a.hasUsername = options->username != nullptr;
    if (a.hasUsername) a.username = options->username;
    if (options->struct_version >= 5 && options->binarypwd.data) {
        const char* p = static_cast<const char*>(options->binarypwd.data);
        a.password.assign(p, static_cast<std::size_t>(std::max(options->binarypwd.len, 0)));
        if (a.password.find('\0') != std::string::npos) return MQTTCLIENT_FAILURE; // not expressible here
        a.hasPassword = true;
    } else if (options->password) {
        a.password = options->password;
        a.hasPassword = true;
    }
    if (a.hasPassword && !a.hasUsername) return MQTTCLIENT_FAILURE; // MQTT 3 allows no password alone

    {
        std::lock_guard<std::mutex> guard(c->lock);
        if (c->connected) return MQTTCLIENT_FAILURE;
        ++c->connectsWaiting;
        c->interrupt = false;
    }
    // A connection that was lost has ended its thread; its session (clean) goes now.
    StopNetwork(*c);
    JoinLost(*c);

    const auto deadline = Clock::now() + std::chrono::seconds(std::max(options->connectTimeout, 0));
    int result = MQTTCLIENT_FAILURE;
    const int versions[2] = {requested == MQTTVERSION_DEFAULT ? MQTTVERSION_3_1_1 : requested, MQTTVERSION_3_1};
    const int tries = requested == MQTTVERSION_DEFAULT ? 2 : 1;
    for (int i = 0; i < tries; ++i) {
        a.version = versions[i];
        std::unique_lock<std::mutex> guard(c->lock);
        if (c->interrupt || Clock::now() >= deadline) break;
        c->acknowledged = false;
        c->connected = false;
        c->connackCode = -1;
        c->running = true;
        try {
            c->network = std::thread(RunConnection, std::ref(*c), a);
            c->networkId = c->network.get_id();
        } catch (const std::system_error&) { // no thread for the connection: not connected
            c->running = false;
            break;
        }
        c->changed.wait_until(guard, deadline, [&] { return c->acknowledged || !c->running || c->interrupt; });
        if (c->acknowledged && c->connected && !c->interrupt) {
            result = MQTTCLIENT_SUCCESS;
            break;
        }
        result = c->connackCode > 0 ? c->connackCode : MQTTCLIENT_FAILURE;
        guard.unlock();
        StopNetwork(*c); // a time-out or a close: the attempt ends here
    }
    std::lock_guard<std::mutex> guard(c->lock);
    if (result == MQTTCLIENT_SUCCESS && !c->connected) result = MQTTCLIENT_FAILURE; // lost at once
    --c->connectsWaiting;
    c->changed.notify_all();
    return result;
}

int MQTTClient_isConnected(MQTTClient handle) {
    Client* c = static_cast<Client*>(handle);
    if (!c) return 0;
    std::lock_guard<std::mutex> guard(c->lock);
    return c->connected ? 1 : 0;
}

int MQTTClient_disconnect(MQTTClient handle, int /*timeout: nothing is ever in flight*/) {
    Client* c = static_cast<Client*>(handle);
    if (!c) return MQTTCLIENT_FAILURE;
    bool wasConnected;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        wasConnected = c->connected;
        if (c->connectsWaiting > 0) {
            // A connect waits on another thread: it gives up now and ends its own attempt.
            c->interrupt = true;
            c->changed.notify_all();
            return MQTTCLIENT_DISCONNECTED;
        }
    }
    if (OnOwnThread(*c)) {
        // From a callback: the network thread ends once the callback has returned.
        std::lock_guard<std::mutex> guard(c->lock);
        c->stop = true;
        return wasConnected ? MQTTCLIENT_SUCCESS : MQTTCLIENT_DISCONNECTED;
    }
    StopNetwork(*c);
    JoinLost(*c);
    return wasConnected ? MQTTCLIENT_SUCCESS : MQTTCLIENT_DISCONNECTED;
}

void MQTTClient_destroy(MQTTClient* handle) {
    if (!handle || !*handle) return;
    Client* c = static_cast<Client*>(*handle);
    if (OnOwnThread(*c)) return; // not allowed from a callback: the client stays as it is
    {
        std::unique_lock<std::mutex> guard(c->lock);
        c->interrupt = true;
        c->changed.notify_all();
        c->changed.wait(guard, [&] { return c->connectsWaiting == 0; });
    }
    StopNetwork(*c);
    JoinLost(*c);
    closesocket(c->wakeIn);
    delete c;
    *handle = nullptr;
}

void MQTTClient_freeMessage(MQTTClient_message** msg) {
    if (!msg || !*msg) return;
    // Every message is the first member of a Message (OnPublish makes them all).
    if (!reinterpret_cast<Message*>(*msg)->borrowed) std::free((*msg)->payload);
    std::free(*msg);
    *msg = nullptr;
}

void MQTTClient_free(void* ptr) { std::free(ptr); }

} // extern "C"
