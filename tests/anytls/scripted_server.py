#!/usr/bin/env python3
"""A scripted AnyTLS server over TLS, written from the wire tables: it
checks the client's authentication record and frames record by record,
pushes a padding scheme that the client's later records must follow, and
refuses the open of a second session with an error text.

Usage: scripted_server.py PASSWORD CLIENT_METADATA DEST_HEX
Prints the port, then "ok" at the end; any check that fails exits 1 with
the reason on stderr."""
import datetime
import hashlib
import os
import socket
import ssl
import struct
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

DEFAULT_SCHEME = '\n'.join([
    'stop=8', '0=30-30', '1=100-400', '2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000',
    '3=9-9,500-1000', '4=500-1000', '5=500-1000', '6=500-1000', '7=500-1000']).encode()
PUSHED = b'stop=5\n0=77-77\n1=333-333\n2=444-444\n3=555-555\n4=666-666'
REFUSAL = b'blocked by script'


def fail(why):
    sys.stderr.write(why + '\n')
    sys.exit(1)


def expect(cond, why):
    if not cond:
        fail(why)


def context():
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'scripted.example')])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName('scripted.example')]), False)
            .sign(key, hashes.SHA256()))
    d = tempfile.mkdtemp()
    cp, kp = os.path.join(d, 'c.pem'), os.path.join(d, 'k.pem')
    with open(cp, 'wb') as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(kp, 'wb') as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cp, kp)
    return ctx


def record(conn):
    """One TLS record's plaintext: each read returns at most one record."""
    b = conn.recv(1 << 17)
    expect(b, 'connection ended early')
    return b


def frames(b):
    out = []
    while b:
        expect(len(b) >= 7, 'partial frame header')
        cmd, sid, n = struct.unpack('>BIH', b[:7])
        expect(len(b) >= 7 + n, 'partial frame data')
        out.append((cmd, sid, b[7:7 + n]))
        b = b[7 + n:]
    return out


def frame(cmd, sid, data=b''):
    return struct.pack('>BIH', cmd, sid, len(data)) + data


def settings(data):
    return dict(line.split(b'=', 1) for line in data.split(b'\n') if b'=' in line)


def check_auth(conn, password, filler):
    rec = record(conn)
    expect(len(rec) == 34 + filler, f'auth record of {len(rec)} bytes, not {34 + filler}')
    expect(rec[:32] == hashlib.sha256(password).digest(), 'auth digest')
    expect(struct.unpack('>H', rec[32:34])[0] == filler, 'auth filler length')
    expect(rec[34:] == bytes(filler), 'auth filler not zero')


def check_first(conn, meta, dest, lo, hi):
    rec = record(conn)
    expect(lo <= len(rec) < hi, f'first record of {len(rec)} bytes, not in [{lo}, {hi})')
    fs = frames(rec)
    expect(fs[0][0] == 4 and fs[0][1] == 0, 'settings first')
    s = settings(fs[0][2])
    expect(s.get(b'v') == b'2', 'settings v')
    expect(s.get(b'client') == meta, 'settings client')
    return fs, s


def main():
    password, meta, dest = sys.argv[1].encode(), sys.argv[2].encode(), bytes.fromhex(sys.argv[3])
    ctx = context()
    lis = socket.socket()
    lis.bind(('127.0.0.1', 0))
    lis.listen(4)
    lis.settimeout(20)
    print(lis.getsockname()[1], flush=True)

    # Session 1: the default scheme, then our pushed one.
    c1 = ctx.wrap_socket(lis.accept()[0], server_side=True)
    check_auth(c1, password, 30)
    fs, s = check_first(c1, meta, dest, 100, 400)
    expect(s.get(b'padding-md5') == hashlib.md5(DEFAULT_SCHEME).hexdigest().encode(), 'settings padding-md5')
    expect(fs[1] == (1, 1, b''), 'open of stream 1 second')
    expect(fs[2] == (2, 1, dest), 'destination third')
    expect(all(f[0] == 0 and f[1] == 0 for f in fs[3:]), 'only waste frames after the data')
    c1.sendall(frame(6, 0, PUSHED) + frame(10, 0, b'v=2') + frame(7, 1) + frame(2, 1, b'hello from script'))
    # Packet 2 follows the pushed scheme: exactly 444 bytes.
    rec = record(c1)
    expect(len(rec) == 444, f'packet 2 of {len(rec)} bytes, not 444')
    fs = frames(rec)
    expect(fs[0] == (2, 1, b'ping'), 'data of stream 1')
    c1.sendall(frame(2, 1, b'pong'))

    # Session 2: the pushed scheme from its first byte; its open is refused.
    c2 = ctx.wrap_socket(lis.accept()[0], server_side=True)
    check_auth(c2, password, 77)
    fs, s = check_first(c2, meta, dest, 333, 334)
    expect(s.get(b'padding-md5') == hashlib.md5(PUSHED).hexdigest().encode(), 'pushed padding-md5')
    expect(fs[1] == (1, 1, b''), 'open on session 2')
    c2.sendall(frame(10, 0, b'v=2') + frame(7, 1, REFUSAL))
    # The refused stream closes itself: a close frame for stream 1.
    got = b''
    while len(got) < 7:
        got += record(c2)
    expect(frames(got[:7])[0] == (3, 1, b''), 'close frame after the refusal')
    print('ok', flush=True)


if __name__ == '__main__':
    main()
