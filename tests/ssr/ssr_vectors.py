#!/usr/bin/python3
"""Writes ShadowsocksR obfuscation heads and protocol packets from the
protocols' description, with every source of chance fixed: hashlib and hmac
for MD5/SHA-1, zlib for CRC-32 and Adler-32, python3-cryptography for the AES
block, and RC4 written out here. Usage: ssr_vectors.py [OUT] (stdout without
OUT); with --check OUT it compares against the file.

The injected sources (the unit tests put the same ones into our code):
  crypto stream, seed c: byte i is (29*c + 11*i + 3) mod 256, i counting
      every cryptographic byte the layer draws, from 0.
  fast stream, seed f: splitmix64 over a state starting at f; random(n) is
      the next value mod n, u is (next >> 11) / 2**53. A choice among k
      pieces draws random(k) also for k = 1.
  clock: TIME, Unix seconds.
Draw order where the description leaves it open: a field's draws happen
where the field sits in its message; a length that a header must carry is
drawn before the header (auth_aes128's authentication padding before its
first byte).

Records (key=value lines, a blank line between records; bytes in hex):
  kind   xorshift | http | random_head | tls | proto | proto_udp
  ...    the inputs, then the bytes on the wire
"""
import base64, hashlib, hmac, struct, sys, zlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

TIME = 1700000000
M64 = (1 << 64) - 1


class Crypto:
    def __init__(self, seed):
        self.seed, self.i = seed, 0

    def take(self, n):
        out = bytes((29 * self.seed + 11 * (self.i + k) + 3) & 0xff for k in range(n))
        self.i += n
        return out


class Fast:
    def __init__(self, seed):
        self.state = seed & M64

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & M64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        return z ^ (z >> 31)

    def rand(self, n):
        return self.next() % n

    def u(self):
        return (self.next() >> 11) / float(1 << 53)


class XorShift:
    def __init__(self):
        self.s = [0, 0]

    def next(self):
        x, y = self.s
        self.s[0] = y
        x ^= (x << 23) & M64
        x ^= (x >> 17) ^ y ^ (y >> 26)
        self.s[1] = x
        return (x + y) & M64

    def init_bin(self, seed):
        b = (bytes(seed[:16]) + bytes(16))[:16]
        self.s = list(struct.unpack('<QQ', b))

    def init_bin_len(self, seed, length):
        b = bytearray((bytes(seed[:16]) + bytes(16))[:16])
        b[0:2] = struct.pack('<H', length & 0xffff)
        self.s = list(struct.unpack('<QQ', bytes(b)))
        for _ in range(4):
            self.next()


def rc4(key):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xff
        s[i], s[j] = s[j], s[i]
    state = [s, 0, 0]

    def xor(data):
        s, i, j = state
        out = bytearray()
        for b in data:
            i = (i + 1) & 0xff
            j = (j + s[i]) & 0xff
            s[i], s[j] = s[j], s[i]
            out.append(b ^ s[(s[i] + s[j]) & 0xff])
        state[1], state[2] = i, j
        return bytes(out)
    return xor


def kdf(password, n):
    out, prev = b'', b''
    while len(out) < n:
        prev = hashlib.md5(prev + password).digest()
        out += prev
    return out[:n]


def hm(alg, key, data):
    return hmac.new(key, data, alg).digest()


def b64(b):
    return base64.b64encode(b)


def le16(v):
    return struct.pack('<H', v & 0xffff)


def le32(v):
    return struct.pack('<I', v & 0xffffffff)


def be16(v):
    return struct.pack('>H', v)


def pattern(n, seed):
    return bytes((seed * 7 + i * 13 + 1) & 0xff for i in range(n))


# ---------------------------------------------------------------- obfs

USER_AGENT_COUNT = 250


