// One push message from the broker: decoded and judged (push_decoder.h) against the player's and the
// system's versions and the last id, recorded in the process's notification history, and shown through
// the player module or, without one, as a desktop notification.
#pragma once

#include <cstddef>

#include "pushchannel/push_decoder.h"

// Decodes the payload and shows it; returns why it was not shown (PushDrop::kNone when it was). Runs on
// the MQTT library's receive thread (also used by tests and benchmarks); a balloon holds it until the
// balloon is gone.
PushDrop ProcessPushPayload(const char* payload, std::size_t length);
