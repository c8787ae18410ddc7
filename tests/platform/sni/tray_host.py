#!/usr/bin/python3
"""A desktop tray for the tests: an org.kde.StatusNotifierWatcher and a tray host on the session bus
(DBUS_SESSION_BUS_ADDRESS), driven over a Unix socket with one JSON request and one JSON answer per
connection.

    tray_host.py CONTROL_SOCKET [--no-host] [--read-first [--answer-after=MS]]

With --no-host the watcher has no host until one is registered (register_host), as a watcher of a desktop
whose tray has not started. With --read-first the watcher reads all of a registering item's properties
at once and answers the registration half a second later (--answer-after=MS: that many milliseconds);
the log has "read" (the properties, or the error) and "answered" in the order they came.

Prints "ready" once it owns the watcher name and listens. It keeps a log of what it saw: watcher
registrations, and every signal of the registered items and their menus. Requests ({"cmd": ...}):

    items                        the registered items: service, bus name, object path, registering sender,
                                 current owner of the name
    get_all   target             all properties of the last registered item ("item") or of its menu ("menu")
    call      target method signature args
                                 a method call on the item or its menu; the answer's "result" is its reply
    layout    [parent depth names]
                                 GetLayout as a tree of {"id", "props", "children"} and the revision
    events                       the log
    wait      signal count timeout
                                 waits until the log holds `count` entries of `signal`, then answers the log
    owner     name               the name's owner, or null
    register_host                a host registers with the watcher (StatusNotifierHostRegistered)
    cache_start                  starts a menu client that keeps the menu by item id as desktop shells do:
                                 on LayoutUpdated it asks the layout with only "type" and
                                 "children-display" and reads the properties of the ids it has not seen
                                 (GetGroupProperties); ItemsPropertiesUpdated changes the items it knows.
                                 It never asks on its own, so it shows what the item announced.
    cached                       that client's menu: {"layout": tree as "layout" gives it, "fetched": ids
                                 whose properties it read, in order}

D-Bus errors come back as {"error": name, "message": text}.
"""
import json
import os
import socket
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


def plain(value):
    """D-Bus values as JSON: byte arrays as hex text, structs as lists."""
    if isinstance(value, (bytes, bytearray, dbus.ByteArray)):
        return bytes(value).hex()
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, dbus.Byte):
        return int(value)
    if isinstance(value, (int, float)):
        return value
    if isinstance(value, str):
        return str(value)
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Array) and value.signature == "y":
        return bytes(int(b) for b in value).hex()
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return repr(value)


def tree(node):
    ident, props, children = node
    return {"id": int(ident), "props": plain(props), "children": [tree(c) for c in children]}


class Watcher(dbus.service.Object):
    def __init__(self, bus, host):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.host = host
        self.items = []
        self.hosts = []
        self.read_first = False
        self.answer_after_ms = 500
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus",
                                "org.freedesktop.DBus", "/org/freedesktop/DBus")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def RegisterStatusNotifierItem(self, service, sender=None, reply=None, error=None):
        def answer():
            try:
                self.register(service, sender)
            except dbus.DBusException as e:
                error(e)
                return False
            if self.read_first:
                self.host.log.append({"signal": "answered", "args": [str(service)]})
            reply()
            return False
        if not self.read_first:
            answer()
            return
        # As a host that follows the item's name does: it reads the item at once and answers a moment later.
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        logged = lambda entry: self.host.log.append(entry)  # noqa: E731
        self.bus.get_object(name, path, introspect=False).GetAll(
            ITEM, dbus_interface=PROPS,
            reply_handler=lambda props: logged({"signal": "read", "args": [plain(props)]}),
            error_handler=lambda e: logged({"signal": "read", "args": [{"error": e.get_dbus_name()}]}))
        GLib.timeout_add(self.answer_after_ms, answer)

    def register(self, service, sender):
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        try:
            owner = self.bus.get_name_owner(name)
        except dbus.DBusException:
            raise dbus.DBusException("no such item", name="org.freedesktop.DBus.Error.InvalidArgs")
        entry = {"service": str(service), "name": str(name), "path": str(path), "sender": str(sender),
                 "owner": str(owner)}
        self.items = [i for i in self.items if i["service"] != entry["service"]] + [entry]
        self.host.log.append({"signal": "registered", "args": [entry["service"]]})
        self.host.watch(entry)
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierHost(self, service, sender=None):
        self.hosts.append(str(service))
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array([i["service"] for i in self.items], signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(bool(self.hosts)),
                "ProtocolVersion": dbus.Int32(0)}

    def owner_changed(self, name, old, new):
        if new:
            return
        for entry in [i for i in self.items if i["name"] == name]:
            self.items.remove(entry)
            self.host.log.append({"signal": "unregistered", "args": [entry["service"]]})
            self.StatusNotifierItemUnregistered(entry["service"])