def http_request(post, host, port, iv_size, param, data, cr, fa):
    """The request of a first write: (text before the User-Agent value, the
    User-Agent index or -1, text after it)."""
    head_len = len(data)
    if len(data) - iv_size - 30 > 64:
        head_len = min(len(data), iv_size + 30 + fa.rand(65))
    hosts, custom = host, None
    if param:
        if '#' in param:
            hosts, custom = param.split('#', 1)
            custom = custom.replace('\n', '\r\n').replace('\\n', '\r\n')
        else:
            hosts = param
    pieces = hosts.split(',')
    chosen = pieces[fa.rand(len(pieces))]
    out = b'POST /' if post else b'GET /'
    out += ''.join('%%%02x' % b for b in data[:head_len]).encode()
    out += b' HTTP/1.1\r\nHost: ' + chosen.encode()
    if port != 80:
        out += b':%d' % port
    out += b'\r\n'
    if custom is not None:
        return out + custom.encode() + b'\r\n\r\n' + data[head_len:], -1, b''
    before = out + b'User-Agent: '
    ua = fa.rand(USER_AGENT_COUNT)
    after = (b'\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n'
             b'Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n')
    if post:
        chars = b'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789'
        after += b'Content-Type: multipart/form-data; boundary='
        after += bytes(chars[fa.rand(62)] for _ in range(32)) + b'\r\n'
    after += b'DNT: 1\r\nConnection: keep-alive\r\n\r\n' + data[head_len:]
    return before, ua, after


def random_head(cr, fa):
    n = 4 + fa.rand(96)
    r = cr.take(n)
    return r + le32(~zlib.crc32(r) & 0xffffffff)


def ticket_auth(key, cid, msg):
    return hm('sha1', key + cid, msg)[:10]


def ticket_host(host, param, fa):
    src = param or host
    if src and src[-1] in '0123456789':
        src = ''
    pieces = src.split(',')
    return pieces[fa.rand(len(pieces))]


def client_hello(key, cid, host, param, cr, fa):
    rnd = struct.pack('>I', TIME) + cr.take(18)
    rnd += ticket_auth(key, cid, rnd)
    name = ticket_host(host, param, fa).encode()
    h = len(name)
    t = 16 * (8 + fa.rand(17))
    ext = b'\xff\x01\x00\x01\x00'
    ext += b'\x00\x00' + be16(h + 5) + be16(h + 3) + b'\x00' + be16(h) + name
    ext += b'\x00\x17\x00\x00'
    ext += b'\x00\x23' + be16(t) + cr.take(t)
    ext += b'\x00\x0d\x00\x16\x00\x14' + bytes.fromhex('0601060305010503040104030301030302010203')
    ext += b'\x00\x05\x00\x05\x01\x00\x00\x00\x00'
    ext += b'\x00\x12\x00\x00' + b'\x75\x50\x00\x00'
    ext += b'\x00\x0b\x00\x02\x01\x00' + b'\x00\x0a\x00\x06\x00\x04\x00\x17\x00\x18'
    assert len(ext) == 81 + h + t
    suites = bytes.fromhex('c02bc02fcca9cca8cc14cc13c00ac014c009c013009c0035002f000a')
    body = b'\x03\x03' + rnd + b'\x20' + cid + b'\x00\x1c' + suites + b'\x01\x00' + be16(len(ext)) + ext
    assert len(body) == 182 + h + t
    return b'\x16\x03\x01' + be16(len(body) + 4) + b'\x01\x00' + be16(len(body)) + body


def record(data):
    return b'\x17\x03\x03' + be16(len(data)) + data


def records(data, fa):
    out = b''
    while len(data) > 2048:
        n = min(len(data), 100 + fa.rand(4096))
        out += record(data[:n])
        data = data[n:]
    if data:
        out += record(data)
    return out


def server_flight(key, cid, cr):
    """A server's first flight: ServerHello with an authenticated random,
    ChangeCipherSpec and Finished, the last 10 bytes authenticating all."""
    rnd = struct.pack('>I', TIME) + cr.take(18)
    rnd += ticket_auth(key, cid, rnd)
    hello = b'\x03\x03' + rnd + b'\x20' + cid + b'\xc0\x2f\x00' + b'\x00\x09\xff\x01\x00\x01\x00\x00\x17\x00\x00'
    out = b'\x16\x03\x03' + be16(len(hello) + 4) + b'\x02\x00' + be16(len(hello)) + hello
    assert out[11:43] == rnd
    out += b'\x14\x03\x03\x00\x01\x01' + b'\x16\x03\x03\x00\x20' + cr.take(22)
    return out + ticket_auth(key, cid, out)


