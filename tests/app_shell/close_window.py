#!/usr/bin/python3
# Sends a window the close request a desktop's window manager sends when its
# close button is pressed (WM_DELETE_WINDOW), COUNT times without a pause.
# Usage: close_window.py WINDOW-ID [COUNT]
import sys

from Xlib import X, display
from Xlib.protocol import event
from Xlib.support import unix_connect

# The server's abstract socket, as libxcb's clients use: the socket file of a
# display number can be another server's, left when a server that ended
# unlinked the name a newer one had just taken.
_connect = unix_connect._get_unix_socket
unix_connect._get_unix_socket = lambda address: _connect(address if address.startswith("\0") else "\0" + address)

d = display.Display()
window = d.create_resource_object("window", int(sys.argv[1], 0))
protocols = d.intern_atom("WM_PROTOCOLS")
delete = d.intern_atom("WM_DELETE_WINDOW")
for _ in range(int(sys.argv[2]) if len(sys.argv) > 2 else 1):
    message = event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(message, event_mask=X.NoEventMask)
d.flush()
