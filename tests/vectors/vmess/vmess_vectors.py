#!/usr/bin/env python3
"""VMess vectors, written from the wire format in docs/architecture.md
("The VMess wire format"): with fixed times, randoms and padding, the AEAD
and legacy request headers, responses, body chunks of each security with and
without global padding and authenticated lengths, XUDP frames and packet-addr
datagrams.

Without arguments prints the records; --check FILE compares with FILE and
also opens every record again with this file's own readers;
--decode FILE opens the records of FILE (written by another encoder) and
fails when one does not open to its stated plain fields."""
import hashlib
import hmac
import ipaddress
import struct
import sys
import uuid as uuidlib
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
try:
    from cryptography.hazmat.decrepit.ciphers.modes import CFB
except ImportError:
    CFB = modes.CFB
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305


# ----------------------------------------------------------------- keys

def cmd_key(uid):
    return hashlib.md5(uid + b'c48619fe-8f02-49e0-b9e9-edf763e17e21').digest()


class NestedHash:
    """A hash object whose function is HMAC under the path's last element,
    itself over the hash of the shorter path; the root is HMAC-SHA-256 keyed
    "VMess AEAD KDF"."""
    block_size = 64
    digest_size = 32

    def __init__(self, path, data=b''):
        self.path = path
        self.data = bytearray(data)

    def update(self, b):
        self.data += b

    def copy(self):
        return NestedHash(self.path, bytes(self.data))

    def digest(self):
        if not self.path:
            return hmac.new(b'VMess AEAD KDF', bytes(self.data), hashlib.sha256).digest()
        below = self.path[:-1]
        return hmac.new(self.path[-1], bytes(self.data), lambda d=b'': NestedHash(below, d)).digest()


def kdf(key, *path):
    return NestedHash([p if isinstance(p, bytes) else p.encode() for p in path], key).digest()


def kdf16(key, *path):
    return kdf(key, *path)[:16]


def alter_ids(primary, count):
    out, prev = [], primary
    for _ in range(count):
        m = prev + b'16167dc8-16b6-4e6d-b8bb-65dd68113a81'
        while True:
            nid = hashlib.md5(m).digest()
            if nid != prev:
                break
            m += b'533eff8a-4113-4b10-b5ce-0f5d76b98cd2'
        out.append(nid)
        prev = nid
    return out


def fnv1a(b):
    h = 0x811c9dc5
    for c in b:
        h = ((h ^ c) * 0x01000193) & 0xffffffff
    return h


def aes_ecb(key, block, decrypt=False):
    c = Cipher(algorithms.AES(key), modes.ECB())
    o = c.decryptor() if decrypt else c.encryptor()
    return o.update(block) + o.finalize()


def cfb(key, iv, decrypt=False):
    c = Cipher(algorithms.AES(key), CFB(iv))
    return c.decryptor() if decrypt else c.encryptor()


# ----------------------------------------------------------- addresses

def vaddr(host, port):
    """Port first, then 1 IPv4, 2 name, 3 IPv6."""
    p = struct.pack('>H', port)
    try:
        ip = ipaddress.ip_address(host)
        return p + (b'\x01' if ip.version == 4 else b'\x03') + ip.packed
    except ValueError:
        n = host.encode()
        return p + b'\x02' + bytes([len(n)]) + n


def read_vaddr(b):
    port = struct.unpack('>H', b[:2])[0]
    t = b[2]
    if t == 1:
        return str(ipaddress.ip_address(b[3:7])), port, 7
    if t == 3:
        return str(ipaddress.ip_address(b[3:19])), port, 19
    if t == 2:
        n = b[3]
        return b[4:4 + n].decode(), port, 4 + n
    raise ValueError('address type')


# ------------------------------------------------------------- headers

def plain_request(iv, key, v, opt, sec, cmd, host, port, padding):
    b = bytes([1]) + iv + key + bytes([v, opt, (len(padding) << 4) | sec, 0, cmd])
    if cmd != 3:
        b += vaddr(host, port)
    b += padding
    return b + struct.pack('>I', fnv1a(b))