# ---------------------------------------------------------------- protocols

OVERHEAD = {'origin': 0, 'auth_sha1_v4': 7, 'auth_aes128_md5': 9, 'auth_aes128_sha1': 9,
            'auth_chain_a': 4, 'auth_chain_b': 4}


def head_size(data, default=30):
    if len(data) < 2:
        return default
    t = data[0] & 7
    if t == 1:
        return 7
    if t == 4:
        return 19
    if t == 3:
        return 4 + data[1]
    return default


def data_length(data, fa):
    return min(len(data), head_size(data) + fa.rand(32))


class Identity:
    def __init__(self, cr, fa):
        self.client_id = cr.take(4)
        self.conn_id = ((fa.next() >> 32) & 0xffffff) + 1

    def auth(self):
        return le32(TIME) + self.client_id + le32(self.conn_id)

    def encrypted(self, user_key, salt, a, b):
        plain = le32(TIME) + self.client_id + le32(self.conn_id) + le16(a) + le16(b)
        key = kdf(b64(user_key) + salt, 16)
        enc = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).encryptor()
        return enc.update(plain) + enc.finalize()


def user_data(param, key, digest, cr):
    """(user key, user id) from protocol-param; digest None keeps the text."""
    user_key, user_id = b'', None
    items = param.split(':')
    if len(items) >= 2 and items[0].isdigit() and int(items[0]) <= 0xffffffff:
        user_id = le32(int(items[0]))
        user_key = digest(items[1].encode()) if digest else items[1].encode()
    if not user_key:
        user_key, user_id = key, cr.take(4)
    return user_key, user_id


def pad_sha1(n, cr):
    if n < 128:
        return bytes([n + 1]) + cr.take(n)
    return b'\xff' + be16(n + 3) + cr.take(n)


def pad_aes(n, cr):
    if n < 128:
        return bytes([n + 1]) + cr.take(n)
    return b'\xff' + le16(n + 3) + cr.take(n)


class SHA1V4:
    def __init__(self, key, iv, param, overhead, cr, fa):
        self.key, self.iv, self.cr, self.fa = key, iv, cr, fa
        self.ident = Identity(cr, fa)
        self.sent = False

    def rand_len(self, m):
        if m > 1200:
            return 0
        return self.fa.rand(256) if m > 400 else self.fa.rand(512)

    def encode(self, data):
        out = b''
        if not self.sent:
            d = data_length(data, self.fa)
            n = self.rand_len(d + 12)
            t = d + n + (29 if n < 128 else 31)
            crc = le32(zlib.crc32(be16(t) + b'auth_sha1_v4' + self.key))
            pkt = be16(t) + crc + pad_sha1(n, self.cr) + self.ident.auth() + data[:d]
            pkt += hm('sha1', self.iv + self.key, pkt)[:10]
            assert len(pkt) == t
            out += pkt
            data = data[d:]
            self.sent = True
        for i in range(0, len(data), 8100):
            out += self.packet(data[i:i + 8100], self.rand_len(len(data[i:i + 8100])), self.cr)
        return out

    @staticmethod
    def packet(c, n, cr):
        t = len(c) + n + (9 if n < 128 else 11)
        pkt = be16(t) + le16(zlib.crc32(be16(t)) & 0xffff) + pad_sha1(n, cr) + c
        return pkt + le32(zlib.adler32(pkt))

    def server_packets(self, payloads, cr, fa):
        return b''.join(self.packet(p, fa.rand(300), cr) for p in payloads)

    def server_decode(self, wire):
        """The server's reading of the client bytes: payload."""
        t = struct.unpack('>H', wire[:2])[0]
        assert wire[2:6] == le32(zlib.crc32(wire[:2] + b'auth_sha1_v4' + self.key))
        assert wire[t - 10:t] == hm('sha1', self.iv + self.key, wire[:t - 10])[:10]
        start = 6 + (wire[6] if wire[6] < 255 else struct.unpack('>H', wire[7:9])[0])
        out, wire = wire[start + 12:t - 10], wire[t:]
        while wire:
            t = struct.unpack('>H', wire[:2])[0]
            assert wire[2:4] == le16(zlib.crc32(wire[:2]) & 0xffff)
            assert wire[t - 4:t] == le32(zlib.adler32(wire[:t - 4]))
            start = 4 + (wire[4] if wire[4] < 255 else struct.unpack('>H', wire[5:7])[0])
            out, wire = out + wire[start:t - 4], wire[t:]
        return out


