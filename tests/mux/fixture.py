#!/usr/bin/env python3
"""Scripted multiplexed sessions, written from the public descriptions of
smux and yamux and from the session-layer layout in docs/architecture.md
("Stream multiplexing"). Prints one JSON document: a list of scripts, each
with the operations it performs and the bytes one direction of the
underlying connection carries.

Padding bytes are 0xee; their lengths come from each script's "pads" list in
order (the preface's first when it has one, then one per padded record).
"""
import json
import struct
import sys

PAD = 0xEE


def socks_addr(text):
    host, port = text.rsplit(":", 1)
    port = int(port)
    if host.startswith("["):
        import ipaddress
        return bytes([4]) + ipaddress.IPv6Address(host[1:-1]).packed + struct.pack(">H", port)
    parts = host.split(".")
    if len(parts) == 4 and all(p.isdigit() for p in parts):
        return bytes([1] + [int(p) for p in parts]) + struct.pack(">H", port)
    name = host.encode()
    return bytes([3, len(name)]) + name + struct.pack(">H", port)


def uvarint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def payload(parts):
    """Session-layer parts carried in one frame's payload."""
    out = b""
    for p in parts:
        kind = p["kind"]
        if kind == "request":
            out += struct.pack(">H", p["flags"]) + socks_addr(p["dest"])
        elif kind == "status_ok":
            out += b"\x00"
        elif kind == "status_error":
            text = p["text"].encode()
            out += b"\x01" + uvarint(len(text)) + text
        elif kind == "datagram":
            data = bytes.fromhex(p["data"])
            addr = socks_addr(p["addr"]) if p.get("addr") else b""
            out += addr + struct.pack(">H", len(data)) + data
        elif kind == "data":
            out += bytes.fromhex(p["data"])
        else:
            raise ValueError(kind)
    return out


class Wire:
    def __init__(self, padding, pads):
        self.out = bytearray()
        self.padding = padding
        self.pads = list(pads)
        self.records_left = 16

    def preface(self, protocol):
        if not self.padding:
            self.out += bytes([0, protocol])
            return
        n = self.pads.pop(0)
        self.out += bytes([1, protocol, 1]) + struct.pack(">H", n) + bytes([PAD]) * n

    def write(self, data):
        """One write of the session; the first 16 become padding records."""
        if not self.padding or self.records_left == 0:
            self.out += data
            return
        while True:
            part, data = data[:65535], data[65535:]
            n = self.pads.pop(0)
            self.out += struct.pack(">HH", len(part), n) + part + bytes([PAD]) * n
            self.records_left -= 1
            if not data or self.records_left == 0:
                break
        if data:
            self.out += data


SMUX_CMDS = {"syn": 0, "fin": 1, "psh": 2, "nop": 3, "upd": 4}


def smux_frame(version, op):
    cmd = SMUX_CMDS[op["frame"]]
    sid = op.get("sid", 0)
    if op["frame"] == "upd":
        body = struct.pack("<II", op["consumed"], op["window"])
    else:
        body = payload(op.get("payload", []))
    return struct.pack("<BBHI", version, cmd, len(body), sid) + body


YAMUX_TYPES = {"data": 0, "window": 1, "ping": 2, "goaway": 3}
YAMUX_FLAGS = {"syn": 1, "ack": 2, "fin": 4, "rst": 8}


def yamux_frame(op):
    t = YAMUX_TYPES[op["frame"]]
    flags = 0
    for f in op.get("flags", []):
        flags |= YAMUX_FLAGS[f]
    sid = op.get("sid", 0)
    if op["frame"] == "data":
        body = payload(op.get("payload", []))
        return struct.pack(">BBHII", 0, t, flags, sid, len(body)) + body
    return struct.pack(">BBHII", 0, t, flags, sid, op["value"])


def render(script):
    w = Wire(script["padding"], script.get("pads", []))
    proto = {"smux": 0, "yamux": 1}[script["protocol"]]
    if script["side"] == "client":
        w.preface(proto)
    for op in script["ops"]:
        if script["protocol"] == "smux":
            w.write(smux_frame(script["version"], op))
        else:
            w.write(yamux_frame(op))
    script["hex"] = w.out.hex()
    return script


def req(dest, flags=0):
    return {"kind": "request", "flags": flags, "dest": dest}


def data(b):
    return {"kind": "data", "data": b.hex()}


def dgram(b, addr=None):
    d = {"kind": "datagram", "data": b.hex()}
    if addr:
        d["addr"] = addr
    return d


