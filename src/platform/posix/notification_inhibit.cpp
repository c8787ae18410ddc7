/*
 * Asks the notification server for one property in a single blocking call, and gives false if
 * building the call, sending it or reading its answer fails.
 */
#include "platform/posix/notification_inhibit.h"

#include "platform/posix/session_bus.h"

#include <cstdint>

namespace platform {

namespace {
constexpr char kName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
// In microseconds: 1000 * 1000 is one second.
constexpr std::uint64_t kTimeoutUsec = 1000 * 1000;
} // namespace

bool NotificationServerInhibited() {
    BusPtr bus = OpenSessionBus();
    if (!bus) return false;
    sd_bus_set_method_call_timeout(bus.get(), kTimeoutUsec);
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &raw, kName, kPath, "org.freedesktop.DBus.Properties", "Get") < 0)
        return false;
    MessagePtr call(raw);
    // Asking must not start a notification server that is not running.
    if (sd_bus_message_set_auto_start(call.get(), 0) < 0) return false;
    // Get takes an interface and a property; the interface has the same name as the service.
    if (sd_bus_message_append(call.get(), "ss", kName, "Inhibited") < 0) return false;
    ErrorGuard error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call(bus.get(), call.get(), kTimeoutUsec, &error.error, &reply) < 0) return false;
    MessagePtr answer(reply);
    // sd-bus stores a "b" as a full int, so a bool here would be overrun.
    int inhibited = 0;
    if (sd_bus_message_read(answer.get(), "v", "b", &inhibited) < 0) return false;
    return inhibited != 0;
}

} // namespace platform
