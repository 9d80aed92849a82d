#!/usr/bin/env python3
"""Drives the engine's VMess server with requests sealed by
tests/vectors/vmess/vmess_vectors.py (written from the wire format, not
from our code): an AEAD request, a legacy request under an alterId, and the
AEAD request sent again; each to a TCP origin of its own that answers
"pong!" to "ping". Prints one line per request: the response header's
check byte as expected or not, and the payload opened from the body.
Usage: fixture_client.py SERVER_PORT UUID"""
import os
import socket
import struct
import sys
import threading
import time
import uuid as uuidlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'vectors', 'vmess'))
import vmess_vectors as vm  # noqa: E402


def origin():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    s.listen(4)

    def serve():
        while True:
            c, _ = s.accept()
            if c.recv(64) == b'ping':
                c.sendall(b'pong!')
            c.close()

    threading.Thread(target=serve, daemon=True).start()
    return s.getsockname()[1]


def exchange(port, sealed, body, key, iv, v, aead):
    c = socket.create_connection(('127.0.0.1', port), timeout=10)
    c.sendall(sealed + body.seal(b'ping'))
    wire = b''
    try:
        while True:
            b = c.recv(65536)
            if not b:
                break
            wire += b
    except OSError:
        pass
    c.close()
    if not wire:
        return 'nothing'
    rk, riv = vm.response_keys(key, iv, aead)
    rv, used = vm.open_response(rk, riv, wire, aead)
    payloads = vm.Body(vm.GCM, vm.S | vm.M, False, rk, riv, decrypt=True).open_all(wire[used:])
    return ('v-ok ' if rv == v else 'v-bad ') + b''.join(payloads).decode()


def main():
    port, uid = int(sys.argv[1]), uuidlib.UUID(sys.argv[2]).bytes
    target = origin()
    t = int(time.time())
    results = []
    for kind in ('aead', 'legacy'):
        iv, key, v = os.urandom(16), os.urandom(16), 0x5A
        plain = vm.plain_request(iv, key, v, vm.S | vm.M, vm.GCM, 1, '127.0.0.1', target, b'')
        if kind == 'aead':
            sealed = vm.seal_aead(vm.cmd_key(uid), plain, t, os.urandom(4), os.urandom(8))
            aead_again = (sealed, iv, key)
        else:
            sealed = vm.seal_legacy(uid, vm.alter_ids(uid, 1)[0], plain, t)
        body = vm.Body(vm.GCM, vm.S | vm.M, False, key, iv)
        results.append(kind + ' ' + exchange(port, sealed, body, key, iv, v, kind == 'aead'))
    sealed, iv, key = aead_again
    body = vm.Body(vm.GCM, vm.S | vm.M, False, key, iv)
    results.append('replay ' + exchange(port, sealed, body, key, iv, 0x5A, True))
    print('\n'.join(results))


main()
