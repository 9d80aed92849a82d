#!/usr/bin/env python3
"""Golden bytes of the ShadowQUIC wire format, built from its tables alone:
requests of every command with SOCKS addresses, UDP control records, the
two packet framings, the extension results (connection statistics with the
round-trip time as a big-endian double, the error result), the Brutal
request and response, and the QUIC version names.

Without arguments prints the records; --check FILE compares with FILE."""
import ipaddress
import struct
import sys

CONNECT, ASSOC_DATAGRAM, ASSOC_STREAM, EXTENSION = 1, 3, 4, 0xFF
BRUTAL_OPCODE = b'kelvan' + b'\x00\x01'
V1, V2 = 1, 0x6b3343cf


def socks_ip(text, port):
    ip = ipaddress.ip_address(text)
    if ip.version == 6 and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    return bytes([1 if ip.version == 4 else 4]) + ip.packed + struct.pack('>H', port)


def socks_name(name, port):
    n = name.encode()
    assert len(n) <= 255
    return bytes([3, len(n)]) + n + struct.pack('>H', port)


def brutal_frame(rate, flag):
    return bytes([1, flag]) + struct.pack('>H', 8) + struct.pack('>Q', rate)


def conn_stats(lost, sent, rtt_ms, mtu):
    return b'\x00' + struct.pack('>I', 26) + struct.pack('>QQdH', lost, sent, rtt_ms, mtu)


def records():
    recs = []
    recs.append([('kind', b'request'), ('bytes', bytes([CONNECT]) + socks_ip('1.2.3.4', 80))])
    recs.append([('kind', b'request'), ('bytes', bytes([CONNECT]) + socks_name('example.com', 443))])
    recs.append([('kind', b'request'), ('bytes', bytes([ASSOC_DATAGRAM]) + socks_ip('0.0.0.0', 0))])
    recs.append([('kind', b'request'), ('bytes', bytes([ASSOC_STREAM]) + socks_ip('0.0.0.0', 0))])
    # Network addresses and their SOCKS form: an IPv4-mapped address is type 1.
    recs.append([('kind', b'netaddr'), ('text', b'[::ffff:10.0.0.1]:53'), ('bytes', socks_ip('::ffff:10.0.0.1', 53))])
    recs.append([('kind', b'netaddr'), ('text', b'[2001:db8::1]:53'), ('bytes', socks_ip('2001:db8::1', 53))])
    recs.append([('kind', b'netaddr'), ('text', b'dns.test:53'), ('bytes', socks_name('dns.test', 53))])
    recs.append([('kind', b'netaddr-invalid'), ('text', ('a' * 256 + '.test:53').encode()),
                 ('error', ('shadowquic: invalid address: ' + 'a' * 256 + '.test:53').encode())])
    recs.append([('kind', b'control'), ('bytes', socks_ip('8.8.8.8', 53) + struct.pack('>H', 0x0102))])
    recs.append([('kind', b'control'), ('bytes', socks_name('dns.test', 5353) + struct.pack('>H', 65535))])
    recs.append([('kind', b'datagram'), ('bytes', struct.pack('>H', 7) + b'payload')])
    recs.append([('kind', b'stream-record'), ('size', struct.pack('>I', 65535)),
                 ('bytes', b'\xff\xff')])
    recs.append([('kind', b'stream-record'), ('size', struct.pack('>I', 3)), ('bytes', b'\x00\x03')])
    recs.append([('kind', b'stats'), ('lost', struct.pack('>Q', 3)), ('sent', struct.pack('>Q', 1000)),
                 ('rtt_ns', struct.pack('>Q', 1500000)), ('mtu', struct.pack('>H', 1350)),
                 ('bytes', conn_stats(3, 1000, 1.5, 1350))])
    recs.append([('kind', b'error-result'), ('bytes', b'\x01\x00')])
    recs.append([('kind', b'error-result-message'), ('message', b'nope'),
                 ('bytes', b'\x01\xff' + struct.pack('>I', 4) + b'nope')])
    recs.append([('kind', b'brutal-request'), ('rate', struct.pack('>Q', 20000000)),
                 ('bytes', bytes([EXTENSION]) + BRUTAL_OPCODE + brutal_frame(20000000, 0))])
    recs.append([('kind', b'brutal-response'), ('rate', struct.pack('>Q', 0)), ('declined', b'\x00'),
                 ('bytes', brutal_frame(0, 0))])
    recs.append([('kind', b'brutal-response'), ('rate', struct.pack('>Q', 50000000)), ('declined', b'\x01'),
                 ('bytes', brutal_frame(50000000, 1))])
    # A reader takes 8 to 64 body bytes, the rate being the first 8.
    recs.append([('kind', b'brutal-frame'), ('ok', b'\x01'), ('rate', struct.pack('>Q', 77)),
                 ('bytes', bytes([1, 0]) + struct.pack('>H', 64) + struct.pack('>Q', 77) + bytes(56))])
    recs.append([('kind', b'brutal-frame'), ('ok', b'\x00'), ('bytes', bytes([1, 0, 0, 7]) + bytes(7)),
                 ('error', b'shadowquic: invalid brutal negotiation')])
    recs.append([('kind', b'brutal-frame'), ('ok', b'\x00'), ('bytes', bytes([1, 0, 0, 65]) + bytes(65)),
                 ('error', b'shadowquic: invalid brutal negotiation')])
    recs.append([('kind', b'brutal-frame'), ('ok', b'\x00'), ('bytes', bytes([2, 0, 0, 8]) + bytes(8)),
                 ('error', b'shadowquic: unsupported brutal negotiation version')])
    recs.append([('kind', b'versions'), ('names', b' V1,rfc_9000,v2,2'),
                 ('versions', struct.pack('>II', V1, V2))])
    recs.append([('kind', b'versions'), ('names', b'V2,rfc_9000,v2'),
                 ('versions', struct.pack('>II', V2, V1))])
    recs.append([('kind', b'versions-invalid'), ('names', b'v3'),
                 ('error', b'unsupported QUIC version "v3" (supported: v1, v2)')])
    return recs


def render():
    lines = ['# generated by shadowquic_vectors.py; do not edit', '']
    for rec in records():
        lines += [f'{k}={v.hex()}' for k, v in rec]
        lines.append('')
    return '\n'.join(lines)


if __name__ == '__main__':
    if len(sys.argv) == 3 and sys.argv[1] == '--check':
        with open(sys.argv[2]) as f:
            if f.read() != render():
                sys.exit(sys.argv[2] + ' differs from the tables')
    else:
        sys.stdout.write(render())
