#!/usr/bin/env python3
"""An HTTP/2 CONNECT-IP peer of its own, written from RFC 9113 (python3-h2)
and RFC 9297: over TLS (a fresh ECDSA certificate, its public key printed
as base64 PKIX DER on the first line), it answers a CONNECT carrying
cf-connect-proto "cf-connect-ip" with 200 and echoes every DATAGRAM capsule
of the request body back in the response body; capsules of other types
are skipped. Any other request is answered 400.

Usage: h2_capsule_echo.py PORT"""
import base64
import datetime
import os
import socket
import ssl
import sys
import tempfile
import threading

import h2.config
import h2.connection
import h2.events
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def varint(b, i):
    if i >= len(b):
        return None, i
    n = 1 << (b[i] >> 6)
    if i + n > len(b):
        return None, i
    v = b[i] & 0x3F
    for k in range(1, n):
        v = v << 8 | b[i + k]
    return v, i + n


def enc(v):
    if v < 1 << 6:
        return bytes([v])
    if v < 1 << 14:
        return (v | 0x4000).to_bytes(2, 'big')
    if v < 1 << 30:
        return (v | 0x80000000).to_bytes(4, 'big')
    return (v | 0xC000000000000000).to_bytes(8, 'big')


def capsules(buf):
    """Whole capsules of buf and what is left over."""
    out, i = [], 0
    while True:
        t, j = varint(buf, i)
        if t is None:
            break
        n, k = varint(buf, j)
        if n is None or k + n > len(buf):
            break
        out.append((t, buf[k:k + n]))
        i = k + n
    return out, buf[i:]


def serve(sock):
    # python3-h2 wants :path on every request, a plain CONNECT included,
    # which RFC 9113 8.5 leaves out: its inbound check is off.
    conn = h2.connection.H2Connection(
        config=h2.config.H2Configuration(client_side=False, validate_inbound_headers=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    pending = {}
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                h = {k.decode() if isinstance(k, bytes) else k: v.decode() if isinstance(v, bytes) else v
                     for k, v in ev.headers}
                if h.get(':method') == 'CONNECT' and h.get('cf-connect-proto') == 'cf-connect-ip':
                    conn.send_headers(ev.stream_id, [(':status', '200')])
                    pending[ev.stream_id] = b''
                else:
                    conn.send_headers(ev.stream_id, [(':status', '400')], end_stream=True)
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                caps, rest = capsules(pending.get(ev.stream_id, b'') + ev.data)
                pending[ev.stream_id] = rest
                out = b''.join(enc(0) + enc(len(v)) + v for t, v in caps if t == 0)
                if out:
                    conn.send_data(ev.stream_id, out)
            elif isinstance(ev, h2.events.StreamEnded):
                try:
                    conn.end_stream(ev.stream_id)
                except Exception:
                    pass
        sock.sendall(conn.data_to_send())


def main():
    port = int(sys.argv[1])
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'masque.test')])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(7).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1)).sign(key, hashes.SHA256()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.set_alpn_protocols(['h2'])
    with tempfile.TemporaryDirectory() as d:
        cp, kp = os.path.join(d, 'c.pem'), os.path.join(d, 'k.pem')
        open(cp, 'wb').write(cert.public_bytes(serialization.Encoding.PEM))
        open(kp, 'wb').write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        ctx.load_cert_chain(cp, kp)
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(('127.0.0.1', port))
    ls.listen(8)
    pub = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    print(base64.b64encode(pub).decode(), flush=True)
    while True:
        c, _ = ls.accept()
        try:
            s = ctx.wrap_socket(c, server_side=True)
        except (ssl.SSLError, OSError):
            c.close()
            continue
        threading.Thread(target=serve, args=(s,), daemon=True).start()


if __name__ == '__main__':
    main()
