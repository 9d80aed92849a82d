#!/usr/bin/python3
"""Writes the session-cipher vectors from independent implementations:
PyCryptodome for AES (GCM, CCM, CTR, CFB), ChaCha20 with 8, 12 and 24-byte
nonces, XChaCha20-Poly1305 and RC4, hashlib/hmac for HKDF-SHA1 and the MD5
key derivation, and a pure-Python ChaCha written from RFC 8439 for the
8-round AEADs. Usage: session_ciphers.py [OUT] (stdout without OUT); with
--check OUT it compares against the file."""
import hashlib, hmac, struct, sys
from Cryptodome.Cipher import AES, ChaCha20, ChaCha20_Poly1305, ARC4

def rotl(v, c):
    return ((v << c) & 0xffffffff) | (v >> (32 - c))

def chacha_block(key, counter, nonce, rounds):
    st = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574]
    st += list(struct.unpack('<8I', key)) + [counter] + list(struct.unpack('<3I', nonce))
    x = st[:]
    def qr(a, b, c, d):
        x[a] = (x[a] + x[b]) & 0xffffffff; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & 0xffffffff; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & 0xffffffff; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & 0xffffffff; x[b] = rotl(x[b] ^ x[c], 7)
    for _ in range(rounds // 2):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return struct.pack('<16I', *[(a + b) & 0xffffffff for a, b in zip(x, st)])

def hchacha20(key, nonce16):
    st = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574]
    st += list(struct.unpack('<8I', key)) + list(struct.unpack('<4I', nonce16))
    x = st[:]
    def qr(a, b, c, d):
        x[a] = (x[a] + x[b]) & 0xffffffff; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & 0xffffffff; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & 0xffffffff; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & 0xffffffff; x[b] = rotl(x[b] ^ x[c], 7)
    for _ in range(10):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return struct.pack('<8I', *(x[0:4] + x[12:16]))

def poly1305(key, msg):
    r = int.from_bytes(key[:16], 'little') & 0x0ffffffc0ffffffc0ffffffc0fffffff
    s = int.from_bytes(key[16:], 'little')
    p = (1 << 130) - 5
    acc = 0
    for i in range(0, len(msg), 16):
        n = int.from_bytes(msg[i:i + 16] + b'\x01', 'little')
        acc = (acc + n) * r % p
    return ((acc + s) & ((1 << 128) - 1)).to_bytes(16, 'little')

def pad16(b):
    return b'\x00' * (-len(b) % 16)

