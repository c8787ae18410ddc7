// The Windows build's MQTT client calls on libmosquitto, against the local push broker (a Linux process
// reached on loopback): the connect with the program's options, refused and unanswered connects, pushes
// handed over and freed by the callback, a lost connection reported once on a thread of its own, and
// closes that meet a delivery or a connect's wait. The callbacks here never throw.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <MQTTClient.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/connect_checks.h"
#include "support/peers.h"
#include "support/test_support.h"

using namespace qntest;
using Clock = std::chrono::steady_clock;

namespace {

// What the callbacks saw. A message is freed by the callback, as the program's callback does, unless
// `decline` says to leave it to the library.
struct Recorder {
    std::mutex lock;
    struct Arrival {
        std::string topic;
        std::string payload;
        int qos;
        std::thread::id thread;
    };
    std::vector<Arrival> arrivals;
    std::vector<std::thread::id> lostThreads;
    std::vector<bool> lostCauseNull;
    std::atomic<int> declineNext{0};     // so many calls return 0 without touching the message
    std::atomic<int> declined{0};
    std::atomic<int> holdMs{0};          // a delivery that takes its time
    std::atomic<bool> inDelivery{false};
    std::atomic<int> deliveriesEnded{0};

    std::size_t Arrivals() {
        std::lock_guard<std::mutex> g(lock);
        return arrivals.size();
    }
    std::size_t Losses() {
        std::lock_guard<std::mutex> g(lock);
        return lostThreads.size();
    }
};

int Arrived(void* context, char* topicName, int topicLen, MQTTClient_message* message) {
    auto* r = static_cast<Recorder*>(context);
    if (r->declineNext.load() > 0) {
        --r->declineNext;
        ++r->declined;
        return 0;
    }
    r->inDelivery = true;
    {
        std::lock_guard<std::mutex> g(r->lock);
        r->arrivals.push_back({topicLen > 0 ? std::string(topicName, static_cast<std::size_t>(topicLen)) : std::string(topicName),
                               std::string(static_cast<const char*>(message->payload),
                                           static_cast<std::size_t>(message->payloadlen)),
                               message->qos, std::this_thread::get_id()});
    }
    if (const int ms = r->holdMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topicName);
    r->inDelivery = false;
    ++r->deliveriesEnded;
    return 1;
}

void Lost(void* context, char* cause) {
    auto* r = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> g(r->lock);
    r->lostThreads.push_back(std::this_thread::get_id());
    r->lostCauseNull.push_back(cause == nullptr);
}

void Delivered(void*, MQTTClient_deliveryToken) {}

// The options the push channel connects with.
MQTTClient_connectOptions ProgramOptions() {
    MQTTClient_connectOptions o = MQTTClient_connectOptions_initializer;
    o.struct_version = 5;
    o.keepAliveInterval = 60;
    o.cleansession = 1;
    o.reliable = 1;
    o.username = "";
    o.password = "";
    o.connectTimeout = 30;
    o.retryInterval = 20;
    o.MQTTVersion = MQTTVERSION_DEFAULT;
    return o;
}

class PahoOnMosquitto : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        broker_ = TestBroker::Start(&error);
        ASSERT_TRUE(broker_) << error;
    }
    void TearDown() override {
        if (client_) MQTTClient_destroy(&client_);
    }

    bool Create(int port) {
        const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
        if (MQTTClient_create(&client_, uri.c_str(), id_.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTCLIENT_SUCCESS)
            return false;
        return MQTTClient_setCallbacks(client_, &rec_, Lost, Arrived, Delivered) == MQTTCLIENT_SUCCESS;
    }
    int Connect(MQTTClient_connectOptions o = ProgramOptions()) { return MQTTClient_connect(client_, &o); }
    bool Command(const char* cmd) {
        Json::Value r;
        r["cmd"] = cmd;
        return broker_->Request(r)["ok"].asBool();
    }
    bool BrokerHolds(const std::string& id) {
        for (const auto& c : broker_->Clients())
            if (c["id"].asString() == id) return true;
        return false;
    }

    std::optional<TestBroker> broker_;
    MQTTClient client_ = nullptr;
    Recorder rec_;
    const std::string id_ = RandomClientId();
};

