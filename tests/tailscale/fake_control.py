#!/usr/bin/env python3
"""A stand-in control server for the test's fake Tailscale node, speaking a
line protocol of our own (not any real control protocol).

The node connects and sends "HELLO <hostname>". The server answers with
the node's backend state, one line each: "NeedsLogin" at once, then
"Running" as soon as the file named on the command line exists (the test
"logs the node in" by creating it). Every hello is appended to <dir>/hellos.

usage: fake_control.py PORT DIR
"""
import os
import socket
import sys
import threading
import time


def serve(conn: socket.socket, directory: str) -> None:
    with conn:
        f = conn.makefile("rwb", buffering=0)
        hello = f.readline().decode().strip()
        if not hello:  # a port probe
            return
        with open(os.path.join(directory, "hellos"), "a", encoding="utf-8") as log:
            log.write(hello + "\n")
        f.write(b"NeedsLogin\n")
        login = os.path.join(directory, "login")
        while not os.path.exists(login):
            time.sleep(0.05)
        f.write(b"Running\n")
        # Keep the connection until the node goes away.
        while f.read(1):
            pass


def main() -> int:
    port, directory = int(sys.argv[1]), sys.argv[2]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, directory), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
