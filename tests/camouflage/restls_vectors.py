#!/usr/bin/env python3
"""Checks recorded Restls traffic from the wire format alone: the
session-id tag of the ClientHello (and that one flipped bit breaks it), the
record keys from both randoms, and every tagged record of each direction
in sequence order, with its masked header. The argument is a JSON file:
password, client_out / client_in (hex of what the client sent and got),
hs_out / hs_in (bytes of the handshake in each), script (the client's
record lengths), answers (what its records ask for)."""
import hashlib
import hmac
import json
import sys

HRR = bytes.fromhex('cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c')


def records(b):
    out, at = [], 0
    while at + 5 <= len(b):
        n = int.from_bytes(b[at + 3:at + 5], 'big')
        out.append(b[at:at + 5 + n])
        at += 5 + n
    return out


def mac(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def hello_tag(k, msg):
    m = bytearray(msg)
    m[55:71] = bytes(16)
    return mac(k, b'restls-hello' + bytes(m))[:16]


def open_record(key, seq, rec):
    if rec[0] != 23 or len(rec) < 25:
        return None
    s = seq.to_bytes(8, 'big')
    if not hmac.compare_digest(mac(key, s + rec[21:])[:16], rec[5:21]):
        return None
    m = hashlib.sha256(key + s).digest()[:4]
    h = bytes(a ^ b for a, b in zip(rec[21:25], m))
    n = int.from_bytes(h[:2], 'big')
    assert n <= len(rec) - 25, 'data length past the record'
    return h[2], h[3], rec[25:25 + n]


def main():
    v = json.load(open(sys.argv[1]))
    out, inp = bytes.fromhex(v['client_out']), bytes.fromhex(v['client_in'])
    k = hashlib.sha256(v['password'].encode()).digest()
    ch = records(out)[0]
    msg = ch[5:]
    assert msg[0] == 1 and msg[38] == 32, 'no 32-byte session id'
    assert hello_tag(k, msg) == msg[55:71], 'hello tag'
    flipped = bytearray(msg)
    flipped[100] ^= 1
    assert hello_tag(k, bytes(flipped)) != msg[55:71], 'a flipped bit keeps the tag'
    print('ok hello tag')
    sr = None
    for r in records(inp[:v['hs_in']]):
        if r[0] == 22 and r[5] == 2 and r[11:43] != HRR:
            sr = r[11:43]
            break
    assert sr, 'no ServerHello'
    base = mac(k, b'restls-keys' + msg[6:38] + sr)
    c2s, s2c = mac(base, b'c2s'), mac(base, b's2c')
    sent = records(out[v['hs_out']:])
    for i, r in enumerate(sent):
        o = open_record(c2s, i, r)
        assert o, 'client record %d does not open' % i
        if i < len(v['script']):
            assert len(r) - 5 == v['script'][i], 'client record %d is %d long' % (i, len(r) - 5)
            want = v['answers'][i]
            assert (o[0], o[1]) == ((1, want) if want else (0, 0)), 'client record %d command' % i
    print('ok c2s records', len(sent))
    got = records(inp[v['hs_in']:])
    seq = 0
    for r in got:
        o = open_record(s2c, seq, r)
        if o is None:
            assert seq == 0, 'server record %d does not open' % seq
            continue  # the real site's late records
        seq += 1
    assert seq > 0, 'no server record opens'
    print('ok s2c records', seq)


main()
