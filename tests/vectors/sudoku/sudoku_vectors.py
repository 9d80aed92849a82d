#!/usr/bin/env python3
"""Golden bytes of the sudoku codec, built from the wire rules and the fixed
constants of docs/architecture.md alone: the grids, the identifying clue
sets, the key-seeded shuffle, the layouts, table hints and digests, the
hint-group and packed encodings with injected generator seeds, and records
of both ciphers with injected counters.

Without arguments prints the records; --check FILE compares with FILE."""
import base64
import hashlib
import hmac
import itertools
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

M64 = (1 << 64) - 1
M31 = (1 << 31) - 1


# ---- grids and clue sets -------------------------------------------------

def all_grids():
    out = []
    g = [0] * 16

    def ok(cell, d):
        r, c = divmod(cell, 4)
        for k in range(cell):
            kr, kc = divmod(k, 4)
            if g[k] == d and (kr == r or kc == c or (kr // 2 == r // 2 and kc // 2 == c // 2)):
                return False
        return True

    def rec(cell):
        if cell == 16:
            out.append(tuple(g))
            return
        for d in (1, 2, 3, 4):
            if ok(cell, d):
                g[cell] = d
                rec(cell + 1)
        g[cell] = 0

    rec(0)
    return out


GRIDS = all_grids()
CLUES = list(itertools.combinations(range(16), 4))


def identifying():
    ids = [[] for _ in GRIDS]
    for si, s in enumerate(CLUES):
        count = {}
        for g in GRIDS:
            k = tuple(g[c] for c in s)
            count[k] = count.get(k, 0) + 1
        for gi, g in enumerate(GRIDS):
            if count[tuple(g[c] for c in s)] == 1:
                ids[gi].append(si)
    return ids


IDS = identifying()

# ---- shuffle --------------------------------------------------------------

COOKED = [int.from_bytes(hashlib.sha256(b'sudoku cooked word %d' % i).digest()[:8], 'big') for i in range(607)]
PM_ZERO = 89482311


def pm(x):
    hi, lo = x // 44488, x % 44488
    x = 48271 * lo - 3399 * hi
    if x < 0:
        x += M31
    return x


class Shuffle:
    def __init__(self, seed):
        self.tap, self.feed = 0, 334
        r = abs(seed) % M31
        if seed < 0:
            r = -r
        if r < 0:
            r += M31
        if r == 0:
            r = PM_ZERO
        x = r
        self.vec = [0] * 607
        for i in range(-20, 607):
            x = pm(x)
            if i >= 0:
                u = (x << 40) & M64
                x = pm(x)
                u ^= (x << 20) & M64
                x = pm(x)
                u ^= x
                u ^= COOKED[i]
                self.vec[i] = u

    def u64(self):
        self.tap = (self.tap - 1) % 607
        self.feed = (self.feed - 1) % 607
        v = (self.vec[self.feed] + self.vec[self.tap]) & M64
        self.vec[self.feed] = v
        return v

    def u32(self):
        return (self.u64() & ((1 << 63) - 1)) >> 31

    def below(self, n):
        r = self.u32()
        p = r * n
        if p & 0xFFFFFFFF < n:
            t = ((1 << 32) - n) % n
            while p & 0xFFFFFFFF < t:
                r = self.u32()
                p = r * n
        return p >> 32


def shuffle_seed(key):
    return int.from_bytes(hashlib.sha256(key).digest()[:8], 'big', signed=True)


def shuffled(key):
    g = list(GRIDS)
    r = Shuffle(shuffle_seed(key))
    for i in range(287, 0, -1):
        j = r.below(i + 1)
        g[i], g[j] = g[j], g[i]
    return g


# ---- layouts --------------------------------------------------------------

class Layout:
    pass


def ascii_layout():
    l = Layout()
    l.name = 'ascii'
    l.enc = [0x40 | g for g in range(64)]
    l.enc[63] = 0x0A
    l.is_hint = lambda b: bool(b & 0x40) or b == 0x0A
    l.dec = lambda b: 63 if b == 0x0A else b & 63
    l.pool = list(range(0x20, 0x40))
    l.marker = 0x3F
    return l


def entropy_layout():
    l = Layout()
    l.name = 'entropy'
    l.enc = [((g >> 4) << 5) | (g & 15) for g in range(64)]
    l.is_hint = lambda b: b & 0x90 == 0
    l.dec = lambda b: ((b >> 5) & 3) * 16 + (b & 15)
    l.pool = [x for i in range(8) for x in (0x80 | i, 0x10 | i)]
    l.marker = l.pool[0]
    return l


def custom_layout(pattern):
    p = pattern.strip().replace(' ', '').lower()
    xs = [7 - i for i, c in enumerate(p) if c == 'x']
    ps = [7 - i for i, c in enumerate(p) if c == 'p']
    vs = [7 - i for i, c in enumerate(p) if c == 'v']
    assert len(p) == 8 and len(xs) == 2 and len(ps) == 2 and len(vs) == 4
    xmask = (1 << xs[0]) | (1 << xs[1])
    l = Layout()
    l.name = 'custom(%s)' % p
    enc = []
    for g in range(64):
        d, c = g >> 4, g & 15
        code = xmask
        if d & 2:
            code |= 1 << ps[0]
        if d & 1:
            code |= 1 << ps[1]
        for k in range(4):
            if c & (8 >> k):
                code |= 1 << vs[k]
        enc.append(code)
    l.enc = enc
    rev = {c: g for g, c in enumerate(enc)}
    l.is_hint = lambda b: b & xmask == xmask
    l.dec = lambda b: rev[b]
    l.pool = sorted(b for b in range(256)
                    if (bool(b & (1 << xs[0])) != bool(b & (1 << xs[1]))) and bin(b).count('1') >= 5)
    l.marker = l.pool[0]
    return l


def parse_mode(mode):
    t = mode.strip().lower()

    def tok(s):
        s = s.strip().lower()
        if s in ('ascii', 'prefer_ascii'):
            return 'ascii'
        if s in ('', 'entropy', 'prefer_entropy'):
            return 'entropy'
        raise ValueError(mode)

    if t in ('ascii', 'prefer_ascii'):
        return 'ascii', 'ascii'
    if t in ('', 'entropy', 'prefer_entropy'):
        return 'entropy', 'entropy'
    if t.startswith('up_') and '_down_' in t[3:]:
        a, b = t[3:].split('_down_', 1)
        return tok(a), tok(b)
    raise ValueError(mode)


def mode_name(up, down):
    if up == down:
        return 'prefer_' + up
    return 'up_%s_down_%s' % (up, down)


def table_hint(key, name, up_pat, down_pat):
    parts = [b'sudoku-table-hint', key, name.encode(), up_pat.strip().lower().encode(),
             down_pat.strip().lower().encode()]
    return int.from_bytes(hashlib.sha256(b'\0'.join(parts)).digest()[:4], 'big')


class Table:
    def __init__(self, key, layout):
        self.layout = layout
        self.enc = []
        self.dec = {}
        for b, g in enumerate(shuffled(key)[:256]):
            gi = GRIDS.index(g)
            groups = []
            for si in IDS[gi]:
                codes = bytes(layout.enc[(g[c] - 1) * 16 + c] for c in CLUES[si])
                groups.append(codes)
                self.dec[bytes(sorted(codes))] = b
            self.enc.append(groups)

    def digest(self):
        h = hashlib.sha256()
        for groups in self.enc:
            for g in groups:
                h.update(g)
        h.update(bytes(self.layout.pool))
        return h.hexdigest()


def table_pair(key, table_type, pattern):
    up, down = parse_mode(table_type)
    up_pat = pattern if up == 'entropy' else ''
    down_pat = pattern if down == 'entropy' else ''
    hint = table_hint(key, mode_name(up, down), up_pat, down_pat)

    def layout(kind, pat):
        if kind == 'ascii':
            return ascii_layout()
        if pat.strip():
            return custom_layout(pat)
        return entropy_layout()

    t_up = Table(key, layout(up, up_pat))
    t_down = t_up if up == down else Table(key, layout(down, down_pat))
    return t_up, t_down, hint


# ---- stream generator and encoders ----------------------------------------

class XRand:
    def __init__(self, seed):
        self.s = seed or 0x9E3779B97F4A7C15
        self.cached = None

    def step(self):
        s = self.s
        s ^= s >> 12
        s ^= (s << 25) & M64
        s ^= s >> 27
        self.s = s
        return (s * 0x2545F4914F6CDD1D) & M64

    def u32(self):
        if self.cached is not None:
            v, self.cached = self.cached, None
            return v
        v = self.step()
        self.cached = v & 0xFFFFFFFF
        return v >> 32

    def intn(self, n):
        if n < 2:
            return 0
        return (self.u32() * n) >> 32


def threshold(rng, lo_pct, hi_pct):
    mn = max(lo_pct, 0)
    mx = max(hi_pct, mn)
    mn, mx = min(mn, 100), min(mx, 100)
    lo, hi = mn * (1 << 31) // 50, mx * (1 << 31) // 50
    if hi <= lo:
        return lo
    return lo + (((hi - lo) * rng.u32()) >> 32)


ORDERS = list(itertools.permutations(range(4)))


def encode_hints(t, seed, pmin, pmax, data):
    rng = XRand(seed)
    th = threshold(rng, pmin, pmax)
    pool = t.layout.pool
    out = bytearray()

    def slot():
        if th == 0:
            return
        if th < (1 << 32) and rng.u32() >= th:
            return
        out.append(pool[rng.intn(len(pool))])

    for b in data:
        slot()
        groups = t.enc[b]
        g = groups[rng.intn(len(groups))]
        o = ORDERS[rng.intn(24)]
        for j in range(4):
            slot()
            out.append(g[o[j]])
    if th:
        slot()
    return bytes(out)


def decode_hints(t, raw):
    out, buf = bytearray(), []
    for c in raw:
        if t.layout.is_hint(c):
            buf.append(c)
            if len(buf) == 4:
                out.append(t.dec[bytes(sorted(buf))])
                buf = []
    return bytes(out)


def encode_packed(t, seed, pmin, pmax, data):
    return PackedWriter(t, seed, pmin, pmax).write(data)


# ---- records ---------------------------------------------------------------

RECORD_LABEL = b'sudoku-record1'


def epoch_key(base, method, epoch):
    return hmac.new(base, RECORD_LABEL + method.encode() + struct.pack('>I', epoch), hashlib.sha256).digest()


def record(base, method, epoch, seq, pt):
    k = epoch_key(base, method, epoch)
    hdr = struct.pack('>IQ', epoch, seq)
    if method == 'aes-128-gcm':
        ct = AESGCM(k[:16]).encrypt(hdr, pt, hdr)
    else:
        ct = ChaCha20Poly1305(k).encrypt(hdr, pt, hdr)
    return struct.pack('>H', 12 + len(ct)) + hdr + ct


# ---- handshake ----------------------------------------------------------------

def hkdf_expand(prk, info, n=32):
    out, t, i = b'', b'', 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:n]


def psk_bases(seed):
    p = hashlib.sha256(seed).digest()
    return hkdf_expand(p, b'sudoku-psk-c2s'), hkdf_expand(p, b'sudoku-psk-s2c')


def session_bases(seed, shared, nonce):
    p = hashlib.sha256(seed).digest()
    prk = hmac.new(p, shared + nonce, hashlib.sha256).digest()
    return hkdf_expand(prk, b'sudoku-session-c2s'), hkdf_expand(prk, b'sudoku-session-s2c')


def x25519_pub(priv):
    k = X25519PrivateKey.from_private_bytes(priv)
    return k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


class HintWriter:
    def __init__(self, t, seed, pmin, pmax):
        self.t, self.rng = t, XRand(seed)
        self.th = threshold(self.rng, pmin, pmax)

    def write(self, data):
        t, rng, th, pool = self.t, self.rng, self.th, self.t.layout.pool
        out = bytearray()

        def slot():
            if th == 0 or (th < (1 << 32) and rng.u32() >= th):
                return
            out.append(pool[rng.intn(len(pool))])

        for b in data:
            slot()
            g = t.enc[b][rng.intn(len(t.enc[b]))]
            o = ORDERS[rng.intn(24)]
            for j in range(4):
                slot()
                out.append(g[o[j]])
        slot()
        return bytes(out)


class PackedWriter:
    """The packed stream as a sequence of writes on one generator."""

    def __init__(self, t, seed, pmin, pmax):
        self.t, self.seed, self.pmin, self.pmax = t, seed, pmin, pmax
        self.rng = XRand(seed)
        self.th = threshold(self.rng, pmin, pmax)

    def write(self, data):
        rng, th = self.rng, self.th
        lay = self.t.layout
        pool = [c for c in lay.pool if c != lay.marker]
        out = bytearray()
        st = {'buf': 0, 'n': 0}

        def pad():
            if th != 0 and rng.u32() < th:
                out.append(pool[(len(pool) * rng.u32()) >> 32])

        def emit(g):
            pad()
            out.append(lay.enc[g & 63])

        def push(b):
            st['buf'] = (st['buf'] << 8) | b
            st['n'] += 8
            while st['n'] >= 6:
                st['n'] -= 6
                emit(st['buf'] >> st['n'])
                st['buf'] &= (1 << st['n']) - 1

        out.append(pool[rng.intn(len(pool))])
        if rng.intn(2) == 0:
            out.append(pool[rng.intn(len(pool))])
        i, gap, since = 0, rng.intn(2) + 1, 0
        while i < min(len(data), 14):
            push(data[i])
            i += 1
            since += 1
            if since == gap:
                out.append(pool[rng.intn(len(pool))])
                since, gap = 0, rng.intn(2) + 1
        while st['n'] and i < len(data):
            push(data[i])
            i += 1
        while len(data) - i >= 3:
            a, b, c = data[i:i + 3]
            for g in (a >> 2, (a & 3) << 4 | b >> 4, (b & 15) << 2 | c >> 6, c & 63):
                emit(g)
            i += 3
        while i < len(data):
            push(data[i])
            i += 1
        if st['n']:
            emit(st['buf'] << (6 - st['n']))
            out.append(lay.marker)
        pad()
        return bytes(out)


TR_KEY = b'transcript key'
TR_TIME = 1700000000
TR_PATTERNS = ['xpxvvpvv', 'vvpxxpvv', 'pxvvxpvv']
TR_CLIENT_EPOCH, TR_CLIENT_SEQ = 7, 0x1122334455667788
TR_SERVER_EPOCH, TR_SERVER_SEQ = 9, 0x0102030405060708
TR_CLIENT_PRIV = bytes(range(0x40, 0x60))
TR_NONCE = bytes(range(0x90, 0xA0))
TR_SERVER_PRIV = bytes(range(0x20, 0x40))
TR_PICK = 1
TR_UP_SEED, TR_DOWN_SEED = 0x1111, 0x3333


def transcript(ntables, pure, method):
    """The client's first flight and the server's answer, for injected
    time, keys, nonce, table pick, counters and generator seeds."""
    pats = TR_PATTERNS if ntables == 3 else ['']
    tables = [table_pair(TR_KEY, 'prefer_entropy', p) for p in pats]
    up, down, hint = tables[TR_PICK % ntables] if ntables > 1 else tables[0]
    c2s, s2c = psk_bases(TR_KEY)
    hello = struct.pack('>q', TR_TIME) + hashlib.sha256(TR_KEY).digest()[:8] + TR_NONCE
    hello += x25519_pub(TR_CLIENT_PRIV) + struct.pack('>I', 0x17)
    if ntables > 1:
        hello += struct.pack('>I', hint)
    up_w = HintWriter(up, TR_UP_SEED, 10, 30)
    client = up_w.write(record(c2s, method, TR_CLIENT_EPOCH, TR_CLIENT_SEQ, b'kip\x01' + struct.pack('>H', len(hello))))
    client += up_w.write(record(c2s, method, TR_CLIENT_EPOCH, TR_CLIENT_SEQ + 1, hello))
    sh = TR_NONCE + x25519_pub(TR_SERVER_PRIV) + struct.pack('>I', 0x17)
    if pure:
        down_w = HintWriter(down, TR_DOWN_SEED, 10, 30)
    else:
        down_w = PackedWriter(down, TR_DOWN_SEED, 10, 30)
    server = down_w.write(record(s2c, method, TR_SERVER_EPOCH, TR_SERVER_SEQ, b'kip\x02\x00\x34'))
    server += down_w.write(record(s2c, method, TR_SERVER_EPOCH, TR_SERVER_SEQ + 1, sh))
    return client, server


# ---- the HTTP tunnel ---------------------------------------------------------

TUNNEL_LABEL = b'sudoku-httpmask-token-v1'
TUNNEL_KEY = b'  fixture tunnel key '
TUNNEL_TIME = 1700000000


def tunnel_token(key, mode, method, path, t):
    """Issue time, big-endian, then 16 bytes of HMAC-SHA256 over mode, method
    and path, each followed by a zero byte, and the time."""
    k = hashlib.sha256(TUNNEL_LABEL + key.strip()).digest()
    m = method.strip().upper() or b'GET'
    msg = mode + b'\0' + m + b'\0' + path.strip() + b'\0' + struct.pack('>q', t)
    raw = struct.pack('>q', t) + hmac.new(k, msg, hashlib.sha256).digest()[:16]
    return base64.urlsafe_b64encode(raw).rstrip(b'=')


def http_lines(*lines):
    return b''.join(l + b'\r\n' for l in lines) + b'\r\n'


def tunnel_records():
    out = []
    out.append(('tunnel.token.ws', tunnel_token(TUNNEL_KEY, b'ws', b'GET', b'/ws', TUNNEL_TIME)))
    out.append(('tunnel.token.post', tunnel_token(TUNNEL_KEY, b'ws', b' post ', b' /r/ws ', TUNNEL_TIME + 1)))
    common = [b'Content-Type: application/octet-stream', b'Transfer-Encoding: chunked']
    tail = [b'Cache-Control: no-store', b'Pragma: no-cache', b'Connection: keep-alive', b'X-Accel-Buffering: no']
    out.append(('tunnel.header.stream', http_lines(b'HTTP/1.1 200 OK', *common, *tail)))
    out.append(('tunnel.header.pull', http_lines(b'HTTP/1.1 200 OK', *common, b'Trailer: X-Sudoku-Stream-EOF', *tail)))

    def token_response(tok, early):
        body = b'token=' + tok
        if early:
            body += b'\ned=' + base64.urlsafe_b64encode(early).rstrip(b'=')
        body += b'\ncap=upload-seq'
        return http_lines(b'HTTP/1.1 200 OK', b'Content-Type: application/octet-stream', b'Cache-Control: no-store',
                          b'Pragma: no-cache', b'Content-Length: %d' % len(body), b'Connection: close') + body

    out.append(('tunnel.response.token', token_response(b'abc', b'')))
    out.append(('tunnel.response.token.ed', token_response(b'abc', bytes([0xfb, 0xff, 0x01]))))

    def simple(status, reason, body):
        return http_lines(b'HTTP/1.1 %d %s' % (status, reason), b'Content-Type: text/plain',
                          b'Content-Length: %d' % len(body), b'Connection: close') + body

    out.append(('tunnel.response.404', simple(404, b'Not Found', b'not found')))
    out.append(('tunnel.response.413', simple(413, b'Request Entity Too Large', b'too large')))
    out.append(('tunnel.response.200', simple(200, b'OK', b'OK')))
    line = base64.b64encode(b'poll block \x00\xff')
    out.append(('tunnel.poll.block', b'%x\r\n' % len(line) + line + b'\r\n' + b'1\r\n\n\r\n'))
    out.append(('tunnel.pull.eof', b'0\r\nX-Sudoku-Stream-EOF: 1\r\n\r\n'))
    # The server's close frame: final, opcode 8, status 1000, unmasked.
    out.append(('tunnel.ws.close', struct.pack('>BBH', 0x88, 2, 1000)))
    return out


# ---- multiplexer frames -------------------------------------------------------

def mux_frame(ftype, sid, payload=b''):
    """type (1 byte), stream id and payload length (4 bytes each, big-endian),
    then the payload."""
    return struct.pack('>BII', ftype, sid, len(payload)) + payload


def socks_name(host, port):
    """The target of an OPEN: address type 3, the name's length and bytes,
    the port."""
    return bytes([3, len(host)]) + host + struct.pack('>H', port)


def mux_records():
    out = []
    out.append(('mux.keepalive', mux_frame(2, 0)))
    out.append(('mux.open', mux_frame(1, 1, socks_name(b'example.com', 443))))
    # 300000 bytes leave as 131072 + 131072 + 37856: the three headers.
    heads = b''
    for n in (131072, 131072, 300000 - 2 * 131072):
        heads += struct.pack('>BII', 2, 7, n)
    out.append(('mux.data300000.headers', heads))
    out.append(('mux.reset', mux_frame(4, 5, b'mux receive queue full') + mux_frame(3, 5)))
    out.append(('mux.fin', mux_frame(3, 9)))
    return out


# ---- the records of this file ------------------------------------------------

KEY = b'sudoku fixture key'
DATA = b'hello, sudoku codec: 0123456789 \x00\xff\x7f\x0a'
CASES = [
    ('prefer_entropy', ''),
    ('prefer_ascii', ''),
    ('up_ascii_down_entropy', ''),
    ('up_entropy_down_ascii', ''),
    ('prefer_entropy', 'xpxvvpvv'),
    ('up_ascii_down_entropy', 'xpxvvpvv'),
]
PADDINGS = [(0, 0), (10, 30), (100, 100)]
SEED = 0x0123456789ABCDEF


def records():
    out = []
    out.append(('grids.count', b'%d' % len(GRIDS)))
    out.append(('grids.first', bytes(GRIDS[0])))
    out.append(('grids.last', bytes(GRIDS[-1])))
    c128 = sum(1 for x in IDS if len(x) == 128)
    c12 = sum(1 for x in IDS if len(x) == 12)
    out.append(('ids.counts', b'%d/%d' % (c128, c12)))
    h = hashlib.sha256()
    for x in IDS:
        h.update(struct.pack('>%dH' % len(x), *x))
    out.append(('ids.digest', h.digest()))
    out.append(('cooked.first', struct.pack('>Q', COOKED[0])))
    out.append(('cooked.last', struct.pack('>Q', COOKED[606])))
    out.append(('shuffle.seed', struct.pack('>q', shuffle_seed(KEY))))
    s = Shuffle(shuffle_seed(KEY))
    out.append(('shuffle.u64x4', b''.join(struct.pack('>Q', s.u64()) for _ in range(4))))
    s0 = Shuffle(0)
    out.append(('shuffle.zero.u64', struct.pack('>Q', s0.u64())))
    perm = [GRIDS.index(g) for g in shuffled(KEY)]
    out.append(('shuffle.perm', struct.pack('>288H', *perm)))
    x = XRand(SEED)
    out.append(('xrand.u32x5', b''.join(struct.pack('>I', x.u32()) for _ in range(5))))
    out.append(('xrand.zero.u32', struct.pack('>I', XRand(0).u32())))
    for tt, pat in CASES:
        up, down, hint = table_pair(KEY, tt, pat)
        name = '%s/%s' % (tt, pat or '-')
        out.append(('table.%s.hint' % name, struct.pack('>I', hint)))
        out.append(('table.%s.up' % name, bytes.fromhex(up.digest())))
        out.append(('table.%s.down' % name, bytes.fromhex(down.digest())))
        for pmin, pmax in PADDINGS:
            enc = encode_hints(up, SEED, pmin, pmax, DATA)
            assert decode_hints(up, enc) == DATA
            out.append(('codec.%s.%d-%d' % (name, pmin, pmax), enc))
            out.append(('packed.%s.%d-%d' % (name, pmin, pmax), encode_packed(down, SEED, pmin, pmax, DATA)))
    # "abc" through the packed stream with no padding, for the group layout.
    up, down, _ = table_pair(KEY, 'prefer_entropy', '')
    out.append(('packed.groups.abc', encode_packed(up, SEED, 0, 0, b'abc')))
    base_a, base_b = bytes(range(32)), bytes(range(100, 140))
    for method in ('aes-128-gcm', 'chacha20-poly1305'):
        out.append(('epochkey.%s' % method, epoch_key(base_a, method, 7)))
        out.append(('record.%s' % method, record(base_a, method, 7, 0x1122334455667788, b'record payload')))
        out.append(('record.longkey.%s' % method, record(base_b, method, 0xFFFFFFFE, 1, b'x')))
    for ntables, pure, method in ((1, True, 'chacha20-poly1305'), (3, False, 'aes-128-gcm')):
        c, sv = transcript(ntables, pure, method)
        name = 'transcript.%d.%s.%s' % (ntables, 'pure' if pure else 'packed', method)
        out.append((name + '.client', c))
        out.append((name + '.server', sv))
    c2s, s2c = psk_bases(b'seed text')
    out.append(('psk.c2s', c2s))
    out.append(('psk.s2c', s2c))
    sc, ss = session_bases(b'seed text', bytes(range(32)), bytes(range(16)))
    out.append(('session.c2s', sc))
    out.append(('session.s2c', ss))
    out.extend(tunnel_records())
    out.extend(mux_records())
    return out


def render():
    lines = ['# generated by sudoku_vectors.py; do not edit', '']
    for k, v in records():
        lines.append('%s=%s' % (k, v.hex()))
    return '\n'.join(lines) + '\n'


def main():
    text = render()
    if len(sys.argv) == 3 and sys.argv[1] == '--check':
        with open(sys.argv[2]) as f:
            if f.read() != text:
                print('fixture differs from', sys.argv[2])
                return 1
        return 0
    sys.stdout.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main())