SMUX_CLIENT = [
    {"frame": "syn", "sid": 1},
    {"frame": "psh", "sid": 1, "payload": [req("example.com:80"), data(b"GET / HTTP/1.0\r\n\r\n")]},
    {"frame": "syn", "sid": 3},
    {"frame": "psh", "sid": 3, "payload": [req("10.0.0.53:53", 1), dgram(b"\x12\x34query")]},
    {"frame": "psh", "sid": 3, "payload": [dgram(b"second")]},
    {"frame": "syn", "sid": 5},
    {"frame": "psh", "sid": 5, "payload": [req("[2001:db8::1]:443", 3), dgram(b"hello", "192.0.2.7:9")]},
    {"frame": "fin", "sid": 1},
    {"frame": "nop"},
    {"frame": "fin", "sid": 3},
] + [{"frame": "nop"}] * 8  # past the 16 padded writes

SMUX_SERVER = [
    {"frame": "psh", "sid": 1, "payload": [{"kind": "status_ok"}, data(b"HTTP/1.0 200 OK\r\n\r\n")]},
    {"frame": "psh", "sid": 3, "payload": [{"kind": "status_error", "text": "dial tcp 10.0.0.53:53: refused"}]},
    {"frame": "fin", "sid": 3},
    {"frame": "psh", "sid": 5, "payload": [{"kind": "status_ok"}, dgram(b"back", "192.0.2.7:9")]},
    {"frame": "fin", "sid": 1},
]

SMUX_V2_SERVER = SMUX_SERVER + [
    {"frame": "upd", "sid": 1, "consumed": 18, "window": 65536},
    {"frame": "upd", "sid": 5, "consumed": 0, "window": 262144},
]

YAMUX_CLIENT = [
    {"frame": "data", "flags": ["syn"], "sid": 1, "payload": [req("example.com:80"), data(b"ping me")]},
    {"frame": "window", "flags": ["syn"], "sid": 3, "value": 0},
    {"frame": "data", "sid": 3, "payload": [req("10.0.0.53:53", 1), dgram(b"dns")]},
    {"frame": "window", "sid": 1, "value": 4096},
    {"frame": "ping", "flags": ["syn"], "value": 7},
    {"frame": "data", "flags": ["fin"], "sid": 1},
    {"frame": "window", "flags": ["rst"], "sid": 3, "value": 0},
    {"frame": "ping", "flags": ["ack"], "value": 9},
] + [{"frame": "ping", "flags": ["syn"], "value": i} for i in range(8)] + [
    {"frame": "goaway", "value": 0},
]

YAMUX_SERVER = [
    {"frame": "window", "flags": ["ack"], "sid": 1, "value": 0},
    {"frame": "data", "sid": 1, "payload": [{"kind": "status_ok"}, data(b"pong")]},
    {"frame": "data", "flags": ["ack"], "sid": 3, "payload": [{"kind": "status_error", "text": "no route"}]},
    {"frame": "data", "flags": ["rst"], "sid": 3},
    {"frame": "ping", "flags": ["ack"], "value": 7},
    {"frame": "window", "sid": 1, "value": 262144},
    {"frame": "data", "flags": ["fin"], "sid": 1},
]


def scripts():
    out = []
    for padding in (False, True):
        # With padding: the preface's length, then 16 record lengths, a few
        # of them 0.
        pads = [300] + [i * 17 % 256 for i in range(16)] if padding else []
        for version in (1, 2):
            out.append({"name": f"smux v{version} client" + (" padded" if padding else ""),
                        "protocol": "smux", "version": version, "side": "client",
                        "padding": padding, "pads": list(pads), "ops": SMUX_CLIENT})
        out.append({"name": "smux v1 server" + (" padded" if padding else ""), "protocol": "smux",
                    "version": 1, "side": "server", "padding": padding, "pads": list(pads[1:]),
                    "ops": SMUX_SERVER})
        out.append({"name": "smux v2 server" + (" padded" if padding else ""), "protocol": "smux",
                    "version": 2, "side": "server", "padding": padding, "pads": list(pads[1:]),
                    "ops": SMUX_V2_SERVER})
        out.append({"name": "yamux client" + (" padded" if padding else ""), "protocol": "yamux",
                    "side": "client", "padding": padding, "pads": list(pads), "ops": YAMUX_CLIENT})
        out.append({"name": "yamux server" + (" padded" if padding else ""), "protocol": "yamux",
                    "side": "server", "padding": padding, "pads": list(pads[1:]), "ops": YAMUX_SERVER})
    return [render(s) for s in out]


if __name__ == "__main__":
    json.dump(scripts(), sys.stdout, indent=1)
    sys.stdout.write("\n")
