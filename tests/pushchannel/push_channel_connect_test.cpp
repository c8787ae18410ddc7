// A push that the broker sends in the same segment as its CONNACK reaches the library's delivery thread
// while the main thread is still inside the connect call, which then clears the clean session's queue,
// the message being delivered included. The callback must leave such a message to the library: the push
// is shown at most once, the next one normally, and nothing is freed twice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "device/device_id.h"
#include "pushchannel/push_channel.h"
#include "support/test_support.h"

using namespace qntest;

namespace {

// A player that takes its time over each notification, as a busy one does, so that the connect call
// finishes while the first push is still being shown.
class SlowPlayer final : public IPlayerInstance, public IPlayerFunctions {
public:
    bool IsPromptBlocked() override { return false; }
    void ShowNotification(bool, const char16_t* title, const char16_t*, const char16_t*, const char16_t*,
                          const char16_t*, const char16_t*, const char16_t*, const char16_t*, int) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            titles_.emplace_back(title);
            if (connecting.load()) shownWhileConnecting = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    void CompleteLogout() override {}
    bool IsLoginPending() override { return false; }

    long QueryInterface(const void*, void** object) override {
        if (object) *object = nullptr;
        return -1;
    }
    unsigned long AddRef() override { return 1; }
    unsigned long Release() override { return 1; }
    void Uninitialize() override {}
    std::uintptr_t CreateClient(PlayerWindow, int, int, int) override { return 0; }
    void DestroyClient(std::uintptr_t) override {}
    IPlayerInstance* GetInstance(std::uintptr_t) override { return this; }
    void SetProductName(int, const char16_t*) override {}
    bool IsLoggedIn() override { return false; }
    const char16_t* GetText(int kind, const char16_t*) override {
        return kind == 11 ? u"v1_00000000000000000000000000000000_x64@windows" : nullptr;
    }
    void GetVersion(int* major, int* minor, int* build) override { *major = *minor = *build = 1; }
    bool IsPlayerLink(const char16_t*) override { return false; }
    void OpenLink(const char16_t*) override {}

    std::size_t Count(const std::u16string& title) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto& t : titles_) n += t == title ? 1 : 0;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        titles_.clear();
    }

    // Set by the test around the connect call: a message handled before the call is over is one that
    // the call frees.
    std::atomic<bool> connecting{false};
    std::atomic<bool> shownWhileConnecting{false};

private:
    std::mutex mutex_;
    std::vector<std::u16string> titles_;
};

TEST(PushChannelConnect, APushInTheConnectAckSegmentIsShownAtMostOnceAndTheNextOneNormally) {
    ResetDeviceIdCacheForTests();
    auto broker = ChildProcess::Start({"/usr/bin/python3", SourceDir() + "/tests/pushchannel/burst_broker.py",
                                       R"({"push_type":"all_push","all_push":{"title":"first"}})",
                                       R"({"push_type":"all_push","all_push":{"title":"second"}})"});
    ASSERT_TRUE(broker);
    const auto port = broker->ReadLine(10s);
    ASSERT_TRUE(port && !port->empty());
    SlowPlayer player;
    AppState app;
    app.playerFunctions = &player;
    app.playerInstance = &player;
    app.notifySound = 0;
    const PushChannelSettings settings{"127.0.0.1", std::stoi(*port), app.settings.liveLinkHost};

    // Each round is a new connection, so the race is run more than once.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        player.Clear();
        player.connecting = true;
        PushChannel channel(settings, app.presenter);
        const bool connected = !channel.Connect("v1_CONNACKBURST0000000000000000000_x64");
        player.connecting = false;
        ASSERT_TRUE(connected);
        EXPECT_TRUE(WaitUntil([&] { return player.Count(u"second") == 1; }, 10s)) << "the next push is shown";
        EXPECT_LE(player.Count(u"first"), 1u) << "shown twice";
        EXPECT_FALSE(player.shownWhileConnecting.load()) << "a message was handled under the connect's clean-up";
        channel.Close();
        EXPECT_EQ(player.Count(u"second"), 1u);
    }
}

} // namespace
