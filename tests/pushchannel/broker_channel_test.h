// A fixture for the tests of the channel on the local push broker: the broker runs, the test's own channel
// points at it and presents through the program's presenter over a state of the test's own, and a
// recording window of the test's own stands in for the program's window.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "app/app_state.h"
#include "push_peers.h"
#include "pushchannel/push_channel.h"

// A connect's failure in the tests' messages, by its one text.
inline void PrintTo(const PushChannelError& error, std::ostream* os) { *os << PushChannelErrorText(error); }

namespace pushtest {

class BrokerChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        window_.emplace();
        app_.window = window_->handle();
        app_.notifySound = 0;
        std::string error;
        broker_ = TestBroker::Start(&error);
        ASSERT_TRUE(broker_) << error;
        settings_ = {"127.0.0.1", broker_->port(), app_.settings.liveLinkHost};
    }
    void TearDown() override { Close(); }

    // A new channel with the current settings, connected; the duplicate test's state carries over from
    // the channel before, as the program carries it. True when it connected; why not in connectError_.
    bool Connect(const std::string& clientId) {
        Close();
        channel_.emplace(settings_, app_.presenter, carried_);
        connectError_ = channel_->Connect(clientId);
        return !connectError_;
    }
    void Close() {
        if (!channel_) return;
        channel_->Close();
        carried_ = channel_->Carried();
        channel_.reset();
    }
    bool HasClient() const { return channel_ && channel_->HasClient(); }
    bool IsConnected() const { return channel_ && channel_->IsConnected(); }
    std::uint64_t LastMessageId() const { return channel_ ? channel_->LastMessageId() : carried_.lastMessageId; }

    qntest::TempDir dir_;
    qntest::IsolatedHome home_;
    AppState app_;
    std::optional<RecordingWindow> window_;
    std::optional<TestBroker> broker_;
    PushChannelSettings settings_;
    PushChannelCarry carried_;
    std::optional<PushChannel> channel_;
    std::optional<PushChannelError> connectError_; // the last Connect's
};

} // namespace pushtest
