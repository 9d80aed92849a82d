#!/usr/bin/env python3
"""Hysteria 2 wire records, written from the protocol's published
description: QUIC varints (RFC 9000 section 16); the proxy-stream request
(varint 0x401, varint address length, "host:port", varint padding length,
padding); the response (status byte 0 ok / 1 error, varint message length,
message, varint padding length, padding); the UDP message (u32 session ID,
u16 packet ID, u8 fragment ID, u8 fragment count, varint address length,
address, data; big-endian), each fragment carrying the whole header and an
equal share of the data; Salamander (8-byte salt, then the payload XORed with
BLAKE2b-256(password || salt) repeated); Gecko, our own form (its
description is in docs/architecture.md): the same salt and key, over a body
of u16 packet ID, u8 fragment index, u8 fragment count, u16 data length,
the data and padding; a packet longer than max - 14 goes in fragments of
max - 14 bytes.
STUN (RFC 5389): the Binding Request (type 0x0001, length 0, magic cookie
0x2112A442, 12-byte transaction ID) and success responses (0x0101) with
XOR-MAPPED-ADDRESS (0x0020: port XOR the cookie's top half, an IPv4 address
XOR the cookie, IPv6 XOR cookie || transaction ID) or MAPPED-ADDRESS
(0x0001), attributes padded to four bytes. Realm punch packets, our own
form: Salamander keying by the 32-byte obfs key over "HYP1" | kind | nonce.

Without arguments prints the records; --check FILE compares with FILE."""
import hashlib
import struct
import sys


def varint(v):
    if v < 1 << 6:
        return bytes([v])
    if v < 1 << 14:
        return struct.pack('>H', v | 0x4000)
    if v < 1 << 30:
        return struct.pack('>I', v | 0x80000000)
    return struct.pack('>Q', v | 0xC000000000000000)


def field(b):
    return varint(len(b)) + b


def pattern(n, step):
    return bytes((i * step + 7) % 256 for i in range(n))


def tcp_request(addr, pad):
    return varint(0x401) + field(addr) + field(pad)


def tcp_response(ok, msg, pad):
    return bytes([0 if ok else 1]) + field(msg) + field(pad)


def udp_message(sid, pid, fid, fcount, addr, data):
    return struct.pack('>IHBB', sid, pid, fid, fcount) + field(addr) + data


def fragments(sid, pid, addr, data, max_size):
    head = 8 + len(varint(len(addr))) + len(addr)
    if head + len(data) <= max_size:
        return [udp_message(sid, pid, 0, 1, addr, data)]
    room = max_size - head
    count = (len(data) + room - 1) // room
    return [udp_message(sid, pid, i, count, addr, data[i * room:(i + 1) * room]) for i in range(count)]


def salamander(psk, salt, payload):
    key = hashlib.blake2b(psk + salt, digest_size=32).digest()
    return salt + bytes(b ^ key[i % 32] for i, b in enumerate(payload))


def gecko(psk, salt, pid, idx, count, data, padding):
    body = struct.pack('>HBBH', pid, idx, count, len(data)) + data + padding
    return salamander(psk, salt, body)


def gecko_split(data, max_size):
    room = max_size - 14
    if len(data) <= room:
        return [data]
    return [data[i:i + room] for i in range(0, len(data), room)]


COOKIE = 0x2112A442


def stun_attr(t, v):
    return struct.pack('>HH', t, len(v)) + v + bytes((4 - len(v) % 4) % 4)


def stun_msg(t, tid, attrs):
    body = b''.join(attrs)
    return struct.pack('>HHI', t, len(body), COOKIE) + tid + body


def xor_mapped(ip, port, tid):
    import ipaddress
    a = ipaddress.ip_address(ip)
    mask = struct.pack('>I', COOKIE) + tid
    raw = a.packed
    x = bytes(b ^ mask[i] for i, b in enumerate(raw))
    fam = 1 if a.version == 4 else 2
    return stun_attr(0x0020, struct.pack('>BBH', 0, fam, port ^ (COOKIE >> 16)) + x)


def mapped(ip, port):
    import ipaddress
    a = ipaddress.ip_address(ip)
    return stun_attr(0x0001, struct.pack('>BBH', 0, 1 if a.version == 4 else 2, port) + a.packed)


def punch(key, salt, kind, nonce):
    return salamander(key, salt, b'HYP1' + bytes([kind]) + nonce)


