#!/usr/bin/python3
"""A stand-in for systemd-resolved's link calls on a private bus. Each call
is appended to the record file as one line of text; a method named in the
file "<record>.refuse" is refused with AccessDenied. The file
"<record>.ready" appears once the name is owned.

usage: fake_resolved.py <bus address> <record file>
"""
import os
import socket
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.resolve1.Manager"


def main():
    address, record_path = sys.argv[1], sys.argv[2]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)

    def handle(method, line):
        refuse = record_path + ".refuse"
        if os.path.exists(refuse) and open(refuse).read().strip() == method:
            raise dbus.exceptions.DBusException("refused by the test",
                                                name="org.freedesktop.DBus.Error.AccessDenied")
        with open(record_path, "a") as f:
            f.write(method + " " + line + "\n")

    class Manager(dbus.service.Object):
        @dbus.service.method(MANAGER, in_signature="ia(iay)")
        def SetLinkDNS(self, ifindex, addresses):
            shown = [socket.inet_ntop(int(family), bytes(bytearray(addr))) for family, addr in addresses]
            handle("SetLinkDNS", "%d %s" % (ifindex, ",".join(shown)))

        @dbus.service.method(MANAGER, in_signature="ia(sb)")
        def SetLinkDomains(self, ifindex, domains):
            shown = [("~" if route else "") + str(name) for name, route in domains]
            handle("SetLinkDomains", "%d %s" % (ifindex, ",".join(shown)))

        @dbus.service.method(MANAGER, in_signature="ib")
        def SetLinkDefaultRoute(self, ifindex, enable):
            handle("SetLinkDefaultRoute", "%d %s" % (ifindex, "yes" if enable else "no"))

        @dbus.service.method(MANAGER, in_signature="i")
        def RevertLink(self, ifindex):
            handle("RevertLink", "%d" % ifindex)

    manager = Manager(bus, "/org/freedesktop/resolve1")
    name = dbus.service.BusName("org.freedesktop.resolve1", bus)
    open(record_path + ".ready", "w").close()
    try:
        GLib.MainLoop().run()
    finally:
        del manager, name


if __name__ == "__main__":
    main()
