#!/usr/bin/python3
"""Stand-ins for two desktop services on a session bus: the
StatusNotifierWatcher a tray icon registers with, and the file manager's
org.freedesktop.FileManager1. Every call is appended to the record file as
one JSON line; the file "<record>.ready" appears once both names are owned.

usage: fake_desktop.py <bus address> <record file>
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
FILE_MANAGER = "org.freedesktop.FileManager1"


def main():
    address, record_path = sys.argv[1], sys.argv[2]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)

    def record(entry):
        with open(record_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/StatusNotifierWatcher")
            self.items = []

        @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            # An object path is registered for the caller's own name.
            name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            self.items.append(name + path)
            record({"call": "RegisterStatusNotifierItem", "name": name, "path": path})
            self.StatusNotifierItemRegistered(name + path)

        @dbus.service.method(WATCHER, in_signature="s")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, item):
            pass

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, iface, prop):
            return self.GetAll(iface)[prop]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, iface):
            return {
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0),
            }

    class FileManager(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/org/freedesktop/FileManager1")

        @dbus.service.method(FILE_MANAGER, in_signature="ass")
        def ShowItems(self, uris, startup_id):
            record({"call": "ShowItems", "uris": [str(u) for u in uris]})

        @dbus.service.method(FILE_MANAGER, in_signature="ass")
        def ShowFolders(self, uris, startup_id):
            record({"call": "ShowFolders", "uris": [str(u) for u in uris]})

    watcher = Watcher()
    files = FileManager()
    names = [dbus.service.BusName(WATCHER, bus), dbus.service.BusName(FILE_MANAGER, bus)]
    open(record_path + ".ready", "w").close()
    try:
        GLib.MainLoop().run()
    finally:
        del watcher, files, names


if __name__ == "__main__":
    main()
