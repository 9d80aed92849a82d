#!/usr/bin/python3
"""Writes Shadowsocks 2022 streams and datagrams from the protocol's public
description, with fixed keys, salts, time stamps, session ids, nonces and
padding: PyCryptodome for AES (GCM, CCM, the ECB separate header) and
ChaCha20-Poly1305 (12 and 24-byte nonces), `b3sum --derive-key` for the
session subkeys, and the pure-Python 8-round ChaCha of the session-cipher
fixture. Usage: ss2022_vectors.py [OUT] (stdout without OUT); with --check
OUT it compares against the file.

Records (key=value lines, a blank line between records; values are hex
unless noted):
  kind      text: tcp-request, tcp-response, udp-client, udp-server, and
            tcp-request-eih, udp-client-eih (identity headers: password is
            the PSKs joined by ':', hops the number of identity PSKs)
  method    text
  password  text (the base64 PSK)
  time      decimal unix seconds of the stamps
  ...       the fields of the kind, then `wire`, the bytes on the wire
"""
import base64, os, struct, subprocess, sys
from Cryptodome.Cipher import AES, ChaCha20_Poly1305

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'vectors', 'crypto'))
from session_ciphers import chacha_poly_seal  # noqa: E402

CONTEXT = 'shadowsocks 2022 session subkey'
IDENTITY_CONTEXT = 'shadowsocks 2022 identity subkey'
TIME = 1700000000
MAX_PAYLOAD = 0xFFFF

# name: (key size, AEAD of the streams, AEAD of the datagrams)
METHODS = {
    '2022-blake3-aes-128-gcm': (16, 'aes-gcm', 'aes-gcm'),
    '2022-blake3-aes-256-gcm': (32, 'aes-gcm', 'aes-gcm'),
    '2022-blake3-chacha20-poly1305': (32, 'chacha20', 'xchacha20'),
    '2022-blake3-chacha8-poly1305': (32, 'chacha8', 'xchacha8'),
    '2022-blake3-aes-128-ccm': (16, 'aes-ccm', 'aes-ccm'),
    '2022-blake3-aes-256-ccm': (32, 'aes-ccm', 'aes-ccm'),
}


def pattern(n, seed):
    return bytes((seed * 29 + i * 11 + 3) & 0xff for i in range(n))


def be16(v):
    return struct.pack('>H', v)


def be64(v):
    return struct.pack('>Q', v)


def subkey(psk, salt):
    out = subprocess.run(['b3sum', '--derive-key', CONTEXT, '--raw', '--length', str(len(psk))],
                         input=psk + salt, capture_output=True, check=True).stdout
    assert len(out) == len(psk)
    return out


def identity_subkey(psk, salt):
    out = subprocess.run(['b3sum', '--derive-key', IDENTITY_CONTEXT, '--raw', '--length', str(len(psk))],
                         input=psk + salt, capture_output=True, check=True).stdout
    assert len(out) == len(psk)
    return out


def psk_hash(psk):
    """The first 16 bytes of BLAKE3(PSK)."""
    out = subprocess.run(['b3sum', '--raw', '--length', '16'], input=psk, capture_output=True, check=True).stdout
    assert len(out) == 16
    return out


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def seal(kind, key, nonce, pt):
    if kind == 'aes-gcm':
        c = AES.new(key, AES.MODE_GCM, nonce=nonce, mac_len=16)
        ct, tag = c.encrypt_and_digest(pt)
        return ct + tag
    if kind == 'aes-ccm':
        c = AES.new(key, AES.MODE_CCM, nonce=nonce, mac_len=16)
        ct, tag = c.encrypt_and_digest(pt)
        return ct + tag
    if kind in ('chacha20', 'xchacha20'):
        ct, tag = ChaCha20_Poly1305.new(key=key, nonce=nonce).encrypt_and_digest(pt)
        return ct + tag
    if kind in ('chacha8', 'xchacha8'):
        return chacha_poly_seal(key, nonce, pt, b'', 8)
    raise ValueError(kind)


class Sealer:
    """One direction of a stream: a 12-byte little-endian counter nonce."""

    def __init__(self, kind, key):
        self.kind, self.key, self.n = kind, key, 0

    def __call__(self, pt):
        nonce = self.n.to_bytes(12, 'little')
        self.n += 1
        return seal(self.kind, self.key, nonce, pt)

    def chunks(self, b):
        out = b''
        for i in range(0, len(b), MAX_PAYLOAD):
            part = b[i:i + MAX_PAYLOAD]
            out += self(be16(len(part))) + self(part)
        return out


