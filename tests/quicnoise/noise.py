#!/usr/bin/env python3
"""Sends random datagrams to a UDP port and sorts the answers by what
RFC 9000 lets a stranger's datagram draw.

Usage: noise.py host port count size [wait]

Prints "<answers> <largest> <not smaller> <vn> <resets> <other> <long>
<short> <unanswerable>":
  vn      version negotiations that echo one sent datagram's connection IDs
          and do not list its version
  resets  short-header packets of 21 bytes or more, smaller than the datagram
  other   answers that are neither
  long    datagrams sent with a long header, its connection IDs inside the
          datagram and a version other than 0 (a version negotiation)
  short   datagrams sent with a short header
  unanswerable  the other datagrams sent
A datagram whose version field names a real QUIC version (an Initial, not
noise) is drawn again."""
import os
import socket
import sys

# Versions 1 and 2 and the last drafts.
REAL_VERSIONS = {0x00000001, 0x6B3343CF} | set(range(0xFF00001D, 0xFF000021))


def noise(size):
    while True:
        d = os.urandom(size)
        if not d[0] & 0x80 or int.from_bytes(d[1:5], "big") not in REAL_VERSIONS:
            return d


def long_ids(d):
    """(version, dcid, scid) of a long header, or None when it does not fit."""
    if len(d) < 7:
        return None
    dl = d[5]
    if len(d) < 7 + dl:
        return None
    sl = d[6 + dl]
    if len(d) < 7 + dl + sl:
        return None
    return int.from_bytes(d[1:5], "big"), d[6:6 + dl], d[7 + dl:7 + dl + sl]


def is_vn_to(answer, sent):
    a = long_ids(answer)
    if not (answer[0] & 0x80) or a is None or a[0] != 0:
        return False
    version, dcid, scid = long_ids(sent)
    # The answer's destination is our source, its source our destination.
    if a[1] != scid or a[2] != dcid:
        return False
    rest = answer[7 + len(a[1]) + len(a[2]):]
    if not rest or len(rest) % 4:
        return False
    offered = {int.from_bytes(rest[i:i + 4], "big") for i in range(0, len(rest), 4)}
    return version not in offered


def main():
    host, port, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    wait = float(sys.argv[5]) if len(sys.argv) > 5 else 0.05
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent, answers = [], []

    def collect(timeout):
        s.settimeout(timeout)
        try:
            while True:
                answers.append(s.recvfrom(65535)[0])
        except socket.timeout:
            pass

    for _ in range(count):
        d = noise(size)
        sent.append(d)
        s.sendto(d, (host, port))
        collect(wait)
    # Late answers (a slow server) still count.
    collect(0.5)

    longs = [d for d in sent if d[0] & 0x80 and long_ids(d) and long_ids(d)[0] != 0]
    vn = resets = other = 0
    for a in answers:
        if a[0] & 0x80 and any(is_vn_to(a, d) for d in longs):
            vn += 1
        elif not a[0] & 0x80 and a[0] & 0x40 and 21 <= len(a) < size:
            resets += 1
        else:
            other += 1
    largest = max((len(a) for a in answers), default=0)
    not_smaller = sum(1 for a in answers if len(a) >= size)
    short = sum(1 for d in sent if not d[0] & 0x80)
    print(len(answers), largest, not_smaller, vn, resets, other, len(longs), short, len(sent) - len(longs) - short)


if __name__ == "__main__":
    main()
