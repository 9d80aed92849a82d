#!/usr/bin/python3
"""An independent reader and writer of "availability.bin".

The key: HKDF-SHA-256 with the fixed salt over the host name, a zero byte,
the user name and a zero byte, expanded with the fixed label to 32 bytes.
The file: a 12-byte nonce, the AES-256-GCM ciphertext (no additional data)
and its 16-byte tag.

  snapshot_fixture.py open <file> <host> <user>            prints the plaintext
  snapshot_fixture.py seal <file> <host> <user> <text>     writes a new file
  snapshot_fixture.py key <host> <user>                    prints the key in hex

A host or user "-" is this machine's own (socket.gethostname, the passwd
entry of the effective user).
"""

import os
import pwd
import socket
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SALT = b"tamrix/availability-snapshot/salt/v01"
LABEL = b"tamrix-availability-key1"
assert len(SALT) == 37 and len(LABEL) == 24


def key(host, user):
    ikm = host.strip().encode() + b"\0" + user.strip().encode() + b"\0"
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=LABEL).derive(ikm)


def main():
    cmd = sys.argv[1]
    if cmd == "key":
        print(key(sys.argv[2], sys.argv[3]).hex())
        return 0
    path, host, user = sys.argv[2], sys.argv[3], sys.argv[4]
    # "-": this machine's names, found without the application's help.
    if host == "-":
        host = socket.gethostname()
    if user == "-":
        user = pwd.getpwuid(os.geteuid()).pw_name
    if cmd == "open":
        with open(path, "rb") as f:
            blob = f.read()
        plain = AESGCM(key(host, user)).decrypt(blob[:12], blob[12:], None)
        sys.stdout.write(plain.decode())
        return 0
    if cmd == "seal":
        nonce = os.urandom(12)
        sealed = AESGCM(key(host, user)).encrypt(nonce, sys.argv[5].encode(), None)
        with open(path, "wb") as f:
            f.write(nonce + sealed)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