def read_plain_request(b):
    assert b[0] == 1
    f = dict(iv=b[1:17], key=b[17:33], v=b[33], opt=b[34], sec=b[35] & 15, cmd=b[37])
    plen = b[35] >> 4
    at = 38
    f['host'], f['port'] = None, 0
    if f['cmd'] != 3:
        f['host'], f['port'], n = read_vaddr(b[at:])
        at += n
    f['padding'] = b[at:at + plen]
    at += plen
    assert struct.unpack('>I', b[at:at + 4])[0] == fnv1a(b[:at]), 'request checksum'
    return f, at + 4


def seal_aead(ck, plain, t, rnd, nonce):
    aid = struct.pack('>Q', t) + rnd
    aid += struct.pack('>I', zlib.crc32(aid))
    aid = aes_ecb(kdf16(ck, 'AES Auth ID Encryption'), aid)
    lk = kdf16(ck, 'VMess Header AEAD Key_Length', aid, nonce)
    ln = kdf(ck, 'VMess Header AEAD Nonce_Length', aid, nonce)[:12]
    hk = kdf16(ck, 'VMess Header AEAD Key', aid, nonce)
    hn = kdf(ck, 'VMess Header AEAD Nonce', aid, nonce)[:12]
    return (aid + AESGCM(lk).encrypt(ln, struct.pack('>H', len(plain)), aid) + nonce +
            AESGCM(hk).encrypt(hn, plain, aid))


def open_aead(ck, b):
    aid = b[:16]
    plainid = aes_ecb(kdf16(ck, 'AES Auth ID Encryption'), aid, decrypt=True)
    assert struct.unpack('>I', plainid[12:])[0] == zlib.crc32(plainid[:12]), 'auth id crc'
    t = struct.unpack('>Q', plainid[:8])[0]
    nonce = b[34:42]
    lk = kdf16(ck, 'VMess Header AEAD Key_Length', aid, nonce)
    ln = kdf(ck, 'VMess Header AEAD Nonce_Length', aid, nonce)[:12]
    n = struct.unpack('>H', AESGCM(lk).decrypt(ln, b[16:34], aid))[0]
    hk = kdf16(ck, 'VMess Header AEAD Key', aid, nonce)
    hn = kdf(ck, 'VMess Header AEAD Nonce', aid, nonce)[:12]
    return t, AESGCM(hk).decrypt(hn, b[42:42 + n + 16], aid), 42 + n + 16


def time_iv(t):
    return hashlib.md5(struct.pack('>Q', t) * 4).digest()


def seal_legacy(primary, auth_id, plain, t):
    auth = hmac.new(auth_id, struct.pack('>Q', t), hashlib.md5).digest()
    e = cfb(cmd_key(primary), time_iv(t))
    return auth + e.update(plain) + e.finalize()


def open_legacy(primary, ids, b, t):
    assert any(hmac.new(i, struct.pack('>Q', t), hashlib.md5).digest() == b[:16] for i in ids), 'legacy auth'
    d = cfb(cmd_key(primary), time_iv(t), decrypt=True)
    return d.update(b[16:]) + d.finalize()


def response_keys(key, iv, aead):
    if aead:
        return hashlib.sha256(key).digest()[:16], hashlib.sha256(iv).digest()[:16]
    return hashlib.md5(key).digest(), hashlib.md5(iv).digest()


def seal_response(rk, riv, v, aead):
    plain = bytes([v, 0, 0, 0])
    if not aead:
        e = cfb(rk, riv)
        return e.update(plain) + e.finalize()
    lk, ln = kdf16(rk, 'AEAD Resp Header Len Key'), kdf(riv, 'AEAD Resp Header Len IV')[:12]
    hk, hn = kdf16(rk, 'AEAD Resp Header Key'), kdf(riv, 'AEAD Resp Header IV')[:12]
    return AESGCM(lk).encrypt(ln, struct.pack('>H', 4), None) + AESGCM(hk).encrypt(hn, plain, None)


def open_response(rk, riv, b, aead):
    if not aead:
        d = cfb(rk, riv, decrypt=True)
        p = d.update(b[:4])
        return p[0], 4 + p[3]
    lk, ln = kdf16(rk, 'AEAD Resp Header Len Key'), kdf(riv, 'AEAD Resp Header Len IV')[:12]
    hk, hn = kdf16(rk, 'AEAD Resp Header Key'), kdf(riv, 'AEAD Resp Header IV')[:12]
    n = struct.unpack('>H', AESGCM(lk).decrypt(ln, b[:18], None))[0]
    p = AESGCM(hk).decrypt(hn, b[18:18 + n + 16], None)
    return p[0], 18 + n + 16