def socks_domain(host, port):
    return bytes([3, len(host)]) + host.encode() + be16(port)


def socks_ipv4(ip, port):
    return bytes([1]) + bytes(int(x) for x in ip.split('.')) + be16(port)


def tcp_request(method, psk, salt, dest, padding, payload, more):
    _, kind, _ = METHODS[method]
    s = Sealer(kind, subkey(psk, salt))
    var = dest + be16(len(padding)) + padding + payload
    fixed = b'\x00' + be64(TIME) + be16(len(var))
    return salt + s(fixed) + s(var) + s.chunks(more)


def tcp_request_eih(method, psks, salt, dest, payload, more):
    """Each identity PSK adds AES(identity subkey, BLAKE3(next PSK)[:16])
    behind the salt; the user's PSK (the last) keys the session."""
    _, kind, _ = METHODS[method]
    s = Sealer(kind, subkey(psks[-1], salt))
    eih = b''.join(AES.new(identity_subkey(psks[i], salt), AES.MODE_ECB).encrypt(psk_hash(psks[i + 1]))
                   for i in range(len(psks) - 1))
    var = dest + be16(0) + payload
    fixed = b'\x00' + be64(TIME) + be16(len(var))
    return salt + eih + s(fixed) + s(var) + s.chunks(more)


def udp_client_eih(method, psks, session, packet, addr, payload):
    """The separate header under the first PSK, then per identity PSK
    AES(identity PSK, BLAKE3(next PSK)[:16] XOR separate header), then the
    body under the user's session subkey."""
    _, _, kind = METHODS[method]
    sep = be64(session) + be64(packet)
    main = b'\x00' + be64(TIME) + be16(0) + addr + payload
    head = AES.new(psks[0], AES.MODE_ECB).encrypt(sep)
    eih = b''.join(AES.new(psks[i], AES.MODE_ECB).encrypt(xor(psk_hash(psks[i + 1]), sep))
                   for i in range(len(psks) - 1))
    return head + eih + seal(kind, subkey(psks[-1], sep[:8]), sep[4:], main)


def tcp_response(method, psk, salt, request_salt, first, more):
    _, kind, _ = METHODS[method]
    s = Sealer(kind, subkey(psk, salt))
    fixed = b'\x01' + be64(TIME) + request_salt + be16(len(first))
    return salt + s(fixed) + s(first) + s.chunks(more)


def udp_packet(method, psk, session, packet, client_session, padding, addr, payload, nonce):
    _, _, kind = METHODS[method]
    sep = be64(session) + be64(packet)
    main = (b'\x01' + be64(TIME) + be64(client_session) if client_session is not None else b'\x00' + be64(TIME))
    main += be16(len(padding)) + padding + addr + payload
    if kind in ('xchacha20', 'xchacha8'):
        return nonce + seal(kind, psk, nonce, sep + main)
    # The separate header is one AES block under the PSK; the body is sealed
    # with the sending session's subkey under the header's last 12 bytes.
    head = AES.new(psk, AES.MODE_ECB).encrypt(sep)
    return head + seal(kind, subkey(psk, sep[:8]), sep[4:], main)