TEST_F(PahoOnMosquitto, ConnectsWithTheProgramsOptionsAsMqtt311) {
    ASSERT_TRUE(Create(broker_->port()));
    EXPECT_EQ(MQTTClient_isConnected(client_), 0);
    const auto start = Clock::now();
    ASSERT_EQ(Connect(), MQTTCLIENT_SUCCESS);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(MQTTClient_isConnected(client_), 1);
    ASSERT_TRUE(broker_->WaitClient(id_));
    const Json::Value connect = LastConnectOf(*broker_, id_);
    ASSERT_TRUE(connect.isObject());
    ExpectProgramConnectOptions(connect);
    // A connect while connected is refused and leaves the connection as it is.
    EXPECT_NE(Connect(), MQTTCLIENT_SUCCESS);
    EXPECT_EQ(MQTTClient_isConnected(client_), 1);
}

TEST_F(PahoOnMosquitto, CreateAndSetCallbacksRefuseWhatTheyCannotDo) {
    struct Case {
        const char* name;
        const char* uri;
        const char* id;
        int persistence;
        int expected;
    } cases[] = {
        {"no URI", nullptr, "a", MQTTCLIENT_PERSISTENCE_NONE, MQTTCLIENT_NULL_PARAMETER},
        {"no client id", "tcp://127.0.0.1:1883", nullptr, MQTTCLIENT_PERSISTENCE_NONE, MQTTCLIENT_NULL_PARAMETER},
        {"TLS", "ssl://127.0.0.1:8883", "a", MQTTCLIENT_PERSISTENCE_NONE, MQTTCLIENT_BAD_PROTOCOL},
        {"no scheme", "127.0.0.1:1883", "a", MQTTCLIENT_PERSISTENCE_NONE, MQTTCLIENT_BAD_PROTOCOL},
        {"port beyond range", "tcp://127.0.0.1:70000", "a", MQTTCLIENT_PERSISTENCE_NONE, MQTTCLIENT_BAD_PROTOCOL},
        {"client id not UTF-8", "tcp://127.0.0.1:1883", "v1_\xff", MQTTCLIENT_PERSISTENCE_NONE, MQTTCLIENT_BAD_UTF8_STRING},
        {"persistence on disk", "tcp://127.0.0.1:1883", "a", MQTTCLIENT_PERSISTENCE_DEFAULT, MQTTCLIENT_FAILURE},
        {"plain, default port", "tcp://localhost", "a", MQTTCLIENT_PERSISTENCE_NONE, MQTTCLIENT_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MQTTClient h = nullptr;
        EXPECT_EQ(MQTTClient_create(&h, c.uri, c.id, c.persistence, nullptr), c.expected);
        EXPECT_EQ(h != nullptr, c.expected == MQTTCLIENT_SUCCESS);
        if (h) {
            EXPECT_NE(MQTTClient_setCallbacks(h, nullptr, Lost, nullptr, Delivered), MQTTCLIENT_SUCCESS)
                << "messageArrived is required";
            MQTTClient_destroy(&h);
            EXPECT_EQ(h, nullptr);
        }
    }
    MQTTClient_destroy(nullptr); // nothing to do
    EXPECT_EQ(MQTTClient_isConnected(nullptr), 0);
}

// Connects that fail leave an unconnected client that reports nothing, each within its own time.
TEST_F(PahoOnMosquitto, FailedConnectsReturnAnErrorInTheirTimeAndReportNothing) {
    struct Case {
        const char* name;
        bool closedPort;
        bool frozen;
        int timeoutS;
        std::chrono::milliseconds atLeast, atMost;
    } cases[] = {
        {"nobody listens: refused at once", true, false, 30, 0ms, 5000ms},
        // The TCP connect succeeds at once; the time-out runs to the CONNACK.
        {"broker never answers: the connect time-out", false, true, 3, 2900ms, 6000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.frozen) {
            ASSERT_TRUE(Command("freeze"));
        }
        ASSERT_TRUE(Create(c.closedPort ? ClosedLoopbackPort() : broker_->port()));
        MQTTClient_connectOptions o = ProgramOptions();
        o.connectTimeout = c.timeoutS;
        const auto start = Clock::now();
        const int rc = Connect(o);
        const auto took = Clock::now() - start;
        EXPECT_NE(rc, MQTTCLIENT_SUCCESS);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LE(took, c.atMost);
        EXPECT_EQ(MQTTClient_isConnected(client_), 0);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(rec_.Losses(), 0u) << "a connect that failed is no lost connection";
        EXPECT_EQ(MQTTClient_disconnect(client_, 0), MQTTCLIENT_DISCONNECTED);
        MQTTClient_destroy(&client_);
        if (c.frozen) {
            ASSERT_TRUE(Command("resume"));
        }
    }
    // The broker answers again: a new client connects.
    ASSERT_TRUE(Create(broker_->port()));
    EXPECT_EQ(Connect(), MQTTCLIENT_SUCCESS);
}

// A peer that takes the connection and closes it after the CONNECT, as a broker of MQTT 3.1 only does with
// a 3.1.1 CONNECT: the second attempt, within the same time-out, is MQTT 3.1. The peer is the test's own,
// since it must refuse what the broker accepts.
TEST_F(PahoOnMosquitto, AClosedConnectIsTriedAgainAsMqtt31WithinTheTimeOut) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    auto peer = std::async(std::launch::async, [listener] {
        std::vector<std::string> connects;
        for (int i = 0; i < 2; ++i) {
            fd_set r;
            FD_ZERO(&r);
            FD_SET(listener, &r);
            timeval tv{10, 0};
            if (select(0, &r, nullptr, nullptr, &tv) <= 0) break;
            SOCKET s = accept(listener, nullptr, nullptr);
            if (s == INVALID_SOCKET) break;
            char buf[512];
            std::string got;
            for (int k = 0; k < 50 && got.size() < 12; ++k) {
                const int n = recv(s, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            connects.push_back(got);
            closesocket(s);
        }
        return connects;
    });
    ASSERT_TRUE(Create(ntohs(addr.sin_port)));
    const auto start = Clock::now();
    EXPECT_NE(Connect(), MQTTCLIENT_SUCCESS);
    EXPECT_LT(Clock::now() - start, 10s) << "a closed connection ends its attempt at once";
    const auto connects = peer.get();
    closesocket(listener);
    ASSERT_EQ(connects.size(), 2u);
    // CONNECT, remaining length, then the protocol name and level.
    EXPECT_EQ(connects[0].substr(2, 7), std::string("\0\x04MQTT\x04", 7));
    EXPECT_EQ(connects[1].substr(2, 9), std::string("\0\x06MQIsdp\x03", 9));
    EXPECT_EQ(rec_.Losses(), 0u);
}

TEST_F(PahoOnMosquitto, PushesAreHandedOverInOrderOnTheNetworkThreadAndFreedByTheCallback) {
    ASSERT_TRUE(Create(broker_->port()));
    ASSERT_EQ(Connect(), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(broker_->WaitClient(id_));
    const std::string big(100000, 'x');
    ASSERT_TRUE(broker_->PublishToClient(id_, R"({"n":1})", 0));
    ASSERT_TRUE(broker_->PublishToClient(id_, R"({"n":2})", 1));
    ASSERT_TRUE(broker_->PublishToTopic("push/all", big, 1));
    ASSERT_TRUE(broker_->PublishToClient(id_, "", 0));
    ASSERT_TRUE(WaitUntil([&] { return rec_.Arrivals() == 4; }, 10s));
    std::lock_guard<std::mutex> g(rec_.lock);
    EXPECT_EQ(rec_.arrivals[0].topic, "push/" + id_);
    EXPECT_EQ(rec_.arrivals[0].payload, R"({"n":1})");
    EXPECT_EQ(rec_.arrivals[0].qos, 0);
    EXPECT_EQ(rec_.arrivals[1].payload, R"({"n":2})");
    EXPECT_EQ(rec_.arrivals[1].qos, 1);
    EXPECT_EQ(rec_.arrivals[2].topic, "push/all");
    EXPECT_EQ(rec_.arrivals[2].payload, big);
    EXPECT_EQ(rec_.arrivals[3].payload, "");
    for (const auto& a : rec_.arrivals) {
        EXPECT_NE(a.thread, std::this_thread::get_id());
        EXPECT_EQ(a.thread, rec_.arrivals[0].thread) << "one network thread for the connection";
    }
}

// The memory this process has resident (its working set; Wine reports no private bytes).
std::size_t ResidentBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.WorkingSetSize;
}

// While delivery is refused (as the program refuses it while it connects or closes) the messages held do
// not grow without bound: once the queue is full the socket is not read and the pushes wait in the
// connection. When delivery takes them again, every one arrives, in order.
TEST_F(PahoOnMosquitto, WhileDeliveryIsRefusedTheHeldMessagesStayBounded) {
    ASSERT_TRUE(Create(broker_->port()));
    ASSERT_EQ(Connect(), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(broker_->WaitClient(id_));
    rec_.declineNext = 1 << 30;
    constexpr int kPushes = 300;
    const std::string pad(100000, 'x'); // 30 MB in all
    const std::size_t before = ResidentBytes();
    // The broker answers a publish once it has written it to the client: a client that stops reading holds
    // the publisher up, so it runs on a thread of its own.
    std::atomic<int> published{0};
    std::thread publisher([&] {
        for (int i = 0; i < kPushes; ++i)
            if (broker_->PublishToClient(id_, std::to_string(i) + ":" + pad, 0)) ++published;
    });
    std::this_thread::sleep_for(3s); // what the client reads meanwhile it holds
    const std::size_t now = ResidentBytes();
    const std::size_t grown = now > before ? now - before : 0;
    std::printf("figure: held while delivery was refused: %zu KiB more resident for %d pushes of 100 kB\n",
                grown / 1024, kPushes);
    EXPECT_LT(grown, std::size_t{8} * 1024 * 1024) << "the held messages grew with the pushes";
    rec_.declineNext = 0;
    publisher.join();
    EXPECT_EQ(published.load(), kPushes);
    ASSERT_TRUE(WaitUntil([&] { return rec_.Arrivals() == static_cast<std::size_t>(kPushes); }, 60s))
        << rec_.Arrivals() << " of " << kPushes;
    std::lock_guard<std::mutex> g(rec_.lock);
    for (int i = 0; i < kPushes; ++i) EXPECT_EQ(rec_.arrivals[i].payload, std::to_string(i) + ":" + pad) << i;
}

// A packet whose remaining length is over the limit (a push payload of the push channel's 256 KiB with any
// topic) is read past before the library allocates anything for it: it never reaches the callback, the
// connection stays, and the pushes around it arrive in order, one at the payload limit among them.
TEST_F(PahoOnMosquitto, APacketOverTheLimitIsReadPastBeforeTheLibraryTakesIt) {
    ASSERT_TRUE(Create(broker_->port()));
    ASSERT_EQ(Connect(), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(broker_->WaitClient(id_));
    const std::string atLimit(256 * 1024, 'a');
    const std::string over(2 * 1024 * 1024, 'o');
    const std::string farOver(40 * 1024 * 1024, 'f');
    ASSERT_TRUE(broker_->PublishToClient(id_, "before", 0));
    ASSERT_TRUE(broker_->PublishToClient(id_, over, 0));
    ASSERT_TRUE(broker_->PublishToClient(id_, atLimit, 1));
    ASSERT_TRUE(broker_->PublishToClient(id_, farOver, 1));
    ASSERT_TRUE(broker_->PublishToClient(id_, "after", 0));
    ASSERT_TRUE(WaitUntil([&] { return rec_.Arrivals() >= 3; }, 20s)) << rec_.Arrivals();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(MQTTClient_isConnected(client_), 1);
    EXPECT_EQ(rec_.Losses(), 0u);
    std::lock_guard<std::mutex> g(rec_.lock);
    ASSERT_EQ(rec_.arrivals.size(), 3u);
    EXPECT_EQ(rec_.arrivals[0].payload, "before");
    EXPECT_TRUE(rec_.arrivals[1].payload == atLimit) << rec_.arrivals[1].payload.size();
    EXPECT_EQ(rec_.arrivals[2].payload, "after");
}

// A callback that declines a message (returns 0, as the program's does while it connects or closes)
// gets the same message again, and the ones behind it keep their order.
TEST_F(PahoOnMosquitto, ADeclinedMessageIsOfferedAgainBeforeTheNext) {
    ASSERT_TRUE(Create(broker_->port()));
    ASSERT_EQ(Connect(), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(broker_->WaitClient(id_));
    rec_.declineNext = 3;
    ASSERT_TRUE(broker_->PublishToClient(id_, "first"));
    ASSERT_TRUE(broker_->PublishToClient(id_, "second"));
    ASSERT_TRUE(WaitUntil([&] { return rec_.Arrivals() == 2; }, 10s));
    EXPECT_EQ(rec_.declined.load(), 3);
    std::lock_guard<std::mutex> g(rec_.lock);
    EXPECT_EQ(rec_.arrivals[0].payload, "first");
    EXPECT_EQ(rec_.arrivals[1].payload, "second");
}

TEST_F(PahoOnMosquitto, ALostConnectionIsReportedOnceOnAThreadOfItsOwn) {
    struct Case {
        const char* name;
        bool kill;
    } cases[] = {{"the broker dropped the connection", false}, {"the broker process ended", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder fresh;
        ASSERT_TRUE(Create(broker_->port()));
        ASSERT_EQ(MQTTClient_setCallbacks(client_, &fresh, Lost, Arrived, Delivered), MQTTCLIENT_SUCCESS);
        ASSERT_EQ(Connect(), MQTTCLIENT_SUCCESS);
        ASSERT_TRUE(broker_->WaitClient(id_));
        ASSERT_TRUE(broker_->PublishToClient(id_, "before"));
        ASSERT_TRUE(WaitUntil([&] { return fresh.Arrivals() == 1; }, 10s));
        if (c.kill) broker_->Kill();
        else ASSERT_TRUE(broker_->Drop(id_));
        ASSERT_TRUE(WaitUntil([&] { return fresh.Losses() == 1; }, 15s));
        EXPECT_EQ(MQTTClient_isConnected(client_), 0);
        std::this_thread::sleep_for(500ms);
        {
            std::lock_guard<std::mutex> g(fresh.lock);
            ASSERT_EQ(fresh.lostThreads.size(), 1u) << "reported once";
            EXPECT_NE(fresh.lostThreads[0], std::this_thread::get_id());
            EXPECT_NE(fresh.lostThreads[0], fresh.arrivals[0].thread) << "not on the network thread";
            EXPECT_TRUE(fresh.lostCauseNull[0]);
        }
        if (c.kill) {
            std::string error;
            broker_ = TestBroker::Start(&error);
            ASSERT_TRUE(broker_) << error;
            MQTTClient_destroy(&client_);
            ASSERT_TRUE(Create(broker_->port()));
            ASSERT_EQ(MQTTClient_setCallbacks(client_, &fresh, Lost, Arrived, Delivered), MQTTCLIENT_SUCCESS);
        }
        // The same client connects again after the loss.
        ASSERT_EQ(Connect(), MQTTCLIENT_SUCCESS);
        EXPECT_EQ(MQTTClient_isConnected(client_), 1);
        MQTTClient_destroy(&client_);
        EXPECT_EQ(fresh.Losses(), 1u);
    }
}

TEST_F(PahoOnMosquitto, OwnDisconnectSendsDisconnectAndReportsNothing) {
    ASSERT_TRUE(Create(broker_->port()));
    ASSERT_EQ(Connect(), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(broker_->WaitClient(id_));
    const auto start = Clock::now();
    EXPECT_EQ(MQTTClient_disconnect(client_, 0), MQTTCLIENT_SUCCESS);
    EXPECT_LT(Clock::now() - start, 2s) << "time-out 0 waits for nothing";
    EXPECT_EQ(MQTTClient_isConnected(client_), 0);
    EXPECT_TRUE(WaitUntil([&] { return !BrokerHolds(id_); }, 5s)) << "the broker still holds the connection";
    ASSERT_TRUE(broker_->PublishToClient(id_, "after the disconnect"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rec_.Losses(), 0u);
    EXPECT_EQ(rec_.Arrivals(), 0u);
    EXPECT_EQ(MQTTClient_disconnect(client_, 0), MQTTCLIENT_DISCONNECTED);
    // Connected again, then destroyed while connected: the same, without a report.
    ASSERT_EQ(Connect(), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(broker_->WaitClient(id_));
    MQTTClient_destroy(&client_);
    EXPECT_EQ(client_, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return !BrokerHolds(id_); }, 5s));
    EXPECT_EQ(rec_.Losses(), 0u);
}

// The close waits for a delivery under way and hands over nothing after it returns, also with more
// messages waiting behind the one being delivered.
TEST_F(PahoOnMosquitto, ACloseDuringADeliveryWaitsForItAndNothingFollows) {
    ASSERT_TRUE(Create(broker_->port()));
    ASSERT_EQ(Connect(), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(broker_->WaitClient(id_));
    rec_.holdMs = 800;
    ASSERT_TRUE(broker_->PublishToClient(id_, "held"));
    ASSERT_TRUE(broker_->PublishToClient(id_, "behind 1"));
    ASSERT_TRUE(broker_->PublishToClient(id_, "behind 2"));
    ASSERT_TRUE(WaitUntil([&] { return rec_.inDelivery.load(); }, 10s));
    std::this_thread::sleep_for(200ms); // the others are in by now
    MQTTClient_disconnect(client_, 0);
    EXPECT_EQ(rec_.deliveriesEnded.load(), 1) << "the close returned before the delivery";
    MQTTClient_destroy(&client_);
    const std::size_t atDestroy = rec_.Arrivals();
    EXPECT_EQ(atDestroy, 1u);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rec_.Arrivals(), atDestroy) << "a delivery after destroy";
    EXPECT_EQ(rec_.Losses(), 0u);
}

// A close from another thread while the connect waits for a CONNACK that does not come ends the wait.
TEST_F(PahoOnMosquitto, ACloseDuringAConnectsWaitEndsIt) {
    ASSERT_TRUE(Command("freeze"));
    ASSERT_TRUE(Create(broker_->port()));
    auto connect = std::async(std::launch::async, [this] {
        const auto start = Clock::now();
        const int rc = Connect();
        return std::make_pair(rc, Clock::now() - start);
    });
    std::this_thread::sleep_for(500ms);
    MQTTClient_disconnect(client_, 0);
    ASSERT_EQ(connect.wait_for(5s), std::future_status::ready) << "the connect still waits";
    const auto [rc, took] = connect.get();
    EXPECT_NE(rc, MQTTCLIENT_SUCCESS);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(MQTTClient_isConnected(client_), 0);
    // destroy meets a second connect's wait the same way.
    auto second = std::async(std::launch::async, [this] { return Connect(); });
    std::this_thread::sleep_for(500ms);
    const auto start = Clock::now();
    MQTTClient_destroy(&client_);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_NE(second.get(), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(Command("resume"));
    EXPECT_EQ(rec_.Losses(), 0u);
    EXPECT_EQ(rec_.Arrivals(), 0u);
}

} // namespace
