#!/usr/bin/env python3
"""Golden vectors of the mKCP wire format, computed from its tables alone:
segments of each kind, checksum-sealed blocks, AES-128-GCM packets under a
key from a seed with fixed nonces, and the byte sequences of the disguise
headers from fixed initial values.

  mkcp_vectors.py            writes the vectors to stdout
  mkcp_vectors.py --check F  recomputes them and compares with file F
"""
import hashlib
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def fnv1a(b):
    h = 0x811C9DC5
    for c in b:
        h = ((h ^ c) * 0x01000193) & 0xFFFFFFFF
    return h


def seal_simple(p):
    b = bytearray(b"\0\0\0\0" + struct.pack(">H", len(p) & 0xFFFF) + p)
    b[0:4] = struct.pack(">I", fnv1a(bytes(b[4:])))
    for i in range(4, len(b)):
        b[i] ^= b[i - 4]
    return bytes(b)


def data(conv, opt, ts, number, sending_next, payload):
    return struct.pack(">HBBIIIH", conv, 1, opt, ts, number, sending_next, len(payload)) + payload


def ack(conv, opt, window, next_, ts, numbers):
    return struct.pack(">HBBIIIB", conv, 0, opt, window, next_, ts, len(numbers)) + b"".join(
        struct.pack(">I", n) for n in numbers)


def cmd(conv, c, opt, sending_next, receiving_next, rto):
    return struct.pack(">HBBIII", conv, c, opt, sending_next, receiving_next, rto)


def srtp(number, count):
    out = []
    for _ in range(count):
        number = (number + 1) & 0xFFFF
        out.append(struct.pack(">HH", 0xB5E8, number))
    return out


def utp(conn_id, count):
    return [struct.pack(">HBB", conn_id, 1, 0)] * count


def wechat(sn, count):
    out = []
    for _ in range(count):
        sn = (sn + 1) & 0xFFFFFFFF
        out.append(b"\xa1\x08" + struct.pack(">I", sn) + bytes([0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30]))
    return out


def dtls(epoch, count):
    out, length, seq = [], 17, 0
    for _ in range(count):
        out.append(b"\x17\xfe\xfd" + struct.pack(">H", epoch) + b"\0\0" + struct.pack(">IH", seq, length))
        seq += 1
        length += 17
        if length > 100:
            length -= 50
    return out


def vectors():
    segs = [
        ("data", data(0x1234, 1, 0x01020304, 5, 3, b"xy")),
        ("data", data(7, 0, 0, 0, 0, b"")),
        ("data", data(0xFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFE, 0x7FFFFFFF, bytes(range(256)) * 5)),
        ("ack", ack(7, 0, 0x100, 9, 0xAABBCCDD, [1, 0x01000002])),
        ("ack", ack(1, 1, 776, 0, 0, [])),
        ("ack", ack(2, 0, 1000, 200, 5, list(range(200, 328)))),
        ("cmd", cmd(0xFFFF, 2, 0, 1, 2, 300)),
        ("cmd", cmd(9, 3, 1, 10, 20, 100)),
        ("cmd", cmd(9, 7, 0, 0, 0, 0)),
    ]
    out = []
    for kind, b in segs:
        out.append(f"segment {kind} {b.hex()}")
    for p in [b"abc", b"", b"hello mkcp", bytes(range(200))]:
        out.append(f"simple {p.hex() or '-'} {seal_simple(p).hex()}")
    for seed in ["a seed", "another"]:
        key = hashlib.sha256(seed.encode()).digest()[:16]
        for i, (_, seg) in enumerate(segs[:4]):
            nonce = bytes((i * 16 + j) & 0xFF for j in range(12))
            sealed = nonce + AESGCM(key).encrypt(nonce, seg, None)
            out.append(f"gcm {seed.replace(' ', '_')} {seg.hex()} {sealed.hex()}")
    for name, initial, seq in [("srtp", 0xFFFE, srtp), ("utp", 0x0102, utp), ("wechat-video", 0x1FFFF, wechat),
                               ("dtls", 0xABCD, dtls), ("wireguard", 0, lambda _, n: [b"\x04\0\0\0"] * n)]:
        out.append(f"header {name} {initial:x} " + " ".join(h.hex() for h in seq(initial, 9)))
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            sys.exit(0 if f.read() == vectors() else 1)
    sys.stdout.write(vectors())
