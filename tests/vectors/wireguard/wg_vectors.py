#!/usr/bin/env python3
"""WireGuard messages for fixed keys, ephemerals, timestamps and counters,
written from WireGuard's published protocol description (Noise IKpsk2 on
X25519, ChaCha20-Poly1305 and BLAKE2s; MAC1/MAC2; the XChaCha20-Poly1305
cookie reply), and the AmneziaWG transforms as docs/architecture.md
describes them, applied to fixed random inputs.

Without arguments prints the records; --check FILE compares with FILE."""
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization
import nacl.bindings

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"
LABEL_MAC1 = b"mac1----"
LABEL_COOKIE = b"cookie--"


def HASH(b):
    return hashlib.blake2s(b, digest_size=32).digest()


def MAC(key, b):
    return hashlib.blake2s(b, key=key, digest_size=16).digest()


def HMAC(key, b):
    return hmac.new(key, b, hashlib.blake2s).digest()


def KDF(n, key, inp):
    t0 = HMAC(key, inp)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = HMAC(t0, prev + bytes([i]))
        out.append(prev)
    return out


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def DH(priv, peer):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(peer))


def AEAD(key, counter, pt, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), pt, ad)


def pattern(n, step, start=0):
    return bytes((start + i * step) % 256 for i in range(n))


# Fixed inputs.
S_I = pattern(32, 7, 1)      # initiator's static private key
S_R = pattern(32, 11, 2)     # responder's static private key
E_I = pattern(32, 13, 3)     # initiator's ephemeral
E_R = pattern(32, 17, 4)     # responder's ephemeral
PSK = pattern(32, 19, 5)
TAI = struct.pack(">QI", 0x400000005F5E1000, 123456789)
IDX_I, IDX_R = 0x11223344, 0x55667788
COOKIE = pattern(16, 23, 6)  # the cookie the initiator holds for mac2
COOKIE_NONCE = pattern(24, 29, 7)


def initiation(psk_unused=None, cookie=None):
    spub_r = pub(S_R)
    C = HASH(CONSTRUCTION)
    H = HASH(C + IDENTIFIER)
    H = HASH(H + spub_r)
    epub = pub(E_I)
    (C,) = KDF(1, C, epub)
    H = HASH(H + epub)
    C, k = KDF(2, C, DH(E_I, spub_r))
    static = AEAD(k, 0, pub(S_I), H)
    H = HASH(H + static)
    C, k = KDF(2, C, DH(S_I, spub_r))
    ts = AEAD(k, 0, TAI, H)
    H = HASH(H + ts)
    msg = struct.pack("<I", 1) + struct.pack("<I", IDX_I) + epub + static + ts
    mac1 = MAC(HASH(LABEL_MAC1 + spub_r), msg)
    msg += mac1
    mac2 = MAC(cookie, msg) if cookie else b"\0" * 16
    return msg + mac2, C, H, mac1


def response(C, H):
    spub_i = pub(S_I)
    epub = pub(E_R)
    (C,) = KDF(1, C, epub)
    H = HASH(H + epub)
    (C,) = KDF(1, C, DH(E_R, pub(E_I)))
    (C,) = KDF(1, C, DH(E_R, spub_i))
    C, T, k = KDF(3, C, PSK)
    H = HASH(H + T)
    empty = AEAD(k, 0, b"", H)
    H = HASH(H + empty)
    msg = struct.pack("<I", 2) + struct.pack("<II", IDX_R, IDX_I) + epub + empty
    mac1 = MAC(HASH(LABEL_MAC1 + spub_i), msg)
    msg += mac1 + b"\0" * 16
    send_i, recv_i = KDF(2, C, b"")
    return msg, send_i, recv_i


def transport(key, receiver, counter, payload):
    pad = (-len(payload)) % 16
    body = AEAD(key, counter, payload + b"\0" * pad, b"")
    return struct.pack("<II", 4, receiver) + struct.pack("<Q", counter) + body


def cookie_reply(mac1):
    key = HASH(LABEL_COOKIE + pub(S_R))
    enc = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(COOKIE, mac1, COOKIE_NONCE, key)
    return struct.pack("<II", 3, IDX_I) + COOKIE_NONCE + enc


# ---- AmneziaWG ----