def records():
    # The fixture's ChaCha8 must not be ChaCha20 by accident.
    k, n = pattern(32, 1), pattern(12, 2)
    assert seal('chacha8', k, n, b'x' * 20) != seal('chacha20', k, n, b'x' * 20)
    out = []
    for i, (method, (ks, _, udp_kind)) in enumerate(METHODS.items()):
        psk = pattern(ks, 10 + i)
        pw = base64.b64encode(psk).decode()
        req_salt, resp_salt = pattern(ks, 40 + i), pattern(ks, 70 + i)
        dest = socks_domain('example.com', 443)
        hello = b'GET / HTTP/1.1\r\nHost: example.com\r\n\r\n'
        more = pattern(300, 5 + i)
        base = [('method', method.encode().hex()), ('password', pw.encode().hex()), ('time', '%d' % TIME)]
        # The early form: the first write rides in the variable-length header.
        out.append([('kind', b'tcp-request'.hex())] + base + [
            ('salt', req_salt.hex()), ('dest', dest.hex()), ('padding', ''), ('payload', hello.hex()),
            ('more', more.hex()),
            ('wire', tcp_request(method, psk, req_salt, dest, b'', hello, more).hex())])
        # The header alone, padded, then the payload as a chunk.
        padding = pattern(13 + i, 90 + i)
        out.append([('kind', b'tcp-request'.hex())] + base + [
            ('salt', req_salt.hex()), ('dest', dest.hex()), ('padding', padding.hex()), ('payload', ''),
            ('more', hello.hex()),
            ('wire', tcp_request(method, psk, req_salt, dest, padding, b'', hello).hex())])
        first = b'HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n'
        out.append([('kind', b'tcp-response'.hex())] + base + [
            ('salt', resp_salt.hex()), ('request-salt', req_salt.hex()), ('payload', first.hex()),
            ('more', more.hex()),
            ('wire', tcp_response(method, psk, resp_salt, req_salt, first, more).hex())])
        client_sid, server_sid = 0x0102030405060708 + i, 0xa1a2a3a4a5a6a7a8 + i
        nonce = pattern(24, 120 + i) if udp_kind.startswith('x') else b''
        dns = socks_ipv4('1.2.3.4', 53)
        query = pattern(33, 140 + i)
        # Packet id 0 without padding is what our writers send first; the
        # padded ones are for the readers.
        for packet, padding in ((0, b''), (5, pattern(7, 150 + i))):
            out.append([('kind', b'udp-client'.hex())] + base + [
                ('session', be64(client_sid).hex()), ('packet', be64(packet).hex()), ('nonce', nonce.hex()),
                ('padding', padding.hex()), ('addr', dns.hex()), ('payload', query.hex()),
                ('wire', udp_packet(method, psk, client_sid, packet, None, padding, dns, query, nonce).hex())])
            out.append([('kind', b'udp-server'.hex())] + base + [
                ('session', be64(server_sid).hex()), ('packet', be64(packet).hex()),
                ('client-session', be64(client_sid).hex()), ('nonce', nonce.hex()), ('padding', padding.hex()),
                ('addr', dns.hex()), ('payload', query[::-1].hex()),
                ('wire', udp_packet(method, psk, server_sid, packet, client_sid, padding, dns, query[::-1],
                                    nonce).hex())])
    # Identity headers (AES forms only): one and two identity PSKs before
    # the user's.
    for i, (method, (ks, _, udp_kind)) in enumerate(METHODS.items()):
        if udp_kind.startswith('x'):
            continue
        for hops in (1, 2):
            psks = [pattern(ks, 160 + 7 * i + h) for h in range(hops + 1)]
            pw = ':'.join(base64.b64encode(p).decode() for p in psks)
            base = [('method', method.encode().hex()), ('password', pw.encode().hex()), ('time', '%d' % TIME),
                    ('hops', '%02x' % hops)]
            salt = pattern(ks, 180 + i + hops)
            dest = socks_domain('example.com', 443)
            hello = b'GET / HTTP/1.1\r\nHost: example.com\r\n\r\n'
            more = pattern(40, 190 + i)
            out.append([('kind', b'tcp-request-eih'.hex())] + base + [
                ('salt', salt.hex()), ('dest', dest.hex()), ('payload', hello.hex()), ('more', more.hex()),
                ('wire', tcp_request_eih(method, psks, salt, dest, hello, more).hex())])
            sid = 0x1112131415161718 + i
            dns = socks_ipv4('1.2.3.4', 53)
            query = pattern(29, 200 + i)
            out.append([('kind', b'udp-client-eih'.hex())] + base + [
                ('session', be64(sid).hex()), ('packet', be64(0).hex()), ('addr', dns.hex()),
                ('payload', query.hex()), ('wire', udp_client_eih(method, psks, sid, 0, dns, query).hex())])
    return out


def render():
    lines = ['# generated by ss2022_vectors.py; do not edit']
    for r in records():
        lines.append('')
        lines += ['%s=%s' % kv for kv in r]
    return '\n'.join(lines) + '\n'


if __name__ == '__main__':
    args = sys.argv[1:]
    text = render()
    if args and args[0] == '--check':
        with open(args[1]) as f:
            if f.read() != text:
                sys.exit('%s differs from what the fixture writes' % args[1])
    elif args:
        with open(args[0], 'w') as f:
            f.write(text)
    else:
        sys.stdout.write(text)
