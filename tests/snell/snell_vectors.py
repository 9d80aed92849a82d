#!/usr/bin/python3
"""Writes Snell streams from the protocol's description with every source of
chance fixed: Argon2id from python3-argon2, the AEADs from
python3-cryptography. Usage: snell_vectors.py [OUT] (stdout without OUT);
with --check OUT it compares against the file.

The injected source (the unit tests put the same one into our code):
  splitmix64 over a state starting at the record's seed; bytes(n) takes
  next() & 0xff for each byte, int(n) is next() mod n, unit() is
  (next() >> 11) / 2**53.
Clock: each v4 write names the seconds since the first.

Records (key=hex lines, a blank line between records; texts are the hex of
their ASCII, numbers 4 bytes big-endian):
  kind=stream   version, psk, salt, host, port, reuse, data, then the
                client's wire: salt, header chunk, data chunk, end marker
  kind=udp      version 3, psk, salt, then the client's wire (UDP header,
                a packet to 1.2.3.4:53 and one to example.com:443) and the
                server's (its salt ssalt, reply 0, a packet from 1.2.3.4:53,
                one from [2001:db8::1]:5353)
  kind=v4       psk, seed, writes as w=<4-byte time><1-byte op><data> (op 0
                Write, 1 WritePacketFrame), then wire
"""
import struct, sys
from argon2.low_level import hash_secret_raw, Type
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

M64 = (1 << 64) - 1


class Rng:
    def __init__(self, seed):
        self.state = seed & M64

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & M64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        return z ^ (z >> 31)

    def bytes(self, n):
        return bytes(self.next() & 0xff for _ in range(n))

    def int(self, n):
        return self.next() % n

    def unit(self):
        return (self.next() >> 11) / float(1 << 53)


def argon(psk, salt):
    return hash_secret_raw(secret=psk, salt=salt, time_cost=3, memory_cost=8, parallelism=1, hash_len=32,
                           type=Type.ID)


class Sealer:
    """One direction: a 12-byte little-endian counter nonce from zero."""

    def __init__(self, aead):
        self.aead, self.n = aead, 0

    def seal(self, pt):
        out = self.aead.encrypt(self.n.to_bytes(12, "little"), pt, None)
        self.n += 1
        return out


def chunk_aead(version, psk, salt):
    key = argon(psk, salt)
    return ChaCha20Poly1305(key) if version == 1 else AESGCM(key[:16])


def chunk(s, payload):
    """A chunk of the AEAD stream: sealed length, then the sealed payload;
    the end marker is the sealed length 0 alone."""
    out = s.seal(struct.pack(">H", len(payload)))
    if payload:
        out += s.seal(payload)
    return out


def tcp_header(version, host, port, reuse):
    cmd = 5 if version == 2 or reuse else 1
    return bytes([1, cmd, 0, len(host)]) + host + struct.pack(">H", port)


def data(n, seed):
    return bytes((i * 7 + seed) & 0xff for i in range(n))


def udp_packet(addr, port, payload):
    """A request packet: the IP form for an address, the domain form else."""
    if isinstance(addr, bytes):
        return bytes([1, len(addr)]) + addr + struct.pack(">H", port) + payload
    if len(addr) == 4:
        return bytes([1, 0, 4]) + bytes(addr) + struct.pack(">H", port) + payload
    return bytes([1, 0, 6]) + bytes(addr) + struct.pack(">H", port) + payload


def udp_response(addr, port, payload):
    return bytes([4 if len(addr) == 4 else 6]) + bytes(addr) + struct.pack(">H", port) + payload


# v4 frames


def popcount(b):
    return sum(bin(x).count("1") for x in b)


