#!/usr/bin/env python3
"""VLESS encryption ("mlkem768x25519plus") vectors, written from the wire
tables of the scheme: with fixed randoms and padding plans, full client and
server hellos, resumption hellos, and records in both directions for each
XOR mode and both ciphers.

X25519, AES-256-GCM, ChaCha20-Poly1305 and AES-256-CTR come from
python3-cryptography; BLAKE3 is this file's own (checked against b3sum when
it is installed); ML-KEM-768 values come from mlkem.json, written by
gen_mlkem.mjs with @noble/post-quantum from the same labelled seeds.

Random draws of one side are served in this order:
  client, full:   client random 16, per chain key (X25519 private key 32 |
                  ML-KEM-768 message 32), fresh ML-KEM-768 seed 64, fresh
                  X25519 private key 32
  client, resume: client random 16, per chain key as above
  server, full:   ML-KEM-768 message 32, X25519 private key 32, ticket 16
  server, resume: server random 16

Without arguments prints the records; --check FILE compares with FILE."""
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

HERE = os.path.dirname(os.path.abspath(__file__))

# ----------------------------------------------------------------- BLAKE3

IV = [0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19]
PERM = [2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8]
CHUNK_START, CHUNK_END, PARENT, ROOT = 1, 2, 4, 8
DERIVE_KEY_CONTEXT, DERIVE_KEY_MATERIAL = 32, 64
M32 = 0xFFFFFFFF


def _g(s, a, b, c, d, x, y):
    s[a] = (s[a] + s[b] + x) & M32
    s[d] = ((s[d] ^ s[a]) >> 16 | (s[d] ^ s[a]) << 16) & M32
    s[c] = (s[c] + s[d]) & M32
    s[b] = ((s[b] ^ s[c]) >> 12 | (s[b] ^ s[c]) << 20) & M32
    s[a] = (s[a] + s[b] + y) & M32
    s[d] = ((s[d] ^ s[a]) >> 8 | (s[d] ^ s[a]) << 24) & M32
    s[c] = (s[c] + s[d]) & M32
    s[b] = ((s[b] ^ s[c]) >> 7 | (s[b] ^ s[c]) << 25) & M32


def _compress(cv, block, counter, blen, flags):
    m = list(struct.unpack('<16I', block.ljust(64, b'\0')))
    s = list(cv) + IV[:4] + [counter & M32, counter >> 32, blen, flags]
    for r in range(7):
        _g(s, 0, 4, 8, 12, m[0], m[1])
        _g(s, 1, 5, 9, 13, m[2], m[3])
        _g(s, 2, 6, 10, 14, m[4], m[5])
        _g(s, 3, 7, 11, 15, m[6], m[7])
        _g(s, 0, 5, 10, 15, m[8], m[9])
        _g(s, 1, 6, 11, 12, m[10], m[11])
        _g(s, 2, 7, 8, 13, m[12], m[13])
        _g(s, 3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[i] for i in PERM]
    for i in range(8):
        s[i] ^= s[i + 8]
        s[i + 8] ^= cv[i]
    return s


class _Out:
    def __init__(self, cv, block, counter, blen, flags):
        self.args = (cv, block, counter, blen, flags)

    def cv(self):
        return _compress(*self.args)[:8]

    def root(self, n):
        cv, block, _, blen, flags = self.args
        out = b''
        i = 0
        while len(out) < n:
            out += struct.pack('<16I', *_compress(cv, block, i, blen, flags | ROOT))
            i += 1
        return out[:n]


def _chunk(key, data, counter, flags):
    blocks = [data[i:i + 64] for i in range(0, len(data), 64)] or [b'']
    cv = key
    for i, b in enumerate(blocks):
        f = flags | (CHUNK_START if i == 0 else 0) | (CHUNK_END if i == len(blocks) - 1 else 0)
        if i == len(blocks) - 1:
            return _Out(cv, b, counter, len(b), f)
        cv = _compress(cv, b, counter, 64, f)[:8]