class AES128:
    def __init__(self, name, key, iv, param, overhead, cr, fa):
        self.alg = 'md5' if name.endswith('md5') else 'sha1'
        self.salt = name.encode()
        digest = (lambda b: hashlib.md5(b).digest()) if self.alg == 'md5' else (lambda b: hashlib.sha1(b).digest())
        self.key, self.iv, self.overhead, self.cr, self.fa = key, iv, overhead, cr, fa
        self.user_key, self.user_id = user_data(param, key, digest, cr)
        self.ident = None
        self.sent, self.pack_id = False, 1

    def start(self):
        self.ident = Identity(self.cr, self.fa)

    def mac(self, key, data):
        return hm(self.alg, key, data)

    def rand_len(self, c, w):
        if w >= 32768 - self.overhead:
            return 0
        r = 1451 - c
        if r == 0:
            return 0
        if r < 0:
            return int(self.fa.u() * (2911 - c)) if r > -1460 else self.fa.rand(32)
        if c > 900:
            return self.fa.rand(r)
        return int(self.fa.u() * r)

    def encode(self, data):
        out, w = b'', len(data)
        if not self.sent:
            d = data_length(data, self.fa)
            if d > 0:
                n = self.fa.rand(512) if d > 400 else self.fa.rand(1024)
                t = d + n + 35
                k = self.iv + self.key
                b0 = bytes([self.fa.rand(256)])
                pkt = b0 + self.mac(k, b0)[:6]
                mid = self.user_id + self.ident.encrypted(self.user_key, self.salt, t, n)
                pkt += mid + self.mac(k, mid)[:4] + self.cr.take(n) + data[:d]
                pkt += self.mac(self.user_key, pkt)[:4]
                assert len(pkt) == t
                out += pkt
            data = data[d:]
            self.sent = True
        for i in range(0, len(data), 8100):
            c = data[i:i + 8100]
            out += self.packet(c, self.rand_len(len(c), w), self.pack_id, self.cr)
            self.pack_id += 1
        return out

    def packet(self, c, n, i, cr):
        k = self.user_key + le32(i)
        t = len(c) + n + (9 if n < 128 else 11)
        pkt = le16(t)
        pkt += self.mac(k, pkt)[:2] + pad_aes(n, cr) + c
        return pkt + self.mac(k, pkt)[:4]

    def server_packets(self, payloads, cr, fa):
        return b''.join(self.packet(p, fa.rand(300), i + 1, cr) for i, p in enumerate(payloads))

    def server_decode(self, wire):
        k = self.iv + self.key
        assert wire[1:7] == self.mac(k, wire[:1])[:6]
        assert wire[27:31] == self.mac(k, wire[7:27])[:4]
        assert wire[7:11] == self.user_id
        key = kdf(b64(self.user_key) + self.salt, 16)
        dec = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).decryptor()
        plain = dec.update(wire[11:27]) + dec.finalize()
        t, n = struct.unpack('<HH', plain[12:16])
        assert wire[t - 4:t] == self.mac(self.user_key, wire[:t - 4])[:4]
        out, wire, i = wire[31 + n:t - 4], wire[t:], 1
        while wire:
            kk = self.user_key + le32(i)
            t = struct.unpack('<H', wire[:2])[0]
            assert wire[2:4] == self.mac(kk, wire[:2])[:2]
            assert wire[t - 4:t] == self.mac(kk, wire[:t - 4])[:4]
            start = 4 + (wire[4] if wire[4] < 255 else struct.unpack('<H', wire[5:7])[0])
            out, wire, i = out + wire[start:t - 4], wire[t:], i + 1
        return out

    def encode_packet(self, p):
        return p + self.user_id + self.mac(self.user_key, p + self.user_id)[:4]

    def server_datagram(self, p):
        return p + self.mac(self.key, p)[:4]


