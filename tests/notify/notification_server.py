#!/usr/bin/python3
"""A desktop notification service for the tests, on the session bus named by DBUS_SESSION_BUS_ADDRESS.

It records every call as one JSON line in LOG and answers each Notify by the next of its MODES (the last
one repeats):
  click     ActionInvoked(id, "default") after --delay ms, then NotificationClosed(id, 2)
  close     NotificationClosed(id, 2) after --delay ms (the user dismissed it)
  expire    NotificationClosed(id, 1) once its expire timeout has passed (--default-expire ms for -1;
            never for 0)
  silent    nothing at all, ever (a service that neither expires nor reports)
  spoof     a second connection sends ActionInvoked(id, "default") and NotificationClosed(id, 2) for the
            id, then the service itself lets it expire as "expire" does
  clicktwice  ActionInvoked twice, then NotificationClosed(id, 2)
  early     ActionInvoked(id, "default") and NotificationClosed(id, 2) sent before the reply to Notify
  otherid   ActionInvoked and NotificationClosed at once for an id it never gave, then as "expire"

The test drives the service through a second interface on the same object, kr.quor.Test:
  Invoke(au ids, b spoofed)  for each id, ActionInvoked(id, "default") twice, then NotificationClosed(id, 2)
                             (as a click in the desktop's list, after its wait); from a second connection
                             when spoofed
  Flood(u count)             NotificationClosed for `count` ids that no client was given (as the ends of
                             other programs' notifications); answers when all are sent

--watch-matches also records every AddMatch and RemoveMatch call to the bus, with its sender and rule
(through a monitor connection), as {"bus": "AddMatch", "sender": ..., "rule": ...}.

With --inhibited true|false the service has the `Inhibited` property (do-not-disturb) with that value;
a Set of it through org.freedesktop.DBus.Properties switches it. Without the option it has no properties.

Usage: notification_server.py LOG [--modes click,expire,...] [--delay MS] [--default-expire MS] [--no-actions]
                              [--body-markup] [--inhibited true|false] [--watch-matches]
--body-markup advertises that the body is read as markup, as many desktop services do.
Prints "ready" on stdout once it owns the name.
"""
import argparse
import json
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"
PROPS = "org.freedesktop.DBus.Properties"
TEST = "kr.quor.Test"


def plain(value):
    """dbus types as JSON values; image-data as its size only."""
    if isinstance(value, dbus.Struct) and len(value) == 7:
        width, height, rowstride, has_alpha, bits, channels, data = value
        return {"width": int(width), "height": int(height), "rowstride": int(rowstride),
                "hasAlpha": bool(has_alpha), "bitsPerSample": int(bits), "channels": int(channels),
                "bytes": len(data)}
    if isinstance(value, (dbus.Array, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte, dbus.Int16, dbus.UInt16)):
        return int(value)
    if isinstance(value, dbus.String):
        return str(value)
    return value


def signature(value):
    """The D-Bus type a hint's value came as, so that a test can tell a byte from an integer."""
    if isinstance(value, dbus.Struct):
        return "(" + "".join(signature(v) for v in value) + ")"
    if isinstance(value, dbus.Array):
        return "a" + (value.signature or "")
    for kind, sig in ((dbus.Boolean, "b"), (dbus.Byte, "y"), (dbus.Int16, "n"), (dbus.UInt16, "q"),
                      (dbus.Int32, "i"), (dbus.UInt32, "u"), (dbus.Int64, "x"), (dbus.UInt64, "t"),
                      (dbus.Double, "d"), (dbus.ObjectPath, "o"), (dbus.Signature, "g"), (dbus.String, "s")):
        if isinstance(value, kind):
            return sig
    return "?"


class Spoofer(dbus.service.Object):
    """Another connection on the same bus, pretending to speak for the service."""

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass


