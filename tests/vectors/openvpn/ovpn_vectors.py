#!/usr/bin/env python3
"""OpenVPN client wire bytes for fixed keys, ids, times and random values,
written from the published OpenVPN protocol description (control packet
header and ACK body, tls-auth and tls-crypt layouts, the key method 2
record, the TLS 1.0 PRF key expansion, AEAD and CBC data packets) with
python3-cryptography and hmac; never from the engine's code.

Without arguments prints the records; --check FILE compares with FILE."""
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

DIGESTS = {"MD5": hashlib.md5, "SHA1": hashlib.sha1, "SHA256": hashlib.sha256,
           "SHA384": hashlib.sha384, "SHA512": hashlib.sha512}


def pattern(n, a, b):
    return bytes((a * i + b) & 0xFF for i in range(n))


STATIC_KEY = pattern(256, 7, 3)
SESSION_C = bytes.fromhex("0102030405060708")
SESSION_S = bytes.fromhex("a1a2a3a4a5a6a7a8")

records = []


def rec(case, **fields):
    records.append((case, fields))


def header(opcode, key_id, session):
    return bytes([(opcode << 3) | (key_id & 7)]) + session


def plain_body(acks, remote, msg_id, payload, carries=True):
    out = bytes([len(acks)]) + b"".join(struct.pack(">I", a) for a in acks)
    if acks:
        out += remote
    if carries:
        out += struct.pack(">I", msg_id) + payload
    return out


def tls_auth_wrap(key, direction, digest, hdr, pid, t, body):
    size = DIGESTS[digest]().digest_size
    off = 192 if direction == "1" else 64
    k = key[off:off + size]
    pt = struct.pack(">II", pid, t)
    tag = hmac.new(k, pt + hdr + body, DIGESTS[digest]).digest()
    return hdr + tag + pt + body


def tls_crypt_wrap_client(key, hdr, pid, t, body):
    ck, hk = key[128:160], key[192:224]
    a = hdr + struct.pack(">II", pid, t)
    tag = hmac.new(hk, a + body, hashlib.sha256).digest()
    enc = Cipher(algorithms.AES(ck), modes.CTR(tag[:16])).encryptor()
    return a + tag + enc.update(body) + enc.finalize()


def p_hash(h, secret, seed, n):
    out, a = b"", hmac.new(secret, seed, h).digest()
    while len(out) < n:
        out += hmac.new(secret, a + seed, h).digest()
        a = hmac.new(secret, a, h).digest()
    return out[:n]


def prf(secret, label, seed, n):
    half = (len(secret) + 1) // 2
    s1, s2 = secret[:half], secret[len(secret) - half:]
    x = p_hash(hashlib.md5, s1, label + seed, n)
    y = p_hash(hashlib.sha1, s2, label + seed, n)
    return bytes(i ^ j for i, j in zip(x, y))


def ovpn_string(s):
    if not s:
        return b"\x00\x00"
    return struct.pack(">H", len(s) + 1) + s + b"\x00"


# Control packets without protection.
rec("hard_reset_v2", wire=header(7, 0, SESSION_C) + plain_body([], None, 0, b""))
rec("bare_ack", wire=header(5, 0, SESSION_C) + plain_body([], None, 0, b"", carries=False))
rec("ack_two", wire=header(5, 3, SESSION_C) + plain_body([5, 0x01020304], SESSION_S, 0, b"", carries=False))
rec("control_v1", wire=header(4, 1, SESSION_C) + plain_body([9], SESSION_S, 7, b"tls bytes"))

# tls-auth.
for digest, direction in (("SHA256", "1"), ("SHA1", ""), ("SHA512", "1"), ("MD5", "")):
    hdr = header(4, 2, SESSION_C)
    body = plain_body([3], SESSION_S, 11, b"hello")
    rec("tls_auth_" + digest + "_" + (direction or "none"), key=STATIC_KEY, header=hdr,
        pid=struct.pack(">I", 0x00000102), time=struct.pack(">I", 0x5F000000), body=body,
        wire=tls_auth_wrap(STATIC_KEY, direction, digest, hdr, 0x102, 0x5F000000, body))

