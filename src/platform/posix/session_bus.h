// The session-bus connection of the platform layer's D-Bus clients (desktop notifications, the tray icon),
// and owners for the sd-bus objects they hold.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

namespace platform {

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

struct SlotDeleter {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDeleter>;

struct ErrorGuard {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~ErrorGuard() { sd_bus_error_free(&error); }
};

// A new connection of the caller's own to the user's session bus (DBUS_SESSION_BUS_ADDRESS, else the
// runtime directory's bus); null when there is none.
BusPtr OpenSessionBus();

} // namespace platform