class Server(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.args = args
        self.modes = args.modes.split(",")
        self.next_id = 0
        self.calls = 0
        self.log = open(args.log, "a", buffering=1)
        self.spoofer = None
        self.inhibited = None if args.inhibited is None else args.inhibited == "true"

    def record(self, entry):
        self.log.write(json.dumps(entry, ensure_ascii=False) + "\n")

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        self.record({"call": "GetCapabilities"})
        caps = ["body"]
        if not self.args.no_actions:
            caps.append("actions")
        if self.args.body_markup:
            caps.append("body-markup")
        return caps

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("test-notifications", "tests", "1", "1.2")

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.record({"call": "CloseNotification", "id": int(nid)})
        self.NotificationClosed(nid, 3)

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, sender=None,
               reply=None, error=None):
        self.next_id += 1
        nid = self.next_id
        mode = self.modes[min(self.calls, len(self.modes) - 1)]
        self.calls += 1
        self.record({"call": "Notify", "id": nid, "mode": mode, "sender": str(sender), "appName": str(app_name),
                     "replacesId": int(replaces_id), "appIcon": str(app_icon), "summary": str(summary),
                     "body": str(body), "actions": plain(actions), "hints": plain(hints),
                     "hintTypes": {str(k): signature(v) for k, v in hints.items()},
                     "expireTimeout": int(expire_timeout)})
        delay = self.args.delay
        if mode == "early":
            self.click(nid, 1)
        reply(nid)
        if mode == "click":
            GLib.timeout_add(delay, self.click, nid, 1)
        elif mode == "clicktwice":
            GLib.timeout_add(delay, self.click, nid, 2)
        elif mode == "close":
            GLib.timeout_add(delay, self.closed, nid, 2)
        elif mode in ("expire", "spoof", "otherid"):
            timeout = self.args.default_expire if expire_timeout < 0 else expire_timeout
            if mode == "spoof":
                GLib.timeout_add(delay, self.spoof, nid)
            if mode == "otherid":
                self.record({"event": "otherid", "id": nid + 1000})
                self.ActionInvoked(nid + 1000, "default")
                self.NotificationClosed(nid + 1000, 2)
            if timeout > 0:
                GLib.timeout_add(timeout, self.closed, nid, 1)

    @dbus.service.method(TEST, in_signature="aub", out_signature="")
    def Invoke(self, ids, spoofed):
        for nid in ids:
            self.record({"event": "invoked", "id": int(nid), "spoofed": bool(spoofed)})
            if spoofed:
                if self.spoofer is None:
                    self.spoofer = Spoofer(dbus.bus.BusConnection(self.args.address), PATH)
                for _ in range(2):
                    self.spoofer.ActionInvoked(nid, "default")
                self.spoofer.NotificationClosed(nid, 2)
            else:
                self.click(nid, 2)

    @dbus.service.method(TEST, in_signature="u", out_signature="")
    def Flood(self, count):
        self.record({"event": "flood", "count": int(count)})
        for i in range(int(count)):
            self.NotificationClosed(dbus.UInt32(1000000 + i), dbus.UInt32(1))

    def watch_matches(self):
        self.monitor = dbus.bus.BusConnection(self.args.address)
        self.monitor.add_message_filter(self.monitored)
        rules = ["type='method_call',interface='org.freedesktop.DBus',member='%s'" % m
                 for m in ("AddMatch", "RemoveMatch")]
        self.monitor.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                                   "BecomeMonitor", "asu", (rules, dbus.UInt32(0)))

    def monitored(self, connection, message):
        if message.get_type() == 1 and message.get_member() in ("AddMatch", "RemoveMatch"):
            args = message.get_args_list()
            self.record({"bus": message.get_member(), "sender": str(message.get_sender()),
                         "rule": str(args[0]) if args else ""})
        # A monitor only listens: nothing it receives is answered.
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    def click(self, nid, times):
        for _ in range(times):
            self.record({"event": "ActionInvoked", "id": nid})
            self.ActionInvoked(nid, "default")
        self.closed(nid, 2)
        return False

    def closed(self, nid, reason):
        self.record({"event": "NotificationClosed", "id": nid, "reason": reason})
        self.NotificationClosed(nid, reason)
        return False

    def spoof(self, nid):
        if self.spoofer is None:
            other = dbus.bus.BusConnection(self.args.address)
            self.spoofer = Spoofer(other, PATH)
        self.record({"event": "spoofed", "id": nid})
        self.spoofer.ActionInvoked(nid, "default")
        self.spoofer.NotificationClosed(nid, 2)
        return False

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    def _properties(self, iface):
        if iface != IFACE or self.inhibited is None:
            return {}
        return {"Inhibited": dbus.Boolean(self.inhibited)}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        self.record({"call": "Get", "interface": str(iface), "property": str(name)})
        props = self._properties(iface)
        if name not in props:
            raise dbus.exceptions.DBusException("no property " + name, name="org.freedesktop.DBus.Error.UnknownProperty")
        return props[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        self.record({"call": "GetAll", "interface": str(iface)})
        return dbus.Dictionary(self._properties(iface), signature="sv")

    @dbus.service.method(PROPS, in_signature="ssv", out_signature="")
    def Set(self, iface, name, value):
        if iface != IFACE or name != "Inhibited" or self.inhibited is None:
            raise dbus.exceptions.DBusException("no property " + name, name="org.freedesktop.DBus.Error.UnknownProperty")
        self.inhibited = bool(value)
        self.record({"call": "Set", "property": "Inhibited", "value": self.inhibited})
        self.PropertiesChanged(IFACE, {"Inhibited": dbus.Boolean(self.inhibited)}, [])

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--modes", default="expire")
    parser.add_argument("--delay", type=int, default=50)
    parser.add_argument("--default-expire", type=int, default=300)
    parser.add_argument("--no-actions", action="store_true")
    parser.add_argument("--body-markup", action="store_true")
    parser.add_argument("--inhibited", choices=("true", "false"))
    parser.add_argument("--watch-matches", action="store_true")
    args = parser.parse_args()
    import os
    # A service started on demand finds its bus in DBUS_STARTER_ADDRESS.
    args.address = os.environ.get("DBUS_STARTER_ADDRESS") or os.environ["DBUS_SESSION_BUS_ADDRESS"]

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    bus.set_exit_on_disconnect(True)  # also one that the bus started on demand ends with the bus
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    server = Server(bus, args)
    if args.watch_matches:
        server.watch_matches()
    print("ready", flush=True)
    loop = GLib.MainLoop()
    try:
        loop.run()
    finally:
        del name, server


if __name__ == "__main__":
    main()
