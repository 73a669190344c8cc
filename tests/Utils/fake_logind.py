#!/usr/bin/env python3
"""A stand-in for systemd-logind on a private bus: Inhibit hands out one end of a pipe per lock, and
HeldLocks lists the locks whose descriptor some holder still keeps open."""
import os
import select
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")
        self.locks = []

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        reader, writer = os.pipe()
        self.locks.append((str(what) + " " + str(mode), reader))
        held = dbus.types.UnixFd(writer)
        os.close(writer)
        return held

    @dbus.service.method(MANAGER, in_signature="", out_signature="as")
    def HeldLocks(self):
        held = []
        for what, reader in self.locks:
            ready, _, _ = select.select([reader], [], [], 0)
            if ready and os.read(reader, 1) == b"":
                continue
            held.append(what)
        return held


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    name = dbus.service.BusName("org.freedesktop.login1", bus)
    manager = Manager(bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, manager


if __name__ == "__main__":
    main()
