#!/usr/bin/env python3
"""A UDP relay for the mKCP benchmark: each client source gets a socket of
its own towards the server (so per-connection sockets all pass), and each
datagram is dropped with the given probability, from a seeded generator.
Usage: udp_loss_relay.py LISTEN_PORT SERVER_PORT LOSS SEED"""
import random
import select
import socket
import sys

listen, server, loss, seed = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
front.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
front.bind(("127.0.0.1", listen))
dest = ("127.0.0.1", server)
up = {}    # client address -> its socket towards the server
down = {}  # that socket -> client address
while True:
    ready, _, _ = select.select([front, *down], [], [])
    for s in ready:
        data, addr = s.recvfrom(65536)
        if loss and rng.random() < loss:
            continue
        if s is front:
            u = up.get(addr)
            if u is None:
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
                u.bind(("127.0.0.1", 0))
                up[addr], down[u] = u, addr
            u.sendto(data, dest)
        else:
            front.sendto(data, down[s])