# tls-crypt, and the tls-crypt-v2 hard reset with its wrapped key behind it.
hdr = header(4, 0, SESSION_C)
body = plain_body([1, 2], SESSION_S, 4, b"client hello piece")
rec("tls_crypt", key=STATIC_KEY, header=hdr, pid=struct.pack(">I", 1), time=struct.pack(">I", 0x65000001),
    body=body, wire=tls_crypt_wrap_client(STATIC_KEY, hdr, 1, 0x65000001, body))
wkc = pattern(330, 13, 1)
hdr = header(10, 0, SESSION_C)
reset = tls_crypt_wrap_client(STATIC_KEY, hdr, 1, 0x65000001, plain_body([], None, 0, b""))
assert len(reset) == 54
rec("tls_crypt_v2_reset", key=STATIC_KEY, wkc=wkc, time=struct.pack(">I", 0x65000001), wire=reset + wkc)

# Key method 2 record of the client.
pre, r1, r2 = pattern(48, 3, 1), pattern(32, 5, 2), pattern(32, 11, 9)
opts = b"V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-256-GCM,auth SHA256,keysize 256,key-method 2,tls-client"
peer = b"IV_VER=kelvan-openvpn\nIV_PROTO=22\nIV_CIPHERS=AES-256-GCM:AES-128-GCM\n"
km2 = b"\x00\x00\x00\x00\x02" + pre + r1 + r2 + ovpn_string(opts) + ovpn_string(b"alice") + ovpn_string(b"s3cret") + ovpn_string(peer)
rec("key_method_2", premaster=pre, random1=r1, random2=r2, options=opts, user=b"alice", password=b"s3cret",
    peerinfo=peer, record=km2)

# Key expansion.
sr1, sr2 = pattern(32, 17, 4), pattern(32, 19, 6)
master = prf(pre, b"OpenVPN master secret", r1 + sr1, 48)
block = prf(master, b"OpenVPN key expansion", r2 + sr2 + SESSION_C + SESSION_S, 256)
rec("key_block", premaster=pre, c_random1=r1, c_random2=r2, s_random1=sr1, s_random2=sr2,
    c_session=SESSION_C, s_session=SESSION_S, block=block)

# Data packets under that key block: the client sends with bytes 0-127.
payload = pattern(100, 29, 5)
send_cipher, send_hmac = block[0:32], block[64:128]
nonce = struct.pack(">I", 1) + send_hmac[:8]
ct = AESGCM(send_cipher).encrypt(nonce, payload, struct.pack(">I", 1))
rec("aead_aes256gcm_v1", block=block, payload=payload, wire=bytes([0x30]) + struct.pack(">I", 1) + ct[-16:] + ct[:-16])
hdr = bytes([0x4A, 0x00, 0x01, 0x02])
ct = ChaCha20Poly1305(send_cipher).encrypt(nonce, payload, hdr + struct.pack(">I", 1))
rec("aead_chacha_v2", block=block, payload=payload, wire=hdr + struct.pack(">I", 1) + ct[-16:] + ct[:-16])

# The server's CBC packet as the client receives it (bytes 128-255).
recv_cipher, recv_hmac = block[128:144], block[192:212]
iv = pattern(16, 23, 7)
for n in (11, 12):
    pl = pattern(n, 31, 1)
    pt = struct.pack(">I", 7) + pl
    pad = 16 - len(pt) % 16
    pt += bytes([pad]) * pad
    enc = Cipher(algorithms.AES(recv_cipher), modes.CBC(iv)).encryptor()
    c = enc.update(pt) + enc.finalize()
    mac = hmac.new(recv_hmac, iv + c, hashlib.sha1).digest()
    rec("cbc_aes128_sha1_" + str(n), block=block, payload=pl, wire=bytes([0x30]) + mac + iv + c)

rec("ping", wire=bytes.fromhex("2a187bf3641eb4cb07ed2d0a981fc748"))


def render():
    out = []
    for case, fields in records:
        out.append("case=" + case.encode().hex())
        for k, v in fields.items():
            out.append(k + "=" + v.hex())
        out.append("")
    return "\n".join(out)


if __name__ == "__main__":
    text = render()
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            if f.read() != text:
                print("the vectors differ from " + sys.argv[2])
                sys.exit(1)
        sys.exit(0)
    sys.stdout.write(text)
