#!/usr/bin/env python3
"""Golden bytes of the version-5 and version-4 wire formats, built from
their tables alone: command heads, addresses of every type, Authenticate,
Connect, Packet, Dissociate, the size constants, a payload cut into
fragments (version 5), Response and the token hash (version 4, the hash
taken from b3sum).

Without arguments prints the records; --check FILE compares with FILE."""
import ipaddress
import shutil
import struct
import subprocess
import sys

VER = 5
AUTHENTICATE, CONNECT, PACKET, DISSOCIATE, HEARTBEAT = range(5)


def addr_domain(name, port):
    n = name.encode()
    return bytes([0, len(n)]) + n + struct.pack('>H', port)


def addr_ip(text, port):
    ip = ipaddress.ip_address(text)
    return bytes([1 if ip.version == 4 else 2]) + ip.packed + struct.pack('>H', port)


NONE = b'\xff'


def packet(assoc, pkt, total, frag, data, addr):
    return struct.pack('>BBHHBBH', VER, PACKET, assoc, pkt, total, frag, len(data)) + addr + data


def fragments(assoc, pkt, data, addr, size):
    total = (len(data) + size - 1) // size
    out = []
    for i in range(total):
        piece = data[i * size:(i + 1) * size]
        out.append(packet(assoc, pkt, total, i, piece, addr if i == 0 else NONE))
    return out


def records():
    recs = []
    recs.append([('kind', b'packet'),
                 ('bytes', packet(1, 2, 1, 0, b'hello', addr_ip('1.2.3.4', 53)))])
    recs.append([('kind', b'address'), ('bytes', NONE), ('socks', b'\x00\x00\x00'),
                 ('text', b'invalid AddrPort')])
    recs.append([('kind', b'address'), ('bytes', addr_domain('', 80)), ('socks', b'\x03\x00\x00\x50'),
                 ('text', b':80')])
    long_name = 'a' * 255
    recs.append([('kind', b'address'), ('bytes', addr_domain(long_name, 443)),
                 ('socks', b'\x03\xff' + long_name.encode() + b'\x01\xbb'), ('text', (long_name + ':443').encode())])
    recs.append([('kind', b'address'), ('bytes', addr_domain('fe80::1', 443)),
                 ('socks', b'\x03\x07fe80::1\x01\xbb'), ('text', b'[fe80::1]:443')])
    recs.append([('kind', b'address'), ('bytes', b'\x07\x00\x35'), ('socks', b'\x00\x00\x35'),
                 ('text', b'invalid AddrPort')])
    recs.append([('kind', b'address'), ('bytes', addr_ip('1.2.3.4', 53)), ('socks', b'\x01\x01\x02\x03\x04\x00\x35'),
                 ('text', b'1.2.3.4:53')])
    recs.append([('kind', b'address'), ('bytes', addr_ip('2001:db8::1', 8443)),
                 ('socks', b'\x04' + ipaddress.ip_address('2001:db8::1').packed + b'\x20\xfb'),
                 ('text', b'[2001:db8::1]:8443')])
    uuid = bytes(range(0x10, 0x20))
    token = bytes(range(0xa0, 0xc0))
    recs.append([('kind', b'authenticate'), ('uuid', uuid), ('token', token),
                 ('bytes', bytes([VER, AUTHENTICATE]) + uuid + token)])
    recs.append([('kind', b'connect'), ('bytes', bytes([VER, CONNECT]) + addr_domain('example.com', 443))])
    recs.append([('kind', b'dissociate'), ('bytes', struct.pack('>BBH', VER, DISSOCIATE, 0x1234))])
    recs.append([('kind', b'heartbeat'), ('bytes', bytes([VER, HEARTBEAT]))])
    overhead = len(packet(0, 0, 0, 0, b'', addr_ip('::', 0)))
    recs.append([('kind', b'sizes'), ('overhead', struct.pack('>H', overhead)),
                 ('maxfrag', struct.pack('>H', 1197 - overhead))])
    data = bytes((i * 7) & 0xff for i in range(3000))
    rec = [('kind', b'fragments'), ('data', data), ('size', struct.pack('>H', 1200))]
    rec += [('frag', f) for f in fragments(9, 0xabcd, data, addr_ip('1.2.3.4', 53), 1200)]
    recs.append(rec)
    return recs


