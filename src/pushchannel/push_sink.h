// Where the push channel hands the pushes it lets through: the program's presenter (src/app/), or a test's
// own sink.
#pragma once

#include <functional>
#include <optional>

#include "pushchannel/push_decoder.h"

// What the next push is judged against besides the channel's own state.
struct PushJudging {
    // The player's version, asked only when a push has a player bound; nullopt without a player.
    std::function<std::optional<VersionNumber>()> playerVersion;
    // Whether the one who shows the push reads its tracking paths (a player does, a balloon does not).
    bool trackingPaths = false;
};

class PushSink {
public:
    // Before each push is decoded, on the delivery thread.
    virtual PushJudging Judging() = 0;
    // A push that was let through, on the delivery thread, one at a time; returns when it is shown.
    virtual void Present(const PushMessage& message) = 0;
    // From the closing thread, around the channel's close: a push being presented ends now (a balloon's
    // show time would otherwise hold the close), and none is shown until ResumePresenting.
    virtual void StopPresenting() = 0;
    virtual void ResumePresenting() = 0;
    // The connection was lost (the client stays until the channel is closed), on the library's
    // connection-lost thread.
    virtual void ConnectionLost() = 0;
    // A push over the size limit was read (and dropped), on the delivery thread: the library's read buffer
    // stays that large until its client goes, so the connection wants renewing.
    virtual void OversizedPush() = 0;

protected:
    ~PushSink() = default;
};
