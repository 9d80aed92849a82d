#!/usr/bin/env python3
"""Opens the Encrypted Client Hello of a captured first flight with the
server's key, written from the ECH specification on the HPKE fixture, and
prints the server name of the inner hello.

  ech_open.py <flight> <private key, 32 bytes> <ECHConfig>"""
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import hpke_fixture  # noqa: E402


def vec(b, at, width):
    n = int.from_bytes(b[at:at + width], "big")
    return b[at + width:at + width + n], at + width + n


def extensions(body):
    at = 2 + 32
    _, at = vec(body, at, 1)   # session id
    _, at = vec(body, at, 2)   # cipher suites
    _, at = vec(body, at, 1)   # compression
    exts, _ = vec(body, at, 2)
    out, i = [], 0
    while i < len(exts):
        t, n = struct.unpack(">HH", exts[i:i + 4])
        out.append((t, exts[i + 4:i + 4 + n], i + 4 + (len(body) - len(exts))))
        i += 4 + n
    return out


def main(flight, sk, config):
    flight = Path(flight).read_bytes()
    assert flight[0] == 22, "not a handshake record"
    rec_len = int.from_bytes(flight[3:5], "big")
    msg = flight[5:5 + rec_len]
    assert msg[0] == 1, "not a ClientHello"
    body = msg[4:4 + int.from_bytes(msg[1:4], "big")]
    (ech,) = [e for e in extensions(body) if e[0] == 0xfe0d]
    data, data_at = ech[1], ech[2]
    assert data[0] == 0, "not an outer ECH extension"
    kdf, aead, config_id = struct.unpack(">HHB", data[1:6])
    enc, at = vec(data, 6, 2)
    payload, _ = vec(data, at, 2)
    payload_at = data_at + at + 2
    aad = body[:payload_at] + bytes(len(payload)) + body[payload_at + len(payload):]
    config = Path(config).read_bytes()
    ctx = hpke_fixture.setup_r(aead, enc, Path(sk).read_bytes(), b"tls ech\x00" + config)
    inner = ctx.open(aad, payload)
    for t, d, _ in extensions(inner):
        if t == 0:
            name, _ = vec(d, 3, 2)
            print(name.decode())
            return
    sys.exit("no server name in the inner hello")


if __name__ == "__main__":
    main(*sys.argv[1:4])