def records():
    out = []
    for addr, pad in ((b'example.com:443', b''), (b'127.0.0.1:8080', b'x' * 70),
                      (b'[2001:db8::1]:53', pattern(300, 1))):
        out.append([('kind', b'tcp-request'), ('addr', addr), ('padding', pad), ('wire', tcp_request(addr, pad))])
    for ok, msg, pad in ((True, b'', b'pp'), (False, b'connection refused', pattern(200, 3))):
        out.append([('kind', b'tcp-response'), ('ok', b'\x01' if ok else b'\x00'), ('message', msg),
                    ('padding', pad), ('wire', tcp_response(ok, msg, pad))])
    # Messages and their fragments: max size, then one wire per fragment.
    for sid, pid, addr, data, max_size in ((7, 0, b'1.1.1.1:53', pattern(40, 5), 1197),
                                           (0x01020304, 0xBEEF, b'example.org:5353', pattern(3000, 11), 1197),
                                           (9, 1, b'[::1]:9', pattern(100, 7), 50)):
        rec = [('kind', b'udp'), ('session', struct.pack('>I', sid)), ('packet', struct.pack('>H', pid)),
               ('addr', addr), ('data', data), ('max', struct.pack('>H', max_size))]
        rec += [('wire', f) for f in fragments(sid, pid, addr, data, max_size)]
        out.append(rec)
    for psk, salt, payload in ((b'secret', bytes(range(8)), pattern(100, 13)),
                               (b'another password', b'\xff' * 8, b'\x00')):
        out.append([('kind', b'salamander'), ('psk', psk), ('salt', salt), ('payload', payload),
                    ('wire', salamander(psk, salt, payload))])
    # Gecko: one record per fragment with its salt and padding.
    for psk, pid, data, max_size, pads in ((b'gecko pw', 0x1234, pattern(100, 3), 1200, (400,)),
                                           (b'gecko pw', 0xFFFF, pattern(1400, 5), 1200, (0, 700)),
                                           (b'\x00', 0, b'', 512, (498,))):
        frags = gecko_split(data, max_size)
        rec = [('kind', b'gecko'), ('psk', psk), ('packet', struct.pack('>H', pid)), ('data', data),
               ('max', struct.pack('>H', max_size))]
        for i, f in enumerate(frags):
            salt = bytes((i * 31 + j) % 256 for j in range(8))
            pad = pattern(pads[i], 17)
            rec += [('salt', salt), ('padding', pad), ('wire', gecko(psk, salt, pid, i, len(frags), f, pad))]
        out.append(rec)
    tid = bytes(range(0xB0, 0xBC))
    out.append([('kind', b'stun-request'), ('tid', tid), ('wire', stun_msg(1, tid, []))])
    for ip, port, attrs in (('192.0.2.1', 32853, lambda: [stun_attr(0x8022, b'test vector'), xor_mapped('192.0.2.1', 32853, tid)]),
                            ('2001:db8:1234:5678:11:2233:4455:6677', 32853,
                             lambda: [xor_mapped('2001:db8:1234:5678:11:2233:4455:6677', 32853, tid)]),
                            ('10.1.2.3', 4000, lambda: [mapped('10.1.2.3', 4000)])):
        text = ('[%s]:%d' if ':' in ip else '%s:%d') % (ip, port)
        out.append([('kind', b'stun-response'), ('tid', tid), ('addr', text.encode()),
                    ('wire', stun_msg(0x0101, tid, attrs()))])
    key = bytes(range(32))
    nonce = bytes(range(0xA0, 0xB0))
    out.append([('kind', b'punch'), ('key', key), ('salt', bytes(range(1, 9))), ('nonce', nonce),
                ('punch-kind', b'\x02'), ('wire', punch(key, bytes(range(1, 9)), 2, nonce))])
    return out


def render():
    lines = ['# generated by hysteria2_vectors.py; do not edit']
    for r in records():
        lines.append('')
        for k, v in r:
            lines.append(f'{k}={v.hex()}')
    return '\n'.join(lines) + '\n'


if __name__ == '__main__':
    t = render()
    if len(sys.argv) == 3 and sys.argv[1] == '--check':
        sys.exit(0 if open(sys.argv[2]).read() == t else 'records differ from ' + sys.argv[2])
    sys.stdout.write(t)
