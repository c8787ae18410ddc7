#!/usr/bin/python3
"""A stand-in for logind's sleep signal, on the bus named by DBUS_SYSTEM_BUS_ADDRESS (a private bus of the
test's: the machine's own system bus is never touched).

It owns org.freedesktop.login1, prints "ready", and for each line on standard input sends
org.freedesktop.login1.Manager.PrepareForSleep from /org/freedesktop/login1: "sleep" with true, "resume"
with false, as logind does before a suspend and after the machine has woken. It answers each line with
"sent" once the signal is on the bus.
"""
import os
import sys

import dbus
import dbus.lowlevel


def main():
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    if bus.request_name("org.freedesktop.login1") != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        sys.exit("the name is taken")
    print("ready", flush=True)
    for line in sys.stdin:
        word = line.strip()
        if word not in ("sleep", "resume"):
            continue
        signal = dbus.lowlevel.SignalMessage("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                             "PrepareForSleep")
        signal.append(dbus.Boolean(word == "sleep"))
        bus.send_message(signal)
        bus.flush()
        print("sent", flush=True)


if __name__ == "__main__":
    main()
