#!/usr/bin/python3
"""AEZ v5 written from its definition (Hoang, Krovetz and Rogaway), in pure
Python: hashlib's BLAKE2b for Extract, one AES round for AES4 and AES10.
It first checks itself against the published vectors in aez_published.txt,
then writes the Shadowsocks AEAD form (48-byte key, 12-byte nonce, the
associated data as one vector element when there is any, 16-byte
authenticator) from fixed inputs. Usage: aez_fixture.py [OUT] (stdout
without OUT); with --check OUT it compares against the file."""
import hashlib, os, sys

HERE = os.path.dirname(os.path.abspath(__file__))


def xtime(x):
    return ((x << 1) ^ (0x1b if x & 0x80 else 0)) & 0xff


def gmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a, b = xtime(a), b >> 1
    return r


def make_sbox():
    s = []
    for x in range(256):
        inv = next((y for y in range(1, 256) if gmul(x, y) == 1), 0) if x else 0
        v = r = inv
        for _ in range(4):
            r = ((r << 1) | (r >> 7)) & 0xff
            v ^= r
        s.append(v ^ 0x63)
    return s


SBOX = make_sbox()


def aes_round(s, k):
    """SubBytes, ShiftRows, MixColumns, then the round key (column-major)."""
    t = [SBOX[s[r + 4 * ((c + r) % 4)]] for c in range(4) for r in range(4)]
    o = bytearray(16)
    for c in range(4):
        a0, a1, a2, a3 = t[4 * c:4 * c + 4]
        o[4 * c] = xtime(a0) ^ xtime(a1) ^ a1 ^ a2 ^ a3 ^ k[4 * c]
        o[4 * c + 1] = a0 ^ xtime(a1) ^ xtime(a2) ^ a2 ^ a3 ^ k[4 * c + 1]
        o[4 * c + 2] = a0 ^ a1 ^ xtime(a2) ^ xtime(a3) ^ a3 ^ k[4 * c + 2]
        o[4 * c + 3] = xtime(a0) ^ a0 ^ a1 ^ a2 ^ xtime(a3) ^ k[4 * c + 3]
    return bytes(o)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def dbl(x):
    v = int.from_bytes(x, 'big') << 1
    if v >> 128:
        v ^= (1 << 128) | 0x87
    return v.to_bytes(16, 'big')


def mul(i, x):
    r = bytes(16)
    while i:
        if i & 1:
            r = xor(r, x)
        x, i = dbl(x), i >> 1
    return r


def pad(x):
    return x + b'\x80' + bytes(15 - len(x))


ZERO = bytes(16)


