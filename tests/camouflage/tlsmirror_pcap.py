#!/usr/bin/env python3
"""Writes the two byte streams of one recorded TCP connection (JSON:
client_out, client_in as hex) as a pcap file of IPv4/TCP segments between
127.0.0.1:40000 and 127.0.0.1:443, so that a packet reader can dissect it.

Usage: tlsmirror_pcap.py IN.json OUT.pcap"""
import json
import struct
import sys

CLIENT, SERVER = (b'\x7f\x00\x00\x01', 40000), (b'\x7f\x00\x00\x02', 443)


def checksum(data):
    if len(data) % 2:
        data += b'\0'
    s = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def segment(src, dst, seq, ack, flags, payload):
    tcp = struct.pack('!HHIIBBHHH', src[1], dst[1], seq, ack, 5 << 4, flags, 65535, 0, 0) + payload
    pseudo = src[0] + dst[0] + struct.pack('!BBH', 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack('!H', checksum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(tcp), 0, 0x4000, 64, 6, 0, src[0], dst[0])
    ip = ip[:10] + struct.pack('!H', checksum(ip)) + ip[12:]
    return ip + tcp


def main():
    with open(sys.argv[1]) as f:
        w = json.load(f)
    out, inn = bytes.fromhex(w['client_out']), bytes.fromhex(w['client_in'])
    cseq, sseq = 1000, 5000
    pkts = [segment(CLIENT, SERVER, cseq, 0, 0x02, b''), segment(SERVER, CLIENT, sseq, cseq + 1, 0x12, b''),
            segment(CLIENT, SERVER, cseq + 1, sseq + 1, 0x10, b'')]
    cseq, sseq = cseq + 1, sseq + 1
    # Alternate chunks of both directions so that each side's answers
    # follow what they answer, more or less as on the wire.
    co, ci = 0, 0
    while co < len(out) or ci < len(inn):
        if co < len(out):
            chunk = out[co:co + 1400]
            pkts.append(segment(CLIENT, SERVER, cseq, sseq, 0x18, chunk))
            cseq, co = cseq + len(chunk), co + len(chunk)
        if ci < len(inn):
            chunk = inn[ci:ci + 1400]
            pkts.append(segment(SERVER, CLIENT, sseq, cseq, 0x18, chunk))
            sseq, ci = sseq + len(chunk), ci + len(chunk)
    with open(sys.argv[2], 'wb') as f:
        f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 101))  # raw IPv4 link type
        for i, p in enumerate(pkts):
            f.write(struct.pack('<IIII', i, 0, len(p), len(p)) + p)


if __name__ == '__main__':
    main()
