/*
 * Opens the user's session bus and hands its ownership to a BusPtr.
 */
#include "platform/posix/session_bus.h"

namespace platform {

BusPtr OpenSessionBus() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return nullptr;
    return BusPtr(bus);
}

} // namespace platform
