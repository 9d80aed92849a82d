#!/usr/bin/env python3
"""A stranger at a port: connects (over TLS when --tls names an SNI), sends
what it is told, then reads until the server closes or --hold seconds pass.
Prints the first line of what came back, then the seconds until the close
("open" when the server never closed)."""
import argparse
import os
import socket
import ssl
import sys
import time

ap = argparse.ArgumentParser()
ap.add_argument("port", type=int)
ap.add_argument("--tls", default="")
ap.add_argument("--send", default="", help="text with backslash escapes")
ap.add_argument("--random", type=int, default=0, help="random bytes sent after --send")
ap.add_argument("--hold", type=float, default=5.0)
a = ap.parse_args()

s = socket.create_connection(("127.0.0.1", a.port), timeout=10)
if a.tls:
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    s = ctx.wrap_socket(s, server_hostname=a.tls)
data = a.send.encode().decode("unicode_escape").encode("latin-1") + os.urandom(a.random)
start = time.monotonic()
if data:
    s.sendall(data)
got = b""
closed = None
s.settimeout(0.1)
while time.monotonic() - start < a.hold:
    try:
        b = s.recv(65536)
    except socket.timeout:
        continue
    except (OSError, ssl.SSLError):
        closed = time.monotonic() - start
        break
    if not b:
        closed = time.monotonic() - start
        break
    got += b
print(got.split(b"\r\n")[0].decode("latin-1"))
print("open" if closed is None else "%.2f" % closed)
sys.stdout.flush()
