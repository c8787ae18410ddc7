// The local push broker and send-push as the tests and the local setup use them: pushes from a file and
// from the command line reach the notifier's channel; a frozen broker answers nothing until resumed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/app_state.h"
#include "broker_channel_test.h"
#include "push_peers.h"
#include "pushchannel/push_channel.h"

using namespace qntest;
using pushtest::DevPlayer;
using pushtest::TestBroker;

namespace {

class DevstackBrokerTest : public pushtest::BrokerChannelTest {
protected:
    // send-push with these arguments after the port; its exit code.
    std::optional<int> SendPush(std::vector<std::string> args) {
        // The port is known only once the fixture's broker has started, so the command line is put
        // together on each call.
        std::vector<std::string> argv = {"node", SourceDir() + "/tools/devstack/send-push", "--port",
                                         std::to_string(broker_->port())};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = ChildProcess::Start(argv, {}, dir_ / "send-push.stderr");
        // A child that did not start gives nullopt, which compares unequal to every exit code, so
        // the caller's EXPECT_EQ fails.
        if (!child) return std::nullopt;
        return child->Wait(20s);
    }

    std::optional<DevPlayer> player_; // outlives the channel, which TearDown closes
};

TEST_F(DevstackBrokerTest, SendPushReachesTheClientFromAFileOrTheCommandLine) {
    std::string error;
    player_ = DevPlayer::Load(dir_, window_->handle(), Json::Value(Json::objectValue), &error);
    ASSERT_TRUE(player_) << error;
    auto& player = player_;
    // The player is placed in app_ before Connect, so it is already there when the first push can
    // arrive.
    app_.playerFunctions = player->functions;
    app_.playerInstance = player->instance;
    const std::string id = "v1_SENDPUSH0000000000000000000000000_x64";
    ASSERT_TRUE(Connect(id));
    ASSERT_TRUE(broker_->WaitClient(id));

    const std::string file = dir_ / "push.json";
    ASSERT_TRUE(WriteFile(file, R"({"push_type":"all_push","all_push":{"title":"from a file","uniqMessageId":1}})"));
    // The exit code and the shown title are checked separately, since send-push can succeed
    // without anything reaching the player: the last two cases exit with 0 and show nothing. The
    // cases share one connection and one player, so their order matters.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        const char* shownTitle; // null: nothing reaches the player
    } cases[] = {
        {"file to the client's topic", {"--client", id, "--file", file}, 0, "from a file"},
        {"command line to everyone, at least once",
         {"--qos", "1", R"({"push_type":"target_push","target_push":{"title":"to all","uniqMessageId":2}})"}, 0, "to all"},
        {"text that is not JSON is refused", {"--client", id, "{not json"}, 2, nullptr},
        {"--raw sends it anyway; the notifier drops it", {"--client", id, "--raw", "{not json"}, 0, nullptr},
        {"another client's topic", {"--client", id + "x", R"({"push_type":"all_push","all_push":{"title":"x"}})"}, 0, nullptr},
    };
    // Running total of pushes expected at the player across the cases: it goes 1, 2 and then stays
    // at 2 for the remaining three.
    std::size_t shown = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SendPush(c.args), c.exitCode);
        if (c.shownTitle) {
            ++shown;
            ASSERT_TRUE(WaitUntil([&] { return player->Shown().size() == shown; }, 10s));
            EXPECT_EQ(player->Shown().back()["title"].asString(), c.shownTitle);
        } else {
            // There is no event to wait for when nothing should arrive, so the push gets 300 ms to
            // turn up. One that comes later still upsets the count in the following case.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(player->Shown().size(), shown);
        }
    }
}

// A raw MQTT 3.1.1 CONNECT ("qn-frozen", clean session, keep-alive 60).
std::string ConnectPacket() {
    const std::string id = "qn-frozen";
    // The explicit length 10 is needed because the literal begins with a NUL byte. It covers the
    // protocol name with its two-byte length (6 bytes), level 4, the flags byte and the keep-alive
    // 0x003c, which is 60.
    std::string body = std::string("\x00\x04MQTT\x04\x02\x00\x3c", 10);
    body += static_cast<char>(0);
    body += static_cast<char>(id.size());
    body += id;
    // The remaining length is 10 + 2 + 9 = 21 and fits in one byte. MQTT uses a single length byte
    // only up to 127, so the id could grow to 115 characters before this needs a longer encoding.
    return std::string(1, '\x10') + static_cast<char>(body.size()) + body;
}

TEST_F(DevstackBrokerTest, FrozenBrokerAnswersNothingUntilResumed) {
    Json::Value freeze;
    freeze["cmd"] = "freeze";
    ASSERT_TRUE(broker_->Request(freeze)["ok"].asBool());

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(broker_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "a frozen broker still accepts";
    const std::string packet = ConnectPacket();
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed send instead of a SIGPIPE
    // that would end the test process.
    ASSERT_EQ(send(fd, packet.data(), packet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(packet.size()));
    pollfd p{fd, POLLIN, 0};
    // A result of 0 means the full 500 ms passed without an event. A closed connection would also
    // wake poll, so this shows the socket was left open as well as silent.
    EXPECT_EQ(poll(&p, 1, 500), 0) << "no CONNACK while frozen";

    Json::Value resume;
    resume["cmd"] = "resume";
    ASSERT_TRUE(broker_->Request(resume)["ok"].asBool());
    // The CONNECT is not sent again: the reply that arrives now answers the bytes sent during the
    // freeze.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    unsigned char ack[4] = {};
    // A CONNACK is four bytes long: the first holds the packet type, 0x20, and the last the return
    // code, where 0 means accepted.
    ASSERT_EQ(recv(fd, ack, sizeof ack, 0), 4);
    EXPECT_EQ(ack[0], 0x20);
    EXPECT_EQ(ack[3], 0x00) << "connection accepted";
    EXPECT_TRUE(broker_->WaitClient("qn-frozen"));
    close(fd);
}

} // namespace