def bit_count_padding(n, k, rng):
    assert 0 <= k <= 8 * n
    slots = [1] * k + [0] * (8 * n - k)
    for i in range(8 * n - 1, 0, -1):
        j = rng.int(i + 1)
        slots[i], slots[j] = slots[j], slots[i]
    out = bytearray(n)
    for i, s in enumerate(slots):
        if s:
            out[i // 8] |= 1 << (i % 8)
    return bytes(out)


def v4_padding(sealed, p, rng):
    ones = popcount(sealed[:len(sealed) // 4 * 4])
    zeros = 8 * len(sealed) - ones
    if zeros <= 0:
        return rng.bytes(p)
    ratio = ones / zeros
    if ratio <= 0.5 or ratio >= 1.6:
        return rng.bytes(p)
    target = (0.4 if ones > zeros else 1.6) + rng.unit() / 10
    k = int(8 * (len(sealed) + p) * target / (1 + target) - ones)
    if 0 <= k <= 8 * p:
        return bit_count_padding(p, k, rng)
    return rng.bytes(p)


def interleave(pad, sealed):
    pad, sealed = bytearray(pad), bytearray(sealed)
    for j in range(0, min(len(pad), len(sealed)), 2):
        pad[j], sealed[j] = sealed[j], pad[j]
    return bytes(pad), bytes(sealed)


class V4Writer:
    def __init__(self, psk, rng):
        self.rng = rng
        self.salt = rng.bytes(16)
        self.s = Sealer(AESGCM(argon(psk, self.salt)[:16]))
        self.initial = 256 + rng.int(256)
        self.salt_sent = False
        self.limit = 0
        self.last = None

    def next_limit(self, now):
        if self.last is None:
            limit = 1405 - self.initial
        elif now - self.last > 30:
            limit = 1421
        else:
            limit = self.limit
        self.last = now
        self.limit = 16383 if limit > 16382 else min(limit + 1421, 16383)
        return limit

    def frame(self, payload, p):
        out = b""
        if not self.salt_sent:
            out += self.salt
            self.salt_sent = True
        out += self.s.seal(bytes([4, 0, 0]) + struct.pack(">HH", p, len(payload)))
        sealed = self.s.seal(payload) if payload else b""
        if p:
            pad, sealed = interleave(v4_padding(sealed, p, self.rng), sealed)
            out += pad
        return out + sealed

    def write(self, b, now):
        if not b:
            return self.frame(b"", 0)
        out, off = b"", 0
        while off < len(b):
            limit = self.next_limit(now)
            if limit == 0 or limit > 16383:
                limit = 16383
            end = min(off + limit, len(b))
            p = 0 if self.salt_sent else self.initial
            out += self.frame(b[off:end], p)
            off = end
        return out

    def packet(self, pkt):
        p = self.initial if not self.salt_sent and pkt else 0
        return self.frame(pkt, p)


def h(b):
    return b.hex()


def text(s):
    return s.encode().hex()


def num(n):
    return struct.pack(">I", n).hex()


def records():
    out = []
    psk = b"snell test key"
    for version, host, port, reuse, size in [(1, b"example.com", 80, False, 100), (2, b"10.0.0.1", 8080, False, 20000),
                                              (3, b"a" * 255, 443, True, 1), (3, b"example.org", 65535, False, 16383)]:
        salt = bytes(range(16 * version, 16 * version + 16))
        s = Sealer(chunk_aead(version, psk, salt))
        body = data(size, version)
        wire = salt + chunk(s, tcp_header(version, host, port, reuse))
        for i in range(0, len(body), 0x3FFF):
            wire += chunk(s, body[i:i + 0x3FFF])
        wire += chunk(s, b"")
        out.append([("kind", text("stream")), ("version", num(version)), ("psk", h(psk)), ("salt", h(salt)),
                    ("host", h(host)), ("port", num(port)), ("reuse", num(int(reuse))), ("data", h(body)),
                    ("wire", h(wire))])
    salt, ssalt = bytes(range(100, 116)), bytes(range(200, 216))
    c, s = Sealer(chunk_aead(3, psk, salt)), Sealer(chunk_aead(3, psk, ssalt))
    cw = salt + chunk(c, bytes([1, 6, 0])) + chunk(c, udp_packet([1, 2, 3, 4], 53, data(40, 1))) + \
        chunk(c, udp_packet(b"example.com", 443, data(1200, 2)))
    v6 = [0x20, 0x01, 0x0d, 0xb8] + [0] * 11 + [1]
    sw = ssalt + chunk(s, bytes([0])) + chunk(s, udp_response([1, 2, 3, 4], 53, data(40, 3))) + \
        chunk(s, udp_response(v6, 5353, data(16374 - 12, 4)))
    out.append([("kind", text("udp")), ("version", num(3)), ("psk", h(psk)), ("salt", h(salt)), ("client", h(cw)),
                ("ssalt", h(ssalt)), ("server", h(sw))])
    # v4: the first frame of 1,460 bytes with interleaved padding, the
    # growth schedule, the end marker, a 31 s gap; then a UDP session.
    for seed, writes in [
        (7, [(0, 0, data(2000, 5)), (1, 0, data(20000, 6)), (1, 0, b""), (32, 0, data(3000, 7))]),
        (8, [(0, 0, bytes([1, 6, 0])), (0, 1, udp_packet([9, 9, 9, 9], 53, data(30, 8))),
             (2, 1, udp_packet(b"example.net", 123, data(16383 - 15, 9)))]),
        (9, [(0, 0, b"")]),
    ]:
        rng = Rng(seed)
        w = V4Writer(psk, rng)
        wire = b""
        rec = [("kind", text("v4")), ("psk", h(psk)), ("seed", num(seed))]
        for t, op, b in writes:
            wire += w.write(b, t) if op == 0 else w.packet(b)
            rec.append(("w", num(t) + bytes([op]).hex() + h(b)))
        rec.append(("initial", num(w.initial)))
        rec.append(("wire", h(wire)))
        out.append(rec)
    return out


def render():
    lines = ["# generated by snell_vectors.py; do not edit", ""]
    for r in records():
        lines += [f"{k}={v}" for k, v in r]
        lines.append("")
    return "\n".join(lines)


def main():
    args = sys.argv[1:]
    got = render()
    if args and args[0] == "--check":
        with open(args[1]) as f:
            if f.read() != got:
                sys.exit("snell_vectors.txt differs from what the fixture writes")
        return
    if args:
        with open(args[0], "w") as f:
            f.write(got)
    else:
        sys.stdout.write(got)


if __name__ == "__main__":
    main()
