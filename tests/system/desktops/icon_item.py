#!/usr/bin/python3
"""A second tray item beside the program's, for comparing the two icons on one panel: a StatusNotifierItem
that names one icon of the installed theme (by default the program's symbolic one) and has no menu.

    icon_item.py ICON_NAME

Registers with the session bus's StatusNotifierWatcher, prints "ready" and runs until it is ended.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

ITEM = "org.kde.StatusNotifierItem"


class Item(dbus.service.Object):
    def __init__(self, bus, icon):
        super().__init__(bus, "/StatusNotifierItem")
        self.props = {"Category": "ApplicationStatus", "Id": "qn-icon-fixture", "Title": icon, "Status": "Active",
                      "IconName": icon, "IconThemePath": "", "OverlayIconName": "", "AttentionIconName": "",
                      "AttentionMovieName": "", "ItemIsMenu": dbus.Boolean(False),
                      "Menu": dbus.ObjectPath("/NO_DBUSMENU"), "WindowId": dbus.Int32(0),
                      "IconPixmap": dbus.Array([], signature="(iiay)"),
                      "OverlayIconPixmap": dbus.Array([], signature="(iiay)"),
                      "AttentionIconPixmap": dbus.Array([], signature="(iiay)"),
                      "ToolTip": dbus.Struct(("", dbus.Array([], signature="(iiay)"), icon, ""),
                                             signature="sa(iiay)ss")}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != ITEM or name not in self.props:
            raise dbus.exceptions.DBusException("no property " + name,
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return self.props[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props if interface == ITEM else {}

    @dbus.service.method(ITEM, in_signature="ii")
    def Activate(self, x, y):
        pass

    @dbus.service.method(ITEM, in_signature="ii")
    def SecondaryActivate(self, x, y):
        pass

    @dbus.service.method(ITEM, in_signature="ii")
    def ContextMenu(self, x, y):
        pass

    @dbus.service.method(ITEM, in_signature="is")
    def Scroll(self, delta, orientation):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.kde.StatusNotifierItem-qn-icon-fixture", bus)
    item = Item(bus, sys.argv[1])
    watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
    watcher.RegisterStatusNotifierItem(name.get_name(), dbus_interface="org.kde.StatusNotifierWatcher")
    print("ready", flush=True)
    item.props["Id"] = "qn-icon-fixture"  # the object lives as long as the loop runs
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
