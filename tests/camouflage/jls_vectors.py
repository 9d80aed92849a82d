#!/usr/bin/python3
"""Checks the JLS randoms of a recorded handshake.

Input: a JSON file with username, password and the hex strings
  client_out  everything the client wrote,
  client_in   everything the client read.
The ClientHello random must open under the credentials over the hello with
its random zeroed, the ServerHello random likewise over the ServerHello;
with one bit of either message flipped they must not. Prints one
"ok <what>" line per check and exits 1 on the first mismatch.
"""
import hashlib
import json
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def first_message(stream, want):
    # The first handshake record's first message (type, 24-bit length, body).
    if stream[0] != 22:
        fail("no handshake record")
    payload = stream[5:5 + int.from_bytes(stream[3:5], "big")]
    if payload[0] != want:
        fail("message type %d" % payload[0])
    return payload[:4 + int.from_bytes(payload[1:4], "big")]


def opens(user, password, msg):
    data = msg[:6] + bytes(32) + msg[38:]
    key = hashlib.sha256(password + data).digest()
    nonce = hashlib.sha256(user + data).digest()
    try:
        seed = AESGCM(key).decrypt(nonce, bytes(msg[6:38]), None)
    except InvalidTag:
        return False
    return len(seed) == 16


def fail(what):
    print("mismatch:", what)
    sys.exit(1)


def main():
    v = json.load(open(sys.argv[1]))
    user, password = v["username"].encode(), v["password"].encode()
    for name, stream, want in (("client", v["client_out"], 1), ("server", v["client_in"], 2)):
        msg = first_message(bytes.fromhex(stream), want)
        if not opens(user, password, msg):
            fail(name + " random")
        print("ok", name, "random")
        flipped = bytearray(msg)
        flipped[len(msg) - 1] ^= 0x01
        if opens(user, password, bytes(flipped)):
            fail(name + " random opens over a changed message")
        if opens(user, password + b"x", msg):
            fail(name + " random opens with another password")
        print("ok", name, "flipped bit")
    ending = first_message(bytes.fromhex(v["client_out"]), 1)[30:38]
    if ending in (b"DOWNGRD\x01", b"DOWNGRD\x00", bytes.fromhex("079e09e2c8a8339c")):
        fail("reserved ending")


main()