def _node(key, data, counter, flags):
    n = max(1, (len(data) + 1023) // 1024)
    if n == 1:
        return _chunk(key, data, counter, flags)
    left = 1
    while left * 2 < n:
        left *= 2
    lcv = _node(key, data[:left * 1024], counter, flags).cv()
    rcv = _node(key, data[left * 1024:], counter + left, flags).cv()
    return _Out(key, struct.pack('<16I', *(lcv + rcv)), 0, 64, flags | PARENT)


def blake3(data, n=32):
    return _node(IV, data, 0, 0).root(n)


def blake3_derive(context, material, n=32):
    k = list(struct.unpack('<8I', _node(IV, context, 0, DERIVE_KEY_CONTEXT).root(32)))
    return _node(k, material, 0, DERIVE_KEY_MATERIAL).root(n)


def check_blake3():
    if not shutil.which('b3sum'):
        return
    for size in (0, 1, 64, 1023, 1024, 1025, 1216, 2048, 3333, 5000):
        data = bytes((i * 7 + 3) & 0xFF for i in range(size))
        got = subprocess.run(['b3sum', '--no-names'], input=data, capture_output=True, check=True).stdout
        assert got.decode().strip() == blake3(data).hex(), size
        got = subprocess.run(['b3sum', '--no-names', '--derive-key', 'VLESS'], input=data, capture_output=True,
                             check=True).stdout
        assert got.decode().strip() == blake3_derive(b'VLESS', data).hex(), size


# ----------------------------------------------------------------- primitives

def L(label, n):
    """Deterministic bytes: SHA-256 chained from a label (as gen_mlkem.mjs)."""
    out = b''
    block = hashlib.sha256(label.encode()).digest()
    while len(out) < n:
        out += block
        block = hashlib.sha256(block).digest()
    return out[:n]


MLKEM = json.load(open(os.path.join(HERE, 'mlkem.json')))
ONES = b'\xff' * 12


def x_pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def x_shared(priv, pub):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub))


class AEAD:
    def __init__(self, ctx, key, aes):
        k = blake3_derive(ctx, key)
        self.c = AESGCM(k) if aes else ChaCha20Poly1305(k)
        self.n = 0

    def _next(self):
        self.n = (self.n + 1) % (1 << 96)
        return self.n.to_bytes(12, 'big')

    def seal(self, pt, aad=b'', nonce=None):
        return self.c.encrypt(nonce or self._next(), pt, aad or None)


class CTR:
    def __init__(self, key, iv):
        self.e = Cipher(algorithms.AES(blake3_derive(b'VLESS', key)), modes.CTR(iv)).encryptor()

    def xor(self, b):
        return self.e.update(b)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def records(aead, data):
    out = b''
    for i in range(0, len(data), 8192):
        chunk = data[i:i + 8192]
        hdr = b'\x17\x03\x03' + struct.pack('>H', len(chunk) + 16)
        out += hdr + aead.seal(chunk, hdr)
    return out


def mask_headers(wire, ctr, skip=0):
    """Masks the 5-byte header of every record after the first skip bytes."""
    out = bytearray(wire)
    at = skip
    while at < len(out):
        plain = bytes(out[at:at + 5])
        out[at:at + 5] = ctr.xor(plain)
        at += 5 + struct.unpack('>H', plain[3:5])[0]
    return bytes(out)


def padding_total(plan):
    """Plans whose groups all apply with fixed lengths (p 100, a == b)."""
    groups = plan.split('.')
    return sum(int(g.split('-')[1]) for g in groups[0::2])


# ----------------------------------------------------------------- hellos

SERVER_X = L('vless server x25519', 32)
SERVER_M = MLKEM['vless server mlkem seed']


def server_keys(chain):
    """(client key bytes, server key bytes) per chain letter."""
    out = []
    for k in chain:
        if k == 'x':
            out.append((x_pub(SERVER_X), SERVER_X))
        else:
            out.append((bytes.fromhex(SERVER_M['ek']), L('vless server mlkem seed', 64)))
    return out


def chain_block(sc, chain, mode, random, draws):
    keys = server_keys(chain)
    block = b''
    prev = None
    secret = None
    for i, k in enumerate(chain):
        pub = keys[i][0]
        if k == 'x':
            priv = L(f'{sc} chain x25519 {i}', 32)
            draws.append(priv)
            entry = x_pub(priv)
            secret = x_shared(priv, pub)
        else:
            draws.append(L(f'{sc} chain m {i}', 32))
            e = MLKEM[f'{sc} chain m {i}']
            entry, secret = bytes.fromhex(e['ct']), bytes.fromhex(e['ss'])
        if mode != 'native':
            entry = CTR(pub, random).xor(entry)
        if prev:
            entry = prev.xor(entry[:32]) + entry[32:]
        block += entry
        if i + 1 < len(chain):
            prev = CTR(secret, random)
            block += prev.xor(blake3(keys[i + 1][0]))
    return block, secret