class Rand:
    """The random source of the transforms, drawn in order."""

    def __init__(self, data):
        self.data, self.off = data, 0

    def take(self, n):
        out = self.data[self.off:self.off + n]
        assert len(out) == n
        self.off += n
        return out

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]


def header_value(spec, rnd):
    if "-" in spec:
        lo, hi = (int(x) for x in spec.split("-"))
        return lo + rnd.u32() % (hi - lo + 1)
    return int(spec)


def awg_encap(msg, pad, spec, rnd):
    """pad random bytes, then the message with its type word replaced."""
    h = header_value(spec, rnd)
    return rnd.take(pad) + struct.pack("<I", h) + msg[4:]


def junk(count, jmin, jmax, rnd):
    out = []
    for _ in range(count):
        n = jmin + rnd.u32() % (jmax - jmin + 1)
        out.append(rnd.take(n))
    return out


LETTERS = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"


def template(text, counter, now, rnd):
    out = b""
    i = 0
    while i < len(text):
        assert text[i] == "<", text
        j = text.index(">", i)
        tag = text[i + 1:j].split()
        i = j + 1
        if tag[0] == "b":
            out += bytes.fromhex(tag[1][2:])
        elif tag[0] == "c":
            out += struct.pack(">I", counter)
        elif tag[0] == "t":
            out += struct.pack(">I", now)
        elif tag[0] == "r":
            out += rnd.take(int(tag[1]))
        elif tag[0] == "rc":
            out += bytes(LETTERS[b % 52] for b in rnd.take(int(tag[1])))
        elif tag[0] == "rd":
            out += bytes(ord("0") + b % 10 for b in rnd.take(int(tag[1])))
        else:
            raise ValueError(tag)
    return out


def records():
    out = []
    add = lambda name, b: out.append("%s=%s" % (name, b.hex()))
    add("static_i", S_I)
    add("static_r", S_R)
    add("static_i_pub", pub(S_I))
    add("static_r_pub", pub(S_R))
    add("ephemeral_i", E_I)
    add("ephemeral_r", E_R)
    add("psk", PSK)
    add("timestamp", TAI)
    add("index_i", struct.pack("<I", IDX_I))
    add("index_r", struct.pack("<I", IDX_R))
    init, C, H, mac1 = initiation()
    assert len(init) == 148
    add("initiation", init)
    init_c, _, _, _ = initiation(cookie=COOKIE)
    add("cookie", COOKIE)
    add("initiation_mac2", init_c)
    resp, send_i, recv_i = response(C, H)
    assert len(resp) == 92
    add("response", resp)
    add("key_i_send", send_i)
    add("key_i_recv", recv_i)
    add("transport_keepalive", transport(send_i, IDX_R, 0, b""))
    ip = bytes.fromhex("4500001c000100004011f97e0a0000020a000001") + pattern(8, 3)
    add("transport_payload", ip)
    add("transport_1", transport(send_i, IDX_R, 1, ip))
    add("transport_r_7", transport(recv_i, IDX_I, 7, pattern(1400, 5)))
    add("cookie_nonce", COOKIE_NONCE)
    cr = cookie_reply(mac1)
    assert len(cr) == 64
    add("cookie_reply", cr)
    # AmneziaWG: one random stream for each case.
    r = Rand(pattern(4096, 37, 9))
    add("awg_random", r.data)
    add("awg_init_s1_17_h1_1234567", awg_encap(init, 17, "1234567", r))
    add("awg_resp_s2_9_h2_100-200", awg_encap(resp, 9, "100-200", r))
    add("awg_cookie_s3_5_h3_7", awg_encap(cr, 5, "7", r))
    add("awg_transport_s4_3_h4_4000000000-4000000100", awg_encap(transport(send_i, IDX_R, 1, ip), 3,
                                                                 "4000000000-4000000100", r))
    for k, j in enumerate(junk(3, 10, 40, r)):
        add("awg_junk_%d" % k, j)
    add("awg_template", template("<b 0xdeadbeef><c><t><r 4><rc 6><rd 5>", 42, 1700000000, r).ljust(1, b"\0"))
    add("awg_random_used", struct.pack("<I", r.off))
    return out


def main():
    text = "\n".join(records()) + "\n"
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            if f.read() != text:
                print("the vectors differ from " + sys.argv[2])
                sys.exit(1)
        return
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