# -------------------------------------------------------------- chunks

S, M, P, A = 0x01, 0x04, 0x08, 0x10
LEGACY, GCM, CHACHA, NONE = 1, 3, 4, 5


def chacha_key(k16):
    a = hashlib.md5(k16).digest()
    return a + hashlib.md5(a).digest()


class Shake:
    def __init__(self, iv):
        self.stream = hashlib.shake_128(iv).digest(1 << 16)
        self.at = 0

    def next(self):
        v = struct.unpack('>H', self.stream[self.at:self.at + 2])[0]
        self.at += 2
        return v


class Pads:
    """The padding bytes: one running counter modulo 251 over all chunks."""

    def __init__(self):
        self.k = 0

    def take(self, n):
        b = bytes((self.k + i) % 251 for i in range(n))
        self.k += n
        return b


class Body:
    def __init__(self, sec, opt, packet, key, iv, decrypt=False):
        self.sec, self.opt, self.iv = sec, opt, iv
        self.shake = Shake(iv) if opt & M else None
        self.stream_none = sec == NONE and not packet
        self.padding = bool(opt & M and opt & P) and not self.stream_none
        self.auth_len = bool(opt & A) and sec in (GCM, CHACHA)
        self.count = self.lcount = 0
        if sec == GCM:
            self.aead = AESGCM(key)
            if self.auth_len:
                self.laead = AESGCM(kdf16(key, 'auth_len'))
        elif sec == CHACHA:
            self.aead = ChaCha20Poly1305(chacha_key(key))
            if self.auth_len:
                self.laead = ChaCha20Poly1305(chacha_key(kdf16(key, 'auth_len')))
        elif sec == LEGACY:
            self.cfb = cfb(key, iv, decrypt)
        self.pads = Pads()

    def nonce(self, c):
        return struct.pack('>H', c) + self.iv[2:12]

    def overhead(self):
        return 16 if self.sec in (GCM, CHACHA) else 4 if self.sec == LEGACY else 0

    def seal(self, payload):
        pad = self.shake.next() % 64 if self.padding else 0
        size = len(payload) + self.overhead() + pad
        if self.auth_len:
            out = self.laead.encrypt(self.nonce(self.lcount), struct.pack('>H', size - 16), None)
            self.lcount += 1
        else:
            out = struct.pack('>H', size ^ (self.shake.next() if self.shake else 0))
        if self.sec in (GCM, CHACHA):
            out += self.aead.encrypt(self.nonce(self.count), payload, None)
            self.count += 1
        elif self.sec == LEGACY:
            out += struct.pack('>I', fnv1a(payload)) + payload
        else:
            out += payload
        out += self.pads.take(pad)
        if self.sec == LEGACY:
            out = self.cfb.update(out)
        return out

    def open_all(self, wire):
        """The payloads of wire, up to and including the empty end chunk."""
        out, at = [], 0
        while at < len(wire):
            sb = 18 if self.auth_len else 2
            head = wire[at:at + sb]
            if self.sec == LEGACY:
                head = self.cfb.update(head)
            pad = self.shake.next() % 64 if self.padding else 0
            if self.auth_len:
                size = struct.unpack('>H', self.laead.decrypt(self.nonce(self.lcount), head, None))[0] + 16
                self.lcount += 1
            else:
                size = struct.unpack('>H', head)[0] ^ (self.shake.next() if self.shake else 0)
            body = wire[at + sb:at + sb + size]
            at += sb + size
            if self.sec == LEGACY:
                body = self.cfb.update(body)
            body = body[:len(body) - pad]
            if self.sec in (GCM, CHACHA):
                p = self.aead.decrypt(self.nonce(self.count), body, None)
                self.count += 1
            elif self.sec == LEGACY:
                assert struct.unpack('>I', body[:4])[0] == fnv1a(body[4:]), 'chunk checksum'
                p = body[4:]
            else:
                p = body
            out.append(p)
        return out