class CachingMenu:
    """A dbusmenu client that reads an item's properties only when its id is new."""

    def __init__(self, bus, obj):
        self.obj = obj
        self.root = None
        self.props = {}
        self.fetched = []
        for member, handler in (("LayoutUpdated", self.layout_updated),
                                ("ItemsPropertiesUpdated", self.properties_updated)):
            bus.add_signal_receiver(handler, member, MENU, obj.bus_name, obj.object_path)
        self.refresh()

    def refresh(self):
        _, root = self.obj.GetLayout(0, -1, dbus.Array(["type", "children-display"], signature="s"),
                                     dbus_interface=MENU, timeout=10)
        self.root = tree(root)
        ids = []

        def walk(node):
            ids.append(node["id"])
            for child in node["children"]:
                walk(child)
        walk(self.root)
        self.props = {i: p for i, p in self.props.items() if i in ids}
        new = [i for i in ids if i not in self.props]
        if new:
            for ident, props in self.obj.GetGroupProperties(dbus.Array(new, signature="i"),
                                                            dbus.Array([], signature="s"),
                                                            dbus_interface=MENU, timeout=10):
                self.props[int(ident)] = plain(props)
            self.fetched.extend(new)

    def layout_updated(self, revision, parent):
        self.refresh()

    def properties_updated(self, updated, removed):
        for ident, props in updated:
            if int(ident) in self.props:
                self.props[int(ident)].update(plain(props))
        for ident, names in removed:
            for name in names:
                self.props.get(int(ident), {}).pop(str(name), None)

    def layout(self):
        def fill(node):
            return {"id": node["id"], "props": self.props.get(node["id"], {}),
                    "children": [fill(c) for c in node["children"]]}
        return fill(self.root)


class Host:
    def __init__(self, bus):
        self.bus = bus
        self.log = []
        self.watcher = None
        self.cache = None

    def watch(self, entry):
        for interface, source in ((ITEM, "item"), (MENU, "menu")):
            self.bus.add_signal_receiver(
                lambda *args, member=None, path=None, source=source: self.log.append(
                    {"source": source, "signal": str(member), "path": str(path), "args": plain(list(args))}),
                dbus_interface=interface, bus_name=entry["name"], member_keyword="member", path_keyword="path")

    def current(self):
        if not self.watcher.items:
            raise LookupError("no item is registered")
        return self.watcher.items[-1]

    def proxy(self, target):
        entry = self.current()
        if target == "menu":
            item = self.bus.get_object(entry["name"], entry["path"], introspect=False)
            path = item.Get(ITEM, "Menu", dbus_interface=PROPS)
            return self.bus.get_object(entry["name"], path, introspect=False), MENU
        return self.bus.get_object(entry["name"], entry["path"], introspect=False), ITEM

    def pump(self):
        context = GLib.MainContext.default()
        for _ in range(1000):
            if not context.pending():
                break
            context.iteration(False)

    def handle(self, request):
        cmd = request["cmd"]
        if cmd == "items":
            return {"items": self.watcher.items}
        if cmd == "get_all":
            obj, interface = self.proxy(request.get("target", "item"))
            return {"props": plain(obj.GetAll(interface, dbus_interface=PROPS, byte_arrays=True, timeout=10))}
        if cmd == "call":
            obj, interface = self.proxy(request.get("target", "item"))
            method = obj.get_dbus_method(request["method"], interface)
            result = method(*request.get("args", []), signature=request.get("signature", ""), byte_arrays=True,
                            timeout=10)
            return {"result": plain(result)}
        if cmd == "layout":
            obj, interface = self.proxy("menu")
            revision, root = obj.GetLayout(request.get("parent", 0), request.get("depth", -1),
                                           dbus.Array(request.get("names", []), signature="s"),
                                           dbus_interface=interface, timeout=10)
            return {"revision": int(revision), "layout": tree(root)}
        if cmd == "events":
            self.pump()
            return {"events": self.log}
        if cmd == "wait":
            deadline = time.monotonic() + float(request.get("timeout", 10))
            count = int(request.get("count", 1))
            while True:
                self.pump()
                if len([e for e in self.log if e["signal"] == request["signal"]]) >= count:
                    return {"events": self.log}
                if time.monotonic() >= deadline:
                    return {"events": self.log, "timeout": True}
                time.sleep(0.01)
        if cmd == "register_host":
            self.watcher.hosts.append("org.kde.StatusNotifierHost-%d-late" % os.getpid())
            self.watcher.StatusNotifierHostRegistered()
            return {"ok": True}
        if cmd == "cache_start":
            obj, _ = self.proxy("menu")
            self.cache = CachingMenu(self.bus, obj)
            return {"ok": True}
        if cmd == "cached":
            self.pump()
            return {"layout": self.cache.layout(), "fetched": self.cache.fetched}
        if cmd == "owner":
            try:
                return {"owner": str(self.bus.get_name_owner(request["name"]))}
            except dbus.DBusException:
                return {"owner": None}
        return {"error": "host", "message": "unknown command " + cmd}


def main():
    control = sys.argv[1]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    host = Host(bus)
    host.watcher = Watcher(bus, host)
    if bus.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print("the watcher name is taken", file=sys.stderr)
        sys.exit(1)
    host.watcher.read_first = "--read-first" in sys.argv[2:]
    for option in sys.argv[2:]:
        if option.startswith("--answer-after="):
            host.watcher.answer_after_ms = int(option.split("=", 1)[1])
    if "--no-host" not in sys.argv[2:]:
        host.watcher.hosts.append("org.kde.StatusNotifierHost-%d" % os.getpid())

    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(control)
    server.listen(8)

    def on_request(fd, condition):
        conn, _ = server.accept()
        with conn:
            conn.settimeout(30)
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            try:
                answer = host.handle(json.loads(data.decode()))
            except dbus.DBusException as e:
                answer = {"error": e.get_dbus_name(), "message": e.get_dbus_message()}
            except Exception as e:  # the test reads what went wrong
                answer = {"error": "host", "message": repr(e)}
                print("tray host: %r" % e, file=sys.stderr)
            conn.sendall((json.dumps(answer) + "\n").encode())
        return True

    GLib.io_add_watch(server.fileno(), GLib.IO_IN, on_request)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
