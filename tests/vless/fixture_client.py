#!/usr/bin/env python3
"""Drives the engine's VLESS server with the request bytes of
tests/vectors/vless/vless_vectors.py (written from the wire tables, not
from our code), against origins of its own: a TCP origin that answers
5 bytes and a UDP echo. Prints one line per check.
Usage: fixture_client.py SERVER_PORT"""
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'vectors', 'vless'))
import vless_vectors as vv  # noqa: E402


def tcp_origin():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    s.listen(4)

    def serve():
        while True:
            c, _ = s.accept()
            c.recv(64)
            c.sendall(b'hello')

    threading.Thread(target=serve, daemon=True).start()
    return s.getsockname()[1]


def udp_echo():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('127.0.0.1', 0))

    def serve():
        while True:
            b, a = s.recvfrom(65536)
            s.sendto(b, a)

    threading.Thread(target=serve, daemon=True).start()
    return s.getsockname()[1]


def first(port, wire, n):
    c = socket.create_connection(('127.0.0.1', port), timeout=10)
    c.sendall(wire)
    got = b''
    while len(got) < n:
        b = c.recv(n - len(got))
        if not b:
            break
        got += b
    c.close()
    return got


def main():
    port = int(sys.argv[1])
    tcp, udp = tcp_origin(), udp_echo()
    # The response header rides on the server's first write: 2 + 5 bytes.
    got = first(port, vv.request(1, ('ipv4', '127.0.0.1'), tcp, b'', b'ping'), 7)
    print('tcp', got.hex())
    # The first datagram back: the header, then the 16-bit length framing.
    got = first(port, vv.request(2, ('ipv4', '127.0.0.1'), udp, b'', b'\x00\x03abc'), 7)
    print('udp', got.hex())


main()
