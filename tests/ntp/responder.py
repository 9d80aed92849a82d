"""An NTP server on loopback whose clock runs a fixed shift away from the
system clock. Usage: responder.py PORT SHIFT_SECONDS; prints "ready"."""
import socket
import struct
import sys
import time

UNIX_TO_NTP = 2208988800


def stamp(t):
    secs = int(t)
    return struct.pack(">II", (secs + UNIX_TO_NTP) & 0xFFFFFFFF, int((t - secs) * 2**32) & 0xFFFFFFFF)


def main():
    port, shift = int(sys.argv[1]), float(sys.argv[2])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    print("ready", flush=True)
    while True:
        data, peer = s.recvfrom(512)
        received = time.time() + shift
        if len(data) < 48:
            continue
        head = bytes([0x24, 2, 6, 0xEC]) + b"\0" * 8 + b"SHFT"
        answer = head + stamp(received) + data[40:48] + stamp(received) + stamp(time.time() + shift)
        s.sendto(answer, peer)


if __name__ == "__main__":
    main()
