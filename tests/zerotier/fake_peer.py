#!/usr/bin/env python3
"""Fake peer of the test ZeroTier library (tests/zerotier/fake_library.h
describes the messages): plays the controller (configurations and statuses,
on command) and the member that bridges the network's IPv4/IPv6 frames to a
TUN device where the origin lives.

Usage: fake_peer.py --tun NAME --port-file PATH --commands FIFO [--config "name mtu addrs [dns]"]
Commands through the FIFO (made here), one per line:
  config <name> <mtu> <addr/len,...> [dns,...]   send a configuration
  status <ok|requesting|denied|notfound|auth|left> [login URL]
  collide                                        report an identity collision
The first join of a node is answered with --config when one is given.
"""
import argparse
import fcntl
import os
import selectors
import socket
import struct

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    os.set_blocking(fd, False)
    return fd


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tun", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--commands", required=True)
    ap.add_argument("--config", default="")
    args = ap.parse_args()

    tun = open_tun(args.tun)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    sock.bind(("127.0.0.1", 0))
    sock.setblocking(False)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(sock.getsockname()[1]))
    os.rename(tmp, args.port_file)

    node = None
    joined = set()
    last_status = b""
    sel = selectors.DefaultSelector()
    sel.register(sock, selectors.EVENT_READ, "udp")
    sel.register(tun, selectors.EVENT_READ, "tun")
    os.mkfifo(args.commands, 0o600)
    # Read and write: the FIFO never reports an end when a writer leaves.
    cmd = os.open(args.commands, os.O_RDWR | os.O_NONBLOCK)
    sel.register(cmd, selectors.EVENT_READ, "cmd")
    pending = b""

    def send(msg):
        if node is not None:
            try:
                sock.sendto(msg, node)
            except BlockingIOError:
                pass

    while True:
        for key, _ in sel.select():
            if key.data == "udp":
                for _ in range(256):
                    try:
                        msg, addr = sock.recvfrom(70000)
                    except BlockingIOError:
                        break
                    node = addr
                    kind = msg[:1]
                    if kind == b"F" and len(msg) >= 3:
                        etype = struct.unpack("!H", msg[1:3])[0]
                        if etype in (0x0800, 0x86DD):
                            try:
                                os.write(tun, msg[3:])
                            except OSError:
                                pass
                    elif kind == b"H":
                        print("join " + msg[1:].decode(), flush=True)
                        if args.config and msg[1:] not in joined:
                            joined.add(msg[1:])
                            send(b"Sok")
                            send(b"C" + args.config.encode())
                    elif kind == b"R":
                        print("refresh " + msg[1:].decode(), flush=True)
                        # A controller that refused the node refuses again.
                        if last_status and last_status != b"ok":
                            send(b"S" + last_status)
            elif key.data == "tun":
                for _ in range(256):
                    try:
                        pkt = os.read(tun, 70000)
                    except BlockingIOError:
                        break
                    if not pkt:
                        break
                    etype = 0x86DD if (pkt[0] >> 4) == 6 else 0x0800
                    send(b"F" + struct.pack("!H", etype) + pkt)
            else:
                try:
                    pending += os.read(cmd, 4096)
                except BlockingIOError:
                    continue
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    words = line.decode().split(None, 1)
                    if not words:
                        continue
                    rest = words[1].strip() if len(words) > 1 else ""
                    if words[0] == "config":
                        last_status = b""
                        send(b"C" + rest.encode())
                    elif words[0] == "status":
                        last_status = rest.encode()
                        send(b"S" + last_status)
                    elif words[0] == "collide":
                        send(b"X")
                    print("done " + words[0], flush=True)


if __name__ == "__main__":
    main()
