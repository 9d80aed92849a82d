#!/usr/bin/env python3
"""Hysteria v1 wire records, written from the protocol's tables: XPlus
(16-byte salt, then the payload XORed with SHA-256(key || salt) repeated);
the "wechat-video" header (A1 08, the big-endian 32-bit counter, then
00 10 11 18 30 22 30) in front of the obfuscator's output; the client hello
(version 3, u64 send rate, u64 receive rate, u16 auth length, auth); the
server hello (ok byte, u64 send rate, u64 receive rate, u16 message length,
message); the client request (u8 UDP flag, u16 host length, host, u16 port);
the server response (ok byte, u32 session ID, u16 message length, message);
the UDP message (u32 session ID, u16 host length, host, u16 port, u16
message ID, u8 fragment ID, u8 fragment count, u16 data length, data) and its
fragments (each fragment R = max - 14 - len(host) data bytes, the count
rounded up). All integers big-endian.

Without arguments prints the records; --check FILE compares with FILE."""
import hashlib
import struct
import sys


def pattern(n, step):
    return bytes((i * step + 3) % 256 for i in range(n))


def xplus(key, salt, payload):
    d = hashlib.sha256(key + salt).digest()
    return salt + bytes(b ^ d[i % 32] for i, b in enumerate(payload))


def wechat_header(sn):
    return b'\xa1\x08' + struct.pack('>I', sn) + b'\x00\x10\x11\x18\x30\x22\x30'


def client_hello(send, recv, auth):
    return struct.pack('>BQQH', 3, send, recv, len(auth)) + auth


def server_hello(ok, send, recv, msg):
    return struct.pack('>BQQH', 1 if ok else 0, send, recv, len(msg)) + msg


def client_request(udp, host, port):
    return struct.pack('>BH', 1 if udp else 0, len(host)) + host + struct.pack('>H', port)


def server_response(ok, sid, msg):
    return struct.pack('>BIH', 1 if ok else 0, sid, len(msg)) + msg


def udp_message(sid, host, port, mid, fid, fcount, data):
    return (struct.pack('>IH', sid, len(host)) + host +
            struct.pack('>HHBBH', port, mid, fid, fcount, len(data)) + data)


def fragments(sid, host, port, mid, data, max_size):
    if 14 + len(host) + len(data) <= max_size:
        return [udp_message(sid, host, port, mid, 0, 1, data)]
    room = max_size - 14 - len(host)
    count = (len(data) + room - 1) // room
    return [udp_message(sid, host, port, mid, i, count, data[i * room:(i + 1) * room]) for i in range(count)]


def records():
    out = []
    for key, salt, payload in ((b'secret', bytes(range(16)), pattern(100, 13)),
                               (b'another key', b'\xee' * 16, b'\x00'),
                               (b'k', bytes(range(16, 32)), pattern(33, 1))):
        out.append([('kind', b'xplus'), ('key', key), ('salt', salt), ('payload', payload),
                    ('wire', xplus(key, salt, payload))])
    # The disguise: sn, then two datagrams from that sn on; key empty means
    # no obfuscator (the payload goes as it is).
    for sn, key, salt, payloads in ((0x1234, b'', b'', (b'hello', pattern(20, 5))),
                                    (0xFFFFFFFF, b'secret', bytes(range(16)), (pattern(40, 9), b'x'))):
        rec = [('kind', b'wechat'), ('sn', struct.pack('>I', sn)), ('key', key), ('salt', salt)]
        for i, p in enumerate(payloads):
            body = xplus(key, salt, p) if key else p
            rec += [('payload', p), ('wire', wechat_header((sn + i) & 0xFFFFFFFF) + body)]
        out.append(rec)
    for send, recv, auth in ((0, 0, b''), (12500000, 125000000, b'pass word'),
                             (0x0102030405060708, 0xFFFFFFFFFFFFFFFF, bytes(range(256)))):
        out.append([('kind', b'client-hello'), ('send', struct.pack('>Q', send)), ('recv', struct.pack('>Q', recv)),
                    ('auth', auth), ('wire', client_hello(send, recv, auth))])
    for ok, send, recv, msg in ((True, 125000000, 12500000, b''), (False, 0, 0, b'wrong password'),
                                (True, 1, 2, b'welcome')):
        out.append([('kind', b'server-hello'), ('ok', b'\x01' if ok else b'\x00'), ('send', struct.pack('>Q', send)),
                    ('recv', struct.pack('>Q', recv)), ('message', msg), ('wire', server_hello(ok, send, recv, msg))])
    for udp, host, port in ((False, b'example.com', 443), (True, b'', 0), (False, b'2001:db8::1', 53)):
        out.append([('kind', b'client-request'), ('udp', b'\x01' if udp else b'\x00'), ('host', host),
                    ('port', struct.pack('>H', port)), ('wire', client_request(udp, host, port))])
    for ok, sid, msg in ((True, 0x0A0B0C0D, b''), (False, 0, b'blocked by ACL')):
        out.append([('kind', b'server-response'), ('ok', b'\x01' if ok else b'\x00'),
                    ('session', struct.pack('>I', sid)), ('message', msg), ('wire', server_response(ok, sid, msg))])
    # Messages and their fragments: max size, then one wire per fragment.
    for sid, host, port, mid, data, max_size in ((7, b'1.1.1.1', 53, 0, pattern(40, 5), 1200),
                                                 (0x01020304, b'example.org', 5353, 0xBEEF, pattern(3000, 11), 1200),
                                                 (9, b'::1', 9, 1, pattern(100, 7), 50),
                                                 (5, b'h', 1, 77, pattern(10, 3), 16)):
        rec = [('kind', b'udp'), ('session', struct.pack('>I', sid)), ('host', host), ('port', struct.pack('>H', port)),
               ('msgid', struct.pack('>H', mid)), ('data', data), ('max', struct.pack('>H', max_size))]
        rec += [('wire', f) for f in fragments(sid, host, port, mid, data, max_size)]
        out.append(rec)
    return out


def render():
    lines = ['# generated by hysteria_vectors.py; do not edit']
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
