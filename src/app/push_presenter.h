// What the program does with a push that the channel lets through: records it in the notification
// history and shows it through the player module (with its tracking addresses, its click token and the
// sound) or, without one, as a link balloon. On the channel's delivery thread, one push at a time; a
// balloon holds that thread until it is gone.
#pragma once

#include "pushchannel/push_sink.h"

struct AppState;

class PushPresenter final : public PushSink {
public:
    explicit PushPresenter(AppState& app) : app_(app) {}

    PushJudging Judging() override;
    void Present(const PushMessage& message) override;
    // A balloon that is up ends, and none is shown until ResumePresenting.
    void StopPresenting() override;
    void ResumePresenting() override;
    // Hands the reset to the main window (WM_ARM_CONNECTION_RESET).
    void ConnectionLost() override;
    // Hands the renewal to the main window (WM_RENEW_PUSH_CONNECTION).
    void OversizedPush() override;

private:
    AppState& app_;
};