def scenario(sc, mode, chain, aes, lifetime, cpad, spad, cpt, spt):
    rec = {'case': sc.encode(), 'mode': mode.encode(), 'chain': chain.encode(), 'aes': bytes([aes]),
           'cpad': cpad.encode(), 'spad': spad.encode()}
    for c, (pub, priv) in zip(chain, server_keys(chain)):
        rec.setdefault('ckey', []).append(pub)
        rec.setdefault('skey', []).append(priv)
    cdraws, sdraws = [], []
    random = L(f'{sc} client random', 16)
    cdraws.append(random)
    block, S = chain_block(sc, chain, mode, random, cdraws)
    C = AEAD(random, S, aes)
    P = padding_total(cpad)
    seed = L(f'{sc} client mlkem seed', 64)
    cx = L(f'{sc} client x25519', 32)
    cdraws += [seed, cx]
    share = bytes.fromhex(MLKEM[f'{sc} client mlkem seed']['ek']) + x_pub(cx)
    hello = random + block + C.seal(struct.pack('>H', 1232)) + C.seal(share) + C.seal(struct.pack('>H', P - 18)) \
        + C.seal(bytes(P - 34))
    rec['chello'] = hello

    enc = MLKEM[f'{sc} server m']
    sx = L(f'{sc} server x25519', 32)
    ticket = struct.pack('>H', lifetime & 0xFFFF) + L(f'{sc} ticket', 16)[2:]
    sdraws += [L(f'{sc} server m', 32), sx, L(f'{sc} ticket', 16)]
    sshare = bytes.fromhex(enc['ct']) + x_pub(sx)
    pfs = bytes.fromhex(enc['ss']) + x_shared(sx, x_pub(cx))
    assert pfs[32:] == x_shared(cx, x_pub(sx))
    united = pfs + S
    ssend = AEAD(sshare, united, aes)
    Q = padding_total(spad)
    shello = C.seal(sshare, nonce=ONES) + ssend.seal(ticket) + ssend.seal(struct.pack('>H', Q - 18)) \
        + ssend.seal(bytes(Q - 34))
    rec['shello'] = shello
    csend = AEAD(share, united, aes)
    crec = b''.join(records(csend, p) for p in cpt)
    srec = b''.join(records(ssend, p) for p in spt)
    if mode == 'random':
        crec = mask_headers(crec, CTR(united, random))
        srec = mask_headers(srec, CTR(united, ticket))
    rec['c2s'] = hello + crec
    rec['s2c'] = shello + srec
    rec['cpt'] = cpt
    rec['spt'] = spt
    rec['crand'] = b''.join(cdraws)
    rec['srand'] = b''.join(sdraws)
    rec['ticket'] = ticket
    return rec, pfs, ticket


def resume(rec, sc, mode, chain, aes, pfs, ticket, cpt, spt):
    cdraws = []
    random = L(f'{sc} client random', 16)
    cdraws.append(random)
    block, S = chain_block(sc, chain, mode, random, cdraws)
    C = AEAD(random, S, aes)
    sealed_len = C.seal(struct.pack('>H', 32))
    sealed = C.seal(ticket)
    hello = random + block + sealed_len + sealed
    assert len(hello) == len(block) + 66
    united = pfs + S
    csend = AEAD(sealed, united, aes)
    srandom = L(f'{sc} server random', 16)
    ssend = AEAD(srandom, united, aes)
    crec = b''.join(records(csend, p) for p in cpt)
    srec = b''.join(records(ssend, p) for p in spt)
    if mode == 'random':
        crec = mask_headers(crec, CTR(united, random))
        srec = mask_headers(srec, CTR(united, srandom))
    rec['rc2s'] = hello + crec
    rec['rs2c'] = srandom + srec
    rec['rcpt'] = cpt
    rec['rspt'] = spt
    rec['rcrand'] = b''.join(cdraws)
    rec['rsrand'] = srandom


def pattern(n, k):
    return bytes((i * k + 1) & 0xFF for i in range(n))


def build():
    out = []
    cpad, spad = '100-60-60.0-0-0.100-25-25', '100-40-40'
    cpt = [b'hello from client', pattern(9000, 3)]
    spt = [b'hello from server', pattern(100, 5), pattern(8192, 11)]
    cases = [
        # name, mode, chain, AES, ticket lifetime, resumed
        ('native-x', 'native', 'x', 1, 600, True),
        ('xorpub-xm', 'xorpub', 'xm', 0, 0, False),
        ('random-m', 'random', 'm', 1, 600, True),
    ]
    for sc, mode, chain, aes, life, resumed in cases:
        rec, pfs, ticket = scenario(sc, mode, chain, aes, life, cpad, spad, cpt, spt)
        if resumed:
            resume(rec, sc + '-resume', mode, chain, aes, pfs, ticket, [b'0-rtt data', pattern(300, 7)],
                   [b'answer', pattern(8200, 13)])
        out.append(rec)
    return out


def render(recs):
    lines = ['# generated by vless_vectors.py; do not edit']
    for r in recs:
        lines.append('')
        for k, v in r.items():
            for item in (v if isinstance(v, list) else [v]):
                lines.append(f'{k}={item.hex()}')
    return '\n'.join(lines) + '\n'


def main():
    check_blake3()
    text = render(build())
    if len(sys.argv) == 3 and sys.argv[1] == '--check':
        with open(sys.argv[2]) as f:
            if f.read() != text:
                sys.exit('vectors differ from ' + sys.argv[2])
        return
    sys.stdout.write(text)


if __name__ == '__main__':
    main()
