#!/usr/bin/env python3
"""A stand-in for the far side of the test's fake EasyTier host, speaking a
line protocol of our own (not EasyTier's). The host opens a TCP connection
through the outbound's socket hook and sends "CONNECT <overlay ip:port>";
this peer connects to the loopback origin mapped to that overlay address,
answers "OK" (or "NO") and relays both ways. Each request is appended to
<dir>/requests with the address the connection came from.

usage: fake_peer.py PORT DIR OVERLAY=ORIGIN...   (e.g. 10.144.144.2:80=127.0.0.1:8080)
"""
import os
import socket
import sys
import threading


def pipe(src: socket.socket, dst: socket.socket) -> None:
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(conn: socket.socket, peer, table, directory: str) -> None:
    line = b""
    while not line.endswith(b"\n"):
        b = conn.recv(1)
        if not b:
            conn.close()
            return
        line += b
    words = line.decode().split()
    target = words[1] if len(words) == 2 and words[0] == "CONNECT" else ""
    with open(os.path.join(directory, "requests"), "a", encoding="utf-8") as log:
        log.write(f"{target} from {peer[0]}\n")
    origin = table.get(target)
    if origin is None:
        conn.sendall(b"NO\n")
        conn.close()
        return
    host, port = origin.rsplit(":", 1)
    up = socket.create_connection((host, int(port)))
    conn.sendall(b"OK\n")
    threading.Thread(target=pipe, args=(up, conn), daemon=True).start()
    pipe(conn, up)


def main() -> int:
    port, directory = int(sys.argv[1]), sys.argv[2]
    table = dict(arg.split("=", 1) for arg in sys.argv[3:])
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(16)
    while True:
        conn, peer = srv.accept()
        threading.Thread(target=serve, args=(conn, peer, table, directory), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
