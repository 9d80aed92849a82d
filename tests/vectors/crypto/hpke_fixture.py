#!/usr/bin/env python3
"""HPKE base mode (DHKEM X25519, HKDF-SHA256) written from RFC 9180 on
python3-cryptography. Recomputes every record of hpke.txt from its input key
material and checks keys, encapsulated key and ciphertexts; exits non-zero
on the first difference. Imported by other fixtures for open()."""
import hashlib
import hmac
import sys
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

KEM_ID, KDF_ID = 0x0020, 0x0001
AEADS = {1: (16, AESGCM), 2: (32, AESGCM), 3: (32, ChaCha20Poly1305)}
RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)


def i2osp(n, w):
    return n.to_bytes(w, "big")


def extract(salt, ikm):
    return hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()


def expand(prk, info, n):
    out, t, i = b"", b"", 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:n]


def labeled_extract(suite, salt, label, ikm):
    return extract(salt, b"HPKE-v1" + suite + label + ikm)


def labeled_expand(suite, prk, label, info, n):
    return expand(prk, i2osp(n, 2) + b"HPKE-v1" + suite + label + info, n)


KEM_SUITE = b"KEM" + i2osp(KEM_ID, 2)


def derive_key_pair(ikm):
    prk = labeled_extract(KEM_SUITE, b"", b"dkp_prk", ikm)
    sk = labeled_expand(KEM_SUITE, prk, b"sk", b"", 32)
    pk = X25519PrivateKey.from_private_bytes(sk).public_key().public_bytes(**RAW)
    return sk, pk


def shared_secret(dh, kem_context):
    prk = labeled_extract(KEM_SUITE, b"", b"eae_prk", dh)
    return labeled_expand(KEM_SUITE, prk, b"shared_secret", kem_context, 32)


class Context:
    def __init__(self, aead_id, shared, info):
        suite = b"HPKE" + i2osp(KEM_ID, 2) + i2osp(KDF_ID, 2) + i2osp(aead_id, 2)
        ctx = b"\x00" + labeled_extract(suite, b"", b"psk_id_hash", b"") + \
            labeled_extract(suite, b"", b"info_hash", info)
        secret = labeled_extract(suite, shared, b"secret", b"")
        nk, cls = AEADS[aead_id]
        self.aead = cls(labeled_expand(suite, secret, b"key", ctx, nk))
        self.nonce = labeled_expand(suite, secret, b"base_nonce", ctx, 12)
        self.seq = 0

    def _next(self):
        n = bytes(a ^ b for a, b in zip(self.nonce, i2osp(self.seq, 12)))
        self.seq += 1
        return n

    def seal(self, aad, pt):
        return self.aead.encrypt(self._next(), pt, aad)

    def open(self, aad, ct):
        return self.aead.decrypt(self._next(), ct, aad)


def setup_s(aead_id, pk_r, info, ikm_e):
    sk_e, pk_e = derive_key_pair(ikm_e)
    dh = X25519PrivateKey.from_private_bytes(sk_e).exchange(X25519PublicKey.from_public_bytes(pk_r))
    return pk_e, Context(aead_id, shared_secret(dh, pk_e + pk_r), info)


def setup_r(aead_id, enc, sk_r, info):
    key = X25519PrivateKey.from_private_bytes(sk_r)
    dh = key.exchange(X25519PublicKey.from_public_bytes(enc))
    return Context(aead_id, shared_secret(dh, enc + key.public_key().public_bytes(**RAW)), info)


def records(path):
    out, rec = [], None
    for line in Path(path).read_text().splitlines():
        if not line or line.startswith("#"):
            rec = None
            continue
        if rec is None:
            rec = []
            out.append(rec)
        k, v = line.split("=", 1)
        rec.append((k, v))
    return out


def main(path):
    n = 0
    for rec in records(path):
        f = {}
        for k, v in rec:
            f.setdefault(k, []).append(v if k == "aead" else bytes.fromhex(v))
        aead_id = int(f["aead"][0])
        sk, pk = derive_key_pair(f["ikmR"][0])
        assert (sk, pk) == (f["skR"][0], f["pkR"][0]), f"aead {aead_id}: key pair"
        enc, s = setup_s(aead_id, pk, f["info"][0], f["ikmE"][0])
        assert enc == f["enc"][0], f"aead {aead_id}: enc"
        r = setup_r(aead_id, enc, sk, f["info"][0])
        for aad, pt, ct in zip(f["aad"], f["pt"], f["ct"]):
            assert s.seal(aad, pt) == ct, f"aead {aead_id}: seal"
            assert r.open(aad, ct) == pt, f"aead {aead_id}: open"
        n += 1
    assert n == 3, "expected one record per AEAD"
    print(f"{n} HPKE records agree")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).with_name("hpke.txt"))