class Key:
    def __init__(self, k):
        e = k if len(k) == 48 else hashlib.blake2b(k, digest_size=48).digest()
        self.I, self.J, self.L = e[:16], e[16:32], e[32:]
        self.aes4 = (self.J, self.I, self.L, ZERO)
        self.aes10 = (self.I, self.J, self.L) * 3 + (self.I,)

    def E(self, j, i, x):
        if j == -1:
            s, keys = xor(x, mul(i, self.L)), self.aes10
        else:
            d = xor(xor(mul(j, self.J), mul(1 << ((i + 7) // 8), self.I)), mul(i % 8, self.L))
            s, keys = xor(x, d), self.aes4
        for k in keys:
            s = aes_round(s, k)
        return s


def aez_hash(key, tau_bits, parts):
    acc = ZERO
    for n, t in enumerate([tau_bits.to_bytes(16, 'big')] + list(parts)):
        j = n + 3
        if not t:
            acc = xor(acc, key.E(j, 0, pad(b'')))
        for b, o in enumerate(range(0, len(t), 16), 1):
            blk = t[o:o + 16]
            acc = xor(acc, key.E(j, b, blk) if len(blk) == 16 else key.E(j, 0, pad(blk)))
    return acc


def aez_prf(key, delta, n):
    out, c = b'', 0
    while len(out) < n:
        out += key.E(-1, 3, xor(delta, c.to_bytes(16, 'big')))
        c += 1
    return out[:n]


def tiny(key, delta, msg, decrypt):
    n = len(msg)
    m = 4 * n  # bits in each half
    rounds = 24 if n == 1 else 16 if n == 2 else 10 if n < 16 else 8
    j = 6 if n >= 16 else 7
    if decrypt and n < 16:
        msg = tiny_fix(key, delta, msg)
    v = int.from_bytes(msg, 'big')
    left, right = v >> m, v & ((1 << m) - 1)
    for i in (range(rounds - 1, -1, -1) if decrypt else range(rounds)):
        block = ((((right << 1) | 1) << (127 - m))).to_bytes(16, 'big')
        f = key.E(0, j, xor(xor(delta, block), i.to_bytes(16, 'big')))
        left, right = right, left ^ (int.from_bytes(f, 'big') >> (128 - m))
    out = ((right << m) | left).to_bytes(n, 'big')
    if not decrypt and n < 16:
        out = tiny_fix(key, delta, out)
    return out


def tiny_fix(key, delta, c):
    buf = bytearray(c + bytes(16 - len(c)))
    buf[0] |= 0x80
    f = key.E(0, 3, xor(delta, bytes(buf)))
    return bytes([c[0] ^ (f[0] & 0x80)]) + c[1:]


def core(key, delta, msg, decrypt):
    n = len(msg)
    m, d = (n - 32) // 32, (n - 32) % 32
    W, X, xs = [], [], ZERO
    for i in range(1, m + 1):
        a, b = msg[32 * i - 32:32 * i - 16], msg[32 * i - 16:32 * i]
        w = xor(a, key.E(1, i, b))
        x = xor(b, key.E(0, 0, w))
        W.append(w)
        X.append(x)
        xs = xor(xs, x)
    uv = msg[32 * m:32 * m + d]
    if 0 < d < 16:
        xs = xor(xs, key.E(0, 4, pad(uv)))
    elif d >= 16:
        xs = xor(xor(xs, key.E(0, 4, uv[:16])), key.E(0, 5, pad(uv[16:])))
    first, second = (2, 1) if decrypt else (1, 2)
    mx, my = msg[n - 32:n - 16], msg[n - 16:]
    sx = xor(xor(xor(mx, delta), xs), key.E(0, first, my))
    sy = xor(my, key.E(-1, first, sx))
    s = xor(sx, sy)
    out, ys = b'', ZERO
    for i in range(1, m + 1):
        s2 = key.E(2, i, s)
        y, z = xor(W[i - 1], s2), xor(X[i - 1], s2)
        c2 = xor(y, key.E(0, 0, z))
        out += xor(z, key.E(1, i, c2)) + c2
        ys = xor(ys, y)
    if 0 < d < 16:
        cu = xor(uv, key.E(-1, 4, s))
        ys = xor(ys, key.E(0, 4, pad(cu)))
        out += cu
    elif d >= 16:
        cu, cv = xor(uv[:16], key.E(-1, 4, s)), xor(uv[16:], key.E(-1, 5, s))
        ys = xor(xor(ys, key.E(0, 4, cu)), key.E(0, 5, pad(cv)))
        out += cu + cv
    cy = xor(sx, key.E(-1, second, sy))
    cx = xor(xor(xor(sy, delta), ys), key.E(0, second, cy))
    return out + cx + cy


def encipher(key, delta, msg, decrypt=False):
    return (tiny if len(msg) < 32 else core)(key, delta, msg, decrypt)


def encrypt(k, nonce, ads, tau, msg):
    key = Key(k)
    delta = aez_hash(key, 8 * tau, [nonce] + list(ads))
    return aez_prf(key, delta, tau) if not msg else encipher(key, delta, msg + bytes(tau))


def decrypt(k, nonce, ads, tau, c):
    key = Key(k)
    delta = aez_hash(key, 8 * tau, [nonce] + list(ads))
    if len(c) < tau:
        return None
    if len(c) == tau:
        return b'' if aez_prf(key, delta, tau) == c else None
    x = encipher(key, delta, c, True)
    return x[:len(x) - tau] if not any(x[len(x) - tau:]) else None


def load(path):
    recs, cur = [], None
    for line in open(path):
        line = line.rstrip('\n')
        if not line or line.startswith('#'):
            cur = None
            continue
        if cur is None:
            cur = []
            recs.append(cur)
        k, v = line.split('=', 1)
        cur.append((k, bytes.fromhex(v)))
    return recs


def check_published():
    for r in load(os.path.join(HERE, 'aez_published.txt')):
        f = dict(r)
        many = lambda name: [v for k, v in r if k == name]
        alg = f['alg'].decode()
        num = lambda name: int.from_bytes(f[name], 'big')
        if alg == 'extract':
            got = b''.join(Key(f['key']).__dict__[n] for n in 'IJL')
        elif alg == 'e':
            j = num('j')
            got = Key(f['key']).E(j - 256 if j > 127 else j, num('i'), f['in'])
        elif alg == 'hash':
            got = aez_hash(Key(f['key']), num('tau'), many('part'))
        elif alg == 'prf':
            got = aez_prf(Key(f['key']), f['delta'], num('tau'))
        else:
            got = encrypt(f['key'], f['nonce'], many('ad'), num('tau'), f['pt'])
            assert decrypt(f['key'], f['nonce'], many('ad'), num('tau'), got) == f['pt']
        if got != f['out' if alg != 'encrypt' else 'ct']:
            sys.exit('the AEZ fixture disagrees with a published %s vector' % alg)


def pattern(n, seed):
    return bytes((seed * 37 + i * 13 + 5) & 0xff for i in range(n))


def render():
    lines = ['# AEZ v5 in the Shadowsocks AEAD form; generated by aez_fixture.py, do not edit']
    # Around the tiny/core boundary (32 bytes with the authenticator), the
    # half-byte halves, whole and partial block pairs, and a full chunk.
    for n, (ptlen, aadlen) in enumerate([(0, 0), (0, 5), (1, 0), (2, 0), (3, 0), (15, 0), (16, 0), (16, 7), (17, 0),
                                         (32, 0), (33, 0), (47, 0), (48, 0), (64, 16), (100, 0), (1000, 0),
                                         (16383, 0)]):
        key, nonce = pattern(48, n), pattern(12, 100 + n)
        pt, aad = pattern(ptlen, 200 + n), pattern(aadlen, 300 + n)
        sealed = encrypt(key, nonce, [aad] if aad else [], 16, pt)
        assert decrypt(key, nonce, [aad] if aad else [], 16, sealed) == pt
        lines += ['', 'key=' + key.hex(), 'nonce=' + nonce.hex(), 'pt=' + pt.hex(), 'aad=' + aad.hex(),
                  'sealed=' + sealed.hex()]
    return '\n'.join(lines) + '\n'


if __name__ == '__main__':
    check_published()
    args = sys.argv[1:]
    text = render()
    if args and args[0] == '--check':
        with open(args[1]) as f:
            if f.read() != text:
                sys.exit('%s differs from what the fixture writes' % args[1])
    elif args:
        with open(args[0], 'w') as f:
            f.write(text)
    else:
        sys.stdout.write(text)
