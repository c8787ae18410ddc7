// Keeps the MQTT library's disconnect from freeing a message that OnMessageArrived still holds.
//
// The library's disconnect empties its queue of received messages, freeing each, also the one whose
// delivery is in progress, and it waits for its delivery thread only so long (10 s). So while the channel
// closes, no delivery touches its message: one that begins then leaves it to the library (and reports it
// not handled, which the library's disposal makes final), one in progress waits for the close to decide,
// and the close first waits for a delivery in progress to end.
#pragma once

#include <MQTTClient.h>

#include <chrono>
#include <cstdint>

namespace pushchannel {

// Delivery thread, at the start of OnMessageArrived: false while the channel closes; the message must
// then be left alone. On true, `*ticket` names this delivery for EndDelivery.
bool BeginDelivery(std::uint64_t* ticket);
// Delivery thread, at the end: frees the message and the topic name and answers true (handled), unless a
// close began since BeginDelivery; then leaves both to the library and answers false.
bool EndDelivery(std::uint64_t ticket, MQTTClient_message** message, char* topicName);

// Main thread, around the library's disconnect and destroy. The begin waits, at most `limit`, for a
// delivery in progress to end (and for the library to take a handled message off its queue).
class ClosingDeliveries {
public:
    explicit ClosingDeliveries(std::chrono::milliseconds limit);
    ~ClosingDeliveries();
    ClosingDeliveries(const ClosingDeliveries&) = delete;
    ClosingDeliveries& operator=(const ClosingDeliveries&) = delete;
};

} // namespace pushchannel