V4 = 4
RESPONSE = 255


def v4_addr(atyp, body, port):
    # Version 4 writes a port after every type, the none type included.
    return bytes([atyp]) + body + struct.pack('>H', port)


def v4_packet(assoc, data, addr):
    return struct.pack('>BBIH', V4, PACKET, assoc, len(data)) + addr + data


def b3sum(data):
    if not shutil.which('b3sum'):
        sys.exit('b3sum is required for the version-4 token')
    out = subprocess.run(['b3sum', '--no-names', '--raw'], input=data, capture_output=True, check=True).stdout
    assert len(out) == 32
    return out


def v4_records():
    recs = []
    overhead = len(v4_packet(0, b'', v4_addr(2, bytes(16), 0)))
    recs.append([('kind', b'v4-sizes'), ('overhead', struct.pack('>H', overhead))])
    recs.append([('kind', b'v4-response'), ('rep', b'\xff'), ('bytes', bytes([V4, RESPONSE, 0xff]))])
    recs.append([('kind', b'v4-response'), ('rep', b'\x00'), ('bytes', bytes([V4, RESPONSE, 0x00]))])
    # The none type: a port follows, and the SOCKS form is 00 + port.
    recs.append([('kind', b'v4-address'), ('bytes', v4_addr(0xff, b'', 53)), ('socks', b'\x00\x00\x35')])
    recs.append([('kind', b'v4-address'), ('bytes', v4_addr(7, b'', 53)), ('socks', b'\x00\x00\x35')])
    recs.append([('kind', b'v4-address'), ('bytes', v4_addr(0, b'\x00', 80)), ('socks', b'\x03\x00\x00\x50')])
    long_name = b'b' * 255
    recs.append([('kind', b'v4-address'), ('bytes', v4_addr(0, b'\xff' + long_name, 443)),
                 ('socks', b'\x03\xff' + long_name + b'\x01\xbb')])
    recs.append([('kind', b'v4-address'), ('bytes', v4_addr(1, bytes([1, 2, 3, 4]), 53)),
                 ('socks', b'\x01\x01\x02\x03\x04\x00\x35')])
    token = 'a token of version 4'.encode()
    tkn = b3sum(token)
    recs.append([('kind', b'v4-authenticate'), ('token', token), ('tkn', tkn),
                 ('bytes', bytes([V4, AUTHENTICATE]) + tkn)])
    recs.append([('kind', b'v4-connect'), ('bytes', bytes([V4, CONNECT]) + addr_domain('example.com', 443))])
    recs.append([('kind', b'v4-packet'),
                 ('bytes', v4_packet(0x01020304, b'hello', v4_addr(1, bytes([1, 2, 3, 4]), 53)))])
    recs.append([('kind', b'v4-dissociate'), ('bytes', struct.pack('>BBI', V4, DISSOCIATE, 0xfffffffe))])
    recs.append([('kind', b'v4-heartbeat'), ('bytes', bytes([V4, HEARTBEAT]))])
    return recs


def render():
    lines = ['# generated by tuic_vectors.py; do not edit', '']
    for rec in records() + v4_records():
        lines += [f'{k}={v.hex()}' for k, v in rec]
        lines.append('')
    return '\n'.join(lines)


if __name__ == '__main__':
    if len(sys.argv) == 3 and sys.argv[1] == '--check':
        with open(sys.argv[2]) as f:
            if f.read() != render():
                sys.exit('tuic vectors differ from ' + sys.argv[2])
    else:
        print(render(), end='')