class Chain:
    def __init__(self, name, key, iv, param, overhead, cr, fa):
        self.b = name == 'auth_chain_b'
        self.salt = name.encode()
        self.key, self.iv, self.overhead, self.cr, self.fa = key, iv, overhead, cr, fa
        self.user_key, self.user_id = user_data(param, key, None, cr)
        self.sent, self.pack_id = False, 1
        self.rnd = XorShift()
        if self.b:
            g = XorShift()
            g.init_bin(key)
            self.list1 = sorted(g.next() % 2340 % 2040 % 1440 for _ in range(g.next() % 8 + 4))
            self.list2 = sorted(g.next() % 2340 % 2040 % 1440 for _ in range(g.next() % 16 + 8))

    def start(self):
        self.ident = Identity(self.cr, self.fa)

    @staticmethod
    def tail(n, g):
        if n > 1300:
            return g.next() % 31
        if n > 900:
            return g.next() % 127
        if n > 400:
            return g.next() % 521
        return g.next() % 1021

    def rand_len(self, n, h, g):
        if not self.b:
            if n > 1440:
                return 0
            g.init_bin_len(h, n)
            return self.tail(n, g)
        t = n + self.overhead
        if n >= 1440:
            return 0
        g.init_bin_len(h, n)
        lst = self.list1
        q = next((i for i, v in enumerate(lst) if v >= t), len(lst))
        f = q + g.next() % len(lst)
        if f < len(lst):
            return lst[f] - t
        lst = self.list2
        q = next((i for i, v in enumerate(lst) if v >= t), len(lst))
        f = q + g.next() % len(lst)
        if f < len(lst):
            return lst[f] - t
        if f < q + len(lst) - 1:
            return 0
        return self.tail(n, g)

    @staticmethod
    def start_pos(r, g):
        return (g.next() % 8589934609) % r

    def header(self):
        r = self.cr.take(4)
        c0 = hm('md5', self.iv + self.key, r)
        out = r + c0[:8]
        mid = bytes(a ^ b for a, b in zip(self.user_id, c0[8:12]))
        mid += self.ident.encrypted(self.user_key, self.salt, self.overhead, 0)
        out += mid
        s0 = hm('md5', self.user_key, mid)
        out += s0[:4]
        assert len(out) == 36
        self.last_client, self.last_server = c0, s0
        k = kdf(b64(self.user_key) + b64(c0), 16)
        self.enc, self.dec_key = rc4(k), k
        return out

    def packet(self, c, i, enc, last, g, cr):
        """(packet, its MAC)."""
        enc_c = enc(c)
        k = self.user_key + le32(i)
        out = le16(len(c) ^ struct.unpack('<H', last[14:16])[0])
        r = self.rand_len(len(c), last, g)
        if not c:
            out += cr.take(r)
        elif r == 0:
            out += enc_c
        else:
            p = self.start_pos(r, g)
            out += cr.take(p) + enc_c + cr.take(r - p)
        h = hm('md5', k, out)
        return out + h[:2], h

    def encode(self, data):
        out = b''
        if not self.sent:
            d = data_length(data, self.fa)
            out += self.header()
            pkt, self.last_client = self.packet(data[:d], self.pack_id, self.enc, self.last_client, self.rnd, self.cr)
            self.pack_id += 1
            out += pkt
            data = data[d:]
            self.sent = True
        for i in range(0, len(data), 2800):
            pkt, self.last_client = self.packet(data[i:i + 2800], self.pack_id, self.enc, self.last_client,
                                                self.rnd, self.cr)
            self.pack_id += 1
            out += pkt
        return out

    def server_packets(self, payloads, cr, fa):
        """The server's packets; the first carries 2 leading bytes the client drops."""
        enc, last, g, out = rc4(self.dec_key), self.last_server, XorShift(), b''
        for i, p in enumerate(payloads):
            if i == 0:
                p = b'\x00\x00' + p
            pkt, last = self.packet(p, i + 1, enc, last, g, cr)
            out += pkt
        return out

    def server_decode(self, wire):
        """The server's reading of the client bytes."""
        r = wire[:4]
        c0 = hm('md5', self.iv + self.key, r)
        assert wire[4:12] == c0[:8]
        uid = bytes(a ^ b for a, b in zip(wire[12:16], c0[8:12]))
        assert uid == self.user_id
        assert wire[32:36] == hm('md5', self.user_key, wire[12:32])[:4]
        dec, last, g, i, out, wire = rc4(kdf(b64(self.user_key) + b64(c0), 16)), c0, XorShift(), 1, b'', wire[36:]
        while wire:
            c = struct.unpack('<H', wire[:2])[0] ^ struct.unpack('<H', last[14:16])[0]
            r = self.rand_len(c, last, g)
            h = hm('md5', self.user_key + le32(i), wire[:2 + r + c])
            assert wire[2 + r + c:4 + r + c] == h[:2]
            start = 2 + (self.start_pos(r, g) if c and r else 0)
            out += dec(wire[start:start + c])
            last, wire, i = h, wire[4 + r + c:], i + 1
        return out

    def encode_packet(self, p):
        q = self.cr.take(3)
        m = hm('md5', self.key, q)
        g = XorShift()
        g.init_bin(m)
        r = g.next() % 127
        out = rc4(kdf(b64(self.user_key) + b64(m), 16))(p) + self.cr.take(r) + q
        out += bytes(a ^ b for a, b in zip(self.user_id, m[:4]))
        return out + hm('md5', self.user_key, out)[:1]

    def server_datagram(self, p, cr):
        seven = cr.take(7)
        m = hm('md5', self.key, seven)
        g = XorShift()
        g.init_bin(m)
        r = g.next() % 127
        out = rc4(kdf(b64(self.user_key) + b64(m), 16))(p) + cr.take(r) + seven
        return out + hm('md5', self.user_key, out)[:1]