# ---------------------------------------------------------- datagrams

def xudp_frame(status, host, port, payload, gid=None):
    meta = b'\x00\x00' + bytes([status, 1, 2]) + vaddr(host, port) + (gid or b'')
    return struct.pack('>H', len(meta)) + meta + struct.pack('>H', len(payload)) + payload


def packet_addr(host, port, payload):
    ip = ipaddress.ip_address(host)
    return (b'\x01' if ip.version == 4 else b'\x02') + ip.packed + struct.pack('>H', port) + payload


# ------------------------------------------------------------- records

def pattern(n, step):
    return bytes((i * step + 7) % 256 for i in range(n))


UID = uuidlib.UUID('b831381d-6324-4d53-ad4f-8cda48b30811').bytes
T = 1700000000


def records():
    out = []
    out.append([('kind', b'kdf'), ('key', b'abc'), ('path', b'path one'), ('path', b'second'),
                ('out', kdf(b'abc', 'path one', 'second'))])
    out.append([('kind', b'kdf'), ('key', b''), ('out', kdf(b''))])
    out.append([('kind', b'alter'), ('uuid', UID)] + [('id', i) for i in alter_ids(UID, 3)])

    reqs = [
        (GCM, S | M, 1, 'example.com', 443, pattern(5, 3)),
        (CHACHA, S | M | P | A, 2, '1.2.3.4', 53, b''),
        (GCM, S | M, 3, None, 0, pattern(15, 5)),
        (NONE, S | M, 1, '2001:db8::1', 8080, pattern(1, 1)),
        (NONE, 0, 1, 'a.example', 80, b''),
    ]
    for i, (sec, opt, cmd, host, port, pad) in enumerate(reqs):
        iv, key = pattern(16, 11 + i), pattern(16, 13 + i)
        v = 0x40 + i
        plain = plain_request(iv, key, v, opt, sec, cmd, host, port, pad)
        rnd, nonce = pattern(4, 17 + i), pattern(8, 19 + i)
        rec = [('kind', b'aead'), ('uuid', UID), ('time', struct.pack('>Q', T + i)), ('iv', iv), ('key', key),
               ('v', bytes([v])), ('opt', bytes([opt])), ('sec', bytes([sec])), ('cmd', bytes([cmd])),
               ('addr', (f'{host}:{port}' if host and ':' not in host else f'[{host}]:{port}' if host else '').encode()),
               ('padding', pad), ('plain', plain), ('rand', rnd), ('nonce', nonce),
               ('sealed', seal_aead(cmd_key(UID), plain, T + i, rnd, nonce))]
        rk, riv = response_keys(key, iv, True)
        rec.append(('response', seal_response(rk, riv, v, True)))
        out.append(rec)

    ids = alter_ids(UID, 4)
    iv, key = pattern(16, 29), pattern(16, 31)
    plain = plain_request(iv, key, 0x77, S, LEGACY, 1, '10.0.0.1', 22, pattern(3, 2))
    rk, riv = response_keys(key, iv, False)
    out.append([('kind', b'legacy'), ('uuid', UID), ('alterids', b'\x04'), ('authid', ids[2]),
                ('time', struct.pack('>Q', T)), ('iv', iv), ('key', key), ('v', b'\x77'), ('plain', plain),
                ('sealed', seal_legacy(UID, ids[2], plain, T)), ('response', seal_response(rk, riv, 0x77, False))])

    payloads = [b'hello', pattern(300, 7), b'']
    cases = []
    for sec in (GCM, CHACHA, LEGACY, NONE):
        base = S if sec == LEGACY else S | M
        for extra in (0, P, A, P | A):
            cases.append((sec, base | extra, False))
    cases += [(GCM, S | M | P, True), (NONE, S | M | P, True), (CHACHA, S | M | A, True)]
    for i, (sec, opt, packet) in enumerate(cases):
        key, iv = pattern(16, 37 + i), pattern(16, 41 + i)
        b = Body(sec, opt, packet, key, iv)
        wire = b''.join(b.seal(p) for p in payloads)
        out.append([('kind', b'chunks'), ('sec', bytes([sec])), ('opt', bytes([opt])),
                    ('packet', bytes([packet])), ('key', key), ('iv', iv)] +
                   [('payload', p) for p in payloads] + [('wire', wire)])

    gid = pattern(8, 43)
    frames = [xudp_frame(1, '8.8.8.8', 53, b'query', gid), xudp_frame(2, '2001:db8::53', 5353, pattern(40, 3)),
              xudp_frame(2, 'dns.example', 53, b'')]
    out.append([('kind', b'xudp'), ('globalid', gid),
                ('addr', b'8.8.8.8:53'), ('payload', b'query'),
                ('addr', b'[2001:db8::53]:5353'), ('payload', pattern(40, 3)),
                ('addr', b'dns.example:53'), ('payload', b''), ('wire', b''.join(frames))])
    out.append([('kind', b'packetaddr'), ('addr', b'1.1.1.1:53'), ('payload', b'abc'),
                ('wire', packet_addr('1.1.1.1', 53, b'abc'))])
    out.append([('kind', b'packetaddr'), ('addr', b'[2001:db8::2]:443'), ('payload', pattern(20, 9)),
                ('wire', packet_addr('2001:db8::2', 443, pattern(20, 9)))])
    return out