def chacha_poly_seal(key, nonce, pt, aad, rounds):
    if len(nonce) == 24:
        key, nonce = hchacha20(key, nonce[:16]), b'\x00' * 4 + nonce[16:]
    otk = chacha_block(key, 0, nonce, rounds)[:32]
    ks = b''.join(chacha_block(key, 1 + i, nonce, rounds) for i in range((len(pt) + 63) // 64))
    ct = bytes(a ^ b for a, b in zip(pt, ks))
    mac = poly1305(otk, aad + pad16(aad) + ct + pad16(ct) + struct.pack('<QQ', len(aad), len(ct)))
    return ct + mac

def pattern(n, seed):
    return bytes((seed * 31 + i * 7) & 0xff for i in range(n))

def records():
    # The pure-Python ChaCha at 20 rounds must agree with PyCryptodome.
    k, n = pattern(32, 1), pattern(12, 2)
    assert chacha_block(k, 1, n, 20) == ChaCha20.new(key=k, nonce=n).encrypt(b'\x00' * 128)[64:]
    assert chacha_poly_seal(k, n, pattern(77, 3), b'', 20) == b''.join(ChaCha20_Poly1305.new(key=k, nonce=n).encrypt_and_digest(pattern(77, 3)))
    xn = pattern(24, 5)
    assert chacha_poly_seal(k, xn, pattern(77, 3), b'', 20) == b''.join(ChaCha20_Poly1305.new(key=k, nonce=xn).encrypt_and_digest(pattern(77, 3)))
    out = []
    # AEADs: kind, key, nonce, plaintext, aad -> sealed
    for kind, ksizes in (('aes-gcm', (16, 24, 32)), ('aes-ccm', (16, 24, 32)), ('chacha20-poly1305', (32,)),
                         ('xchacha20-poly1305', (32,)), ('chacha8-poly1305', (32,)), ('xchacha8-poly1305', (32,))):
        for ks in ksizes:
            for ptlen in (0, 2, 100):
                key = pattern(ks, ks + ptlen)
                nonce = pattern(24 if kind.startswith('x') else 12, ptlen + 1)
                pt = pattern(ptlen, 3)
                aad = b''
                if kind.startswith('aes-gcm'):
                    c = AES.new(key, AES.MODE_GCM, nonce=nonce); ct, tag = c.encrypt_and_digest(pt); sealed = ct + tag
                elif kind.startswith('aes-ccm'):
                    c = AES.new(key, AES.MODE_CCM, nonce=nonce, mac_len=16); ct, tag = c.encrypt_and_digest(pt); sealed = ct + tag
                elif kind in ('chacha20-poly1305', 'xchacha20-poly1305'):
                    c = ChaCha20_Poly1305.new(key=key, nonce=nonce); ct, tag = c.encrypt_and_digest(pt); sealed = ct + tag
                else:
                    sealed = chacha_poly_seal(key, nonce, pt, aad, 8)
                out.append([('alg', kind.encode()), ('key', key), ('nonce', nonce), ('pt', pt), ('sealed', sealed)])
    # Keystreams: the first 300 bytes over zeros
    zeros = b'\x00' * 300
    for kind, ks, ivs in (('aes-ctr', 16, 16), ('aes-ctr', 24, 16), ('aes-ctr', 32, 16), ('aes-cfb', 16, 16),
                          ('aes-cfb', 32, 16), ('chacha20', 32, 8), ('chacha20-ietf', 32, 12), ('xchacha20', 32, 24),
                          ('rc4', 16, 0), ('rc4', 5, 0), ('rc4', 32, 0)):
        key, iv = pattern(ks, 9), pattern(ivs, 11)
        if kind == 'aes-ctr':
            c = AES.new(key, AES.MODE_CTR, initial_value=iv, nonce=b''); s = c.encrypt(zeros)
        elif kind == 'aes-cfb':
            c = AES.new(key, AES.MODE_CFB, iv=iv, segment_size=128); s = c.encrypt(pattern(300, 5))
        elif kind == 'rc4':
            s = ARC4.new(key).encrypt(zeros)
        else:
            s = ChaCha20.new(key=key, nonce=iv).encrypt(zeros)
        out.append([('alg', kind.encode()), ('key', key), ('iv', iv), ('out', s)])
    # An AES-CTR counter that carries across all 16 bytes.
    key, iv = pattern(16, 1), b'\x00' * 8 + b'\xff' * 8
    out.append([('alg', b'aes-ctr'), ('key', key), ('iv', iv),
                ('out', AES.new(key, AES.MODE_CTR, initial_value=iv, nonce=b'').encrypt(b'\x00' * 64))])
    # HKDF-SHA1 with the subkey info, and the MD5 key derivation.
    for ks, sl in ((16, 16), (32, 32), (24, 24)):
        ikm, salt = pattern(ks, 2), pattern(sl, 4)
        prk = hmac.new(salt, ikm, hashlib.sha1).digest()
        okm, t, i = b'', b'', 1
        while len(okm) < ks:
            t = hmac.new(prk, t + b'ss-subkey' + bytes([i]), hashlib.sha1).digest(); okm += t; i += 1
        out.append([('alg', b'hkdf-sha1'), ('ikm', ikm), ('salt', salt), ('okm', okm[:ks])])
    for pw, n in ((b'', 16), (b'password', 16), (b'password', 24), (b'password', 32), (b'\xe4\xb8\xad', 32)):
        key, prev = b'', b''
        while len(key) < n:
            prev = hashlib.md5(prev + pw).digest(); key += prev
        out.append([('alg', b'kdf'), ('password', pw), ('key', key[:n])])
    return out

def aead_seal(kind, key, nonce, pt):
    if kind == 'aes-ccm':
        c = AES.new(key, AES.MODE_CCM, nonce=nonce, mac_len=16); ct, tag = c.encrypt_and_digest(pt); return ct + tag
    if kind == 'aes-gcm':
        c = AES.new(key, AES.MODE_GCM, nonce=nonce); ct, tag = c.encrypt_and_digest(pt); return ct + tag
    if kind in ('chacha20-poly1305', 'xchacha20-poly1305'):
        c = ChaCha20_Poly1305.new(key=key, nonce=nonce); ct, tag = c.encrypt_and_digest(pt); return ct + tag
    return chacha_poly_seal(key, nonce, pt, b'', 8)

def evp_bytes_to_key(pw, n):
    key, prev = b'', b''
    while len(key) < n:
        prev = hashlib.md5(prev + pw).digest(); key += prev
    return key[:n]

def hkdf_sha1(ikm, salt, info, n):
    prk = hmac.new(salt, ikm, hashlib.sha1).digest()
    okm, t, i = b'', b'', 1
    while len(okm) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha1).digest(); okm += t; i += 1
    return okm[:n]

# Shadowsocks AEAD streams and datagrams with fixed salts, from the
# protocol's description: salt, then chunks of a sealed big-endian length
# and a sealed payload of at most 16383 bytes, the nonce counting up
# little-endian after every seal; a datagram is a salt and one payload
# sealed with the all-zero nonce.
def ss_records():
    out = []
    for method, kind, ks, ns in (('aes-128-ccm', 'aes-ccm', 16, 12), ('aes-256-ccm', 'aes-ccm', 32, 12),
                                 ('chacha8-ietf-poly1305', 'chacha8-poly1305', 32, 12),
                                 ('xchacha8-ietf-poly1305', 'xchacha8-poly1305', 32, 24),
                                 ('xchacha20-ietf-poly1305', 'xchacha20-poly1305', 32, 24)):
        pw = ('pw-' + method).encode()
        key = evp_bytes_to_key(pw, ks)
        salt = pattern(max(16, ks), 21)
        sub = hkdf_sha1(key, salt, b'ss-subkey', ks)
        pt = pattern(20000, 8)
        wire, nonce = salt, 0
        for at in range(0, len(pt), 16383):
            piece = pt[at:at + 16383]
            for part in (struct.pack('>H', len(piece)), piece):
                wire += aead_seal(kind, sub, nonce.to_bytes(ns, 'little'), part); nonce += 1
        psalt = pattern(max(16, ks), 33)
        psub = hkdf_sha1(key, psalt, b'ss-subkey', ks)
        dgram = psalt + aead_seal(kind, psub, bytes(ns), pattern(300, 2))
        out.append([('alg', b'ss-stream'), ('method', method.encode()), ('password', pw), ('pt', pt),
                    ('wire', wire), ('dgram', dgram), ('dgram-pt', pattern(300, 2))])
    return out

def render():
    lines = ['# generated by session_ciphers.py; do not edit']
    for r in records() + ss_records():
        lines.append('')
        for k, v in r:
            lines.append(f'{k}={v.hex()}')
    return '\n'.join(lines) + '\n'

if __name__ == '__main__':
    text = render()
    if len(sys.argv) == 3 and sys.argv[1] == '--check':
        sys.exit(0 if open(sys.argv[2]).read() == text else 'vectors differ from ' + sys.argv[2])
    if len(sys.argv) == 2:
        open(sys.argv[1], 'w').write(text)
    else:
        sys.stdout.write(text)