def make_protocol(name, key, iv, param, obfs_overhead, cr, fa):
    overhead = obfs_overhead + OVERHEAD[name]
    if name == 'auth_sha1_v4':
        return SHA1V4(key, iv, param, overhead, cr, fa)
    if name.startswith('auth_aes128'):
        p = AES128(name, key, iv, param, overhead, cr, fa)
    else:
        p = Chain(name, key, iv, param, overhead, cr, fa)
    p.start()
    return p


# ---------------------------------------------------------------- records

KEY = bytes(range(0x40, 0x60))  # an aes-256-cfb key
IV = bytes(range(0xa0, 0xb0))
ADDR = bytes([1, 127, 0, 0, 1, 0x1f, 0x90])
WRITES = [500, 1451, 2800, 8100, 20000]


def rec(**kw):
    lines = []
    for k, v in kw.items():
        if isinstance(v, bytes):
            v = v.hex()
        lines.append('%s=%s' % (k, v))
    return '\n'.join(lines)


def records_all():
    out = []
    for seed, length in ((bytes(range(16)), 5), (bytes(range(16)), 65541), (b'\x01\x02\x03', 1000),
                         (bytes(range(20)), 0), (b'', -1), (bytes(range(3, 19)), -1)):
        g = XorShift()
        if length < 0:
            g.init_bin(seed)
        else:
            g.init_bin_len(seed, length)
        vals = b''.join(struct.pack('<Q', g.next()) for _ in range(6))
        out.append(rec(kind='xorshift', seed=seed, length=length, out=vals))

    cases = [(False, 'server.example', 8388, 16, '', 111), (True, 'server.example', 80, 16, '', 0),
             (False, 'server.example', 443, 16, 'a.example,b.example', 110),
             (True, 'server.example', 8388, 0, 'cdn.example#Accept: */*\\nX-Test: 1', 200),
             (False, '192.0.2.1', 8080, 16, '#X-One: 1', 40), (True, 'server.example', 8388, 16, 'one.example', 300)]
    for i, (post, host, port, ivs, param, n) in enumerate(cases):
        cr, fa = Crypto(i + 1), Fast(100 + i)
        data = pattern(n, i)
        before, ua, after = http_request(post, host, port, ivs, param, data, cr, fa)
        out.append(rec(kind='http', post=int(post), host=host, port=port, ivsize=ivs, param=param.encode(),
                       fseed=100 + i, data=data, before=before, ua=ua, after=after))

    for i in range(3):
        cr, fa = Crypto(10 + i), Fast(200 + i)
        out.append(rec(kind='random_head', cseed=10 + i, fseed=200 + i, wire=random_head(cr, fa)))

    for i, (host, param) in enumerate((('server.example', ''), ('192.0.2.7', ''),
                                      ('server.example', 'one.example,two.example'))):
        cr, fa = Crypto(20 + i), Fast(300 + i)
        cid = Crypto(90 + i).take(32)
        key = KEY[:16 + 8 * i]
        hello = client_hello(key, cid, host, param, cr, fa)
        # The writes are pattern(3000, i) before the handshake ends and
        # pattern(5000, i + 1) after it; the server sends pattern(6000, i + 2).
        first = pattern(3000, i)
        flight = server_flight(key, cid, Crypto(70 + i))
        finish = b'\x14\x03\x03\x00\x01\x01\x16\x03\x03\x00\x20' + cr.take(22)
        finish += ticket_auth(key, cid, finish)
        finish += record(first)
        second = pattern(5000, i + 1)
        later = records(second, fa)
        payload = pattern(6000, i + 2)
        srv = records(payload, Fast(400 + i))
        out.append(rec(kind='tls', host=host, param=param.encode(), key=key, cseed=20 + i, fseed=300 + i,
                       clientid=cid, hello=hello, flight=flight, finish=finish, later=later, server=srv))

    params = {'auth_sha1_v4': '', 'auth_aes128_md5': '', 'auth_aes128_sha1': '77:user secret',
              'auth_chain_a': '1234:chain key', 'auth_chain_b': ''}
    for j, (name, param) in enumerate(params.items()):
        for ivs, obfs_overhead in ((16, 0), (0, 5)):
            iv = IV[:ivs]
            cseed, fseed = 30 + j, 500 + j * 7 + ivs
            cr, fa = Crypto(cseed), Fast(fseed)
            p = make_protocol(name, KEY, iv, param, obfs_overhead, cr, fa)
            # Writes 1 to 5 are pattern(WRITES[k - 1], k - 1).
            writes = [ADDR] + [pattern(n, k) for k, n in enumerate(WRITES)]
            fields = dict(kind='proto', name=name, key=KEY, iv=iv, param=param.encode(), overhead=obfs_overhead,
                          cseed=cseed, fseed=fseed)
            wire_all = b''
            for k, w in enumerate(writes):
                enc = p.encode(w)
                if k == 0:
                    fields['in0'] = w
                if len(w) < 8000:
                    fields['out%d' % k] = enc
                else:  # the long writes by their length and SHA-256
                    fields['out%d' % k] = '%d:%s' % (len(enc), hashlib.sha256(enc).hexdigest())
                wire_all += enc
            assert p.server_decode(wire_all) == b''.join(writes)
            payloads = [pattern(300, 5), pattern(3000, 6), pattern(7, 7)]
            fields['server'] = p.server_packets(payloads, Crypto(60 + j), Fast(700 + j))
            fields['payload'] = b''.join(payloads)
            out.append(rec(**fields))

    for j, name in enumerate(('auth_aes128_md5', 'auth_aes128_sha1', 'auth_chain_a', 'auth_chain_b')):
        param = '' if j % 2 == 0 else '9:dgram key'
        cseed = 40 + j
        cr, fa = Crypto(cseed), Fast(0)
        overhead = OVERHEAD[name]
        p = AES128(name, KEY, b'', param, overhead, cr, fa) if name.startswith('auth_aes128') \
            else Chain(name, KEY, b'', param, overhead, cr, fa)
        up = ADDR + pattern(100, j)
        down = ADDR + pattern(60, j + 1)
        srv = p.server_datagram(down) if name.startswith('auth_aes128') else p.server_datagram(down, Crypto(80 + j))
        out.append(rec(kind='proto_udp', name=name, key=KEY, param=param.encode(), cseed=cseed, payload=up,
                       wire=p.encode_packet(up), server=srv, server_payload=down))
    return out


def main(argv):
    text = '# generated by ssr_vectors.py; do not edit\n\n' + '\n\n'.join(records_all()) + '\n'
    if len(argv) > 2 and argv[1] == '--check':
        with open(argv[2]) as f:
            if f.read() != text:
                sys.exit('%s differs from what the fixture writes' % argv[2])
        return
    if len(argv) > 1:
        with open(argv[1], 'w') as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == '__main__':
    main(sys.argv)