def render(recs):
    lines = ['# generated by vmess_vectors.py; do not edit', '']
    for r in recs:
        lines += [f'{k}={v.hex()}' for k, v in r]
        lines.append('')
    return '\n'.join(lines)


def parse(text):
    recs, cur = [], None
    for line in text.splitlines():
        if not line or line.startswith('#'):
            cur = None
            continue
        if cur is None:
            cur = []
            recs.append(cur)
        k, v = line.split('=', 1)
        cur.append((k, bytes.fromhex(v)))
    return recs


def get(r, k, nth=0):
    return [v for kk, v in r if kk == k][nth]


def getall(r, k):
    return [v for kk, v in r if kk == k]


def decode(recs):
    """Opens each record with the readers above; raises on any mismatch."""
    for r in recs:
        kind = get(r, 'kind')
        if kind == b'aead':
            uid = get(r, 'uuid')
            t, plain, n = open_aead(cmd_key(uid), get(r, 'sealed'))
            assert t == struct.unpack('>Q', get(r, 'time'))[0] and n == len(get(r, 'sealed'))
            f, size = read_plain_request(plain)
            assert size == len(plain) and f['iv'] == get(r, 'iv') and f['key'] == get(r, 'key')
            assert f['v'] == get(r, 'v')[0] and f['sec'] == get(r, 'sec')[0] and f['cmd'] == get(r, 'cmd')[0]
            rk, riv = response_keys(f['key'], f['iv'], True)
            v, n = open_response(rk, riv, get(r, 'response'), True)
            assert v == f['v'] and n == len(get(r, 'response'))
        elif kind == b'legacy':
            uid = get(r, 'uuid')
            t = struct.unpack('>Q', get(r, 'time'))[0]
            plain = open_legacy(uid, [uid] + alter_ids(uid, get(r, 'alterids')[0]), get(r, 'sealed'), t)
            f, size = read_plain_request(plain)
            assert size == len(plain) and f['key'] == get(r, 'key')
            rk, riv = response_keys(f['key'], f['iv'], False)
            v, n = open_response(rk, riv, get(r, 'response'), False)
            assert v == f['v'] and n == len(get(r, 'response'))
        elif kind == b'chunks':
            b = Body(get(r, 'sec')[0], get(r, 'opt')[0], bool(get(r, 'packet')[0]), get(r, 'key'), get(r, 'iv'),
                     decrypt=True)
            assert b.open_all(get(r, 'wire')) == getall(r, 'payload'), 'chunk payloads'


def main():
    if len(sys.argv) == 3 and sys.argv[1] == '--check':
        want = render(records())
        with open(sys.argv[2]) as f:
            have = f.read()
        if have.strip() != want.strip():
            sys.exit('vmess vectors differ from the fixture')
        decode(parse(have))
        return
    if len(sys.argv) == 3 and sys.argv[1] == '--decode':
        with open(sys.argv[2]) as f:
            decode(parse(f.read()))
        return
    print(render(records()))


if __name__ == '__main__':
    main()
