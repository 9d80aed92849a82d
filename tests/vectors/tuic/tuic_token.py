#!/usr/bin/env python3
"""The version-5 token as TLS 1.3 keying material (RFC 8446, section 7.5)
from a connection's exporter secret, as a TLS key log records it: the label
is the 16 raw bytes of the UUID, the context the password, 32 bytes.

Usage: tuic_token.py KEYLOG OFFSET UUID_HEX PASSWORD
prints the token in hex, from the one connection whose lines follow byte
OFFSET of the key log (the hash is the one whose size the secret has)."""
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand


def expand_label(algo, secret, label, context, length):
    full = b'tls13 ' + label
    info = length.to_bytes(2, 'big') + bytes([len(full)]) + full + bytes([len(context)]) + context
    return HKDFExpand(algorithm=algo, length=length, info=info).derive(secret)


def digest(algo, data):
    h = hashes.Hash(algo)
    h.update(data)
    return h.finalize()


def exporter(secret, label, context, length):
    algo = hashes.SHA256() if len(secret) == 32 else hashes.SHA384()
    derived = expand_label(algo, secret, label, digest(algo, b''), algo.digest_size)
    return expand_label(algo, derived, b'exporter', digest(algo, context), length)


def main():
    keylog, offset, uuid, password = sys.argv[1:5]
    with open(keylog, 'rb') as f:
        f.seek(int(offset))
        lines = f.read().decode().splitlines()
    secrets = {bytes.fromhex(p[2]) for p in (l.split() for l in lines) if len(p) == 3 and p[0] == 'EXPORTER_SECRET'}
    if len(secrets) != 1:
        sys.exit(f'{len(secrets)} exporter secrets after offset {offset}')
    print(exporter(secrets.pop(), bytes.fromhex(uuid), password.encode(), 32).hex())


if __name__ == '__main__':
    main()
