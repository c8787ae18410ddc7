// One push message from the broker: decoded and judged (push_decoder.h) against the player's and the
// system's versions and the last id, recorded in the process's notification history, and shown through
// the player module or, without one, as a desktop notification.
#pragma once

#include <cstddef>
#include <optional>

#include "pushchannel/push_decoder.h"

// Decodes the payload and shows it, or reports to the journal why it is not shown; returns that reason
// (none when it was shown). Runs on the MQTT library's receive thread (also used by tests and benchmarks);
// a balloon holds it until the balloon is gone.
std::optional<PushDropReason> ProcessPushPayload(const char* payload, std::size_t length);
