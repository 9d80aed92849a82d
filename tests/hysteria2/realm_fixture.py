#!/usr/bin/env python3
"""A realm rendezvous server for tests, written from the API's description:
register (POST /v1/{id}), deregister (DELETE), the event stream (GET
/v1/{id}/events, server-sent events), heartbeat, connect (POST
/v1/{id}/connect, which hands a punch event to the registered server and
waits up to 10 s for its answer) and the server's answer (POST
/v1/{id}/connects/{nonce}). HTTPS on loopback with a self-signed
certificate made at start (python3-cryptography).

Usage: realm_fixture.py PORT TOKEN. Prints "ready" once it listens; logs
one line per request to stderr."""
import datetime
import http.server
import ipaddress
import json
import os
import queue
import re
import secrets
import ssl
import sys
import tempfile
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

PATTERN = re.compile(r'^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$')
TTL = 60
MAX_ADDRESSES = 8

lock = threading.Lock()
realms = {}
sessions = {}


class Session:
    def __init__(self, realm, addresses):
        self.id = secrets.token_hex(16)
        self.realm = realm
        self.addresses = addresses
        self.expires = time.monotonic() + TTL
        self.events = queue.Queue(16)
        self.pending = {}
        self.closed = False


def remove(s):
    with lock:
        if s.closed:
            return
        s.closed = True
        if realms.get(s.realm) is s:
            del realms[s.realm]
        sessions.pop(s.id, None)
        for q in s.pending.values():
            try:
                q.put_nowait(None)
            except queue.Full:
                pass
        s.pending.clear()


def encode(v):
    text = json.dumps(v, sort_keys=True, separators=(',', ':'))
    return (text.replace('<', '\\u003c').replace('>', '\\u003e').replace('&', '\\u0026') + '\n').encode()


def valid_addresses(v):
    if not isinstance(v, list) or not v:
        return 'at least one address required'
    if len(v) > MAX_ADDRESSES:
        return 'too many addresses (max %d)' % MAX_ADDRESSES
    for a in v:
        try:
            host, port = a.rsplit(':', 1)
            ipaddress.ip_address(host.strip('[]'))
            if not 0 < int(port) < 65536:
                raise ValueError
        except (ValueError, AttributeError):
            return 'invalid address: %s' % a
    return None


def valid_hex(name, v, n):
    if not isinstance(v, str) or len(v) != n:
        return '%s must be %d hex characters' % (name, n)
    try:
        bytes.fromhex(v)
    except ValueError:
        return '%s must be valid hex' % name
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, fmt, *args):
        sys.stderr.write('%s\n' % (fmt % args))

    def reply(self, status, value=None):
        body = b'' if status == 204 else encode(value)
        self.send_response(status)
        if status != 204:
            self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def error(self, status, code, message):
        self.reply(status, {'error': code, 'message': message})

    def bearer(self):
        h = self.headers.get('Authorization', '')
        return h[7:] if h.startswith('Bearer ') else ''

    def body(self):
        n = int(self.headers.get('Content-Length') or 0)
        if n > 4096:
            return None
        raw = self.rfile.read(n) if n else b''
        if not raw:
            return {}
        try:
            v = json.loads(raw)
        except ValueError:
            return None
        return v if isinstance(v, dict) else None

    def session(self, realm):
        with lock:
            s = sessions.get(self.bearer())
            if s and not s.closed and s.expires > time.monotonic() and s.realm == realm:
                return s
        return None

    def route(self, method):
        parts = self.path.split('?')[0].strip('/').split('/')
        if len(parts) < 2 or parts[0] != 'v1':
            return self.error(404, 'not_found', 'unknown path')
        realm = parts[1]
        rest = parts[2:]
        routes = {(): {'POST': self.register, 'DELETE': self.deregister},
                  ('events',): {'GET': self.events},
                  ('heartbeat',): {'POST': self.heartbeat},
                  ('connect',): {'POST': self.connect}}
        key = tuple(rest)
        handlers = routes.get(key)
        args = ()
        if handlers is None and len(rest) == 2 and rest[0] == 'connects':
            handlers = {'POST': self.connect_response}
            args = (rest[1],)
        if handlers is None:
            return self.error(404, 'not_found', 'unknown path')
        if method not in handlers:
            return self.error(405, 'bad_request', 'method not allowed')
        if not PATTERN.search(realm):
            return self.error(400, 'bad_request', 'invalid realm name')
        handlers[method](realm, *args)

    def do_GET(self):
        self.route('GET')

    def do_POST(self):
        self.route('POST')

    def do_DELETE(self):
        self.route('DELETE')

    def register(self, realm):
        if not TOKEN or self.bearer() != TOKEN:
            return self.error(401, 'invalid_token', 'invalid realm token')
        b = self.body()
        if not b:
            return self.error(400, 'bad_request', 'invalid json')
        bad = valid_addresses(b.get('addresses'))
        if bad:
            return self.error(400, 'bad_request', bad)
        with lock:
            if realm in realms:
                return self.error(409, 'realm_taken', 'realm already registered')
            s = Session(realm, list(b['addresses']))
            realms[realm] = s
            sessions[s.id] = s
        self.reply(200, {'session_id': s.id, 'ttl': TTL})

    def deregister(self, realm):
        s = self.session(realm)
        if not s:
            return self.error(401, 'invalid_token', 'invalid session token')
        remove(s)
        self.reply(204)

    def heartbeat(self, realm):
        s = self.session(realm)
        if not s:
            return self.error(401, 'invalid_token', 'invalid session token')
        b = self.body()
        if b is None:
            return self.error(400, 'bad_request', 'invalid json')
        if b.get('addresses') is not None:
            bad = valid_addresses(b['addresses'])
            if bad:
                return self.error(400, 'bad_request', bad)
        with lock:
            if s.closed:
                return self.error(401, 'invalid_token', 'invalid session token')
            s.expires = time.monotonic() + TTL
            if b.get('addresses') is not None:
                s.addresses = list(b['addresses'])
        try:
            s.events.put_nowait(('heartbeat_ack', {'ttl': TTL}))
        except queue.Full:
            pass
        self.reply(200, {'ttl': TTL})

    def events(self, realm):
        s = self.session(realm)
        if not s:
            return self.error(401, 'invalid_token', 'invalid session token')
        self.send_response(200)
        self.send_header('Content-Type', 'text/event-stream')
        self.send_header('Cache-Control', 'no-cache')
        self.send_header('Connection', 'keep-alive')
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        while not s.closed:
            try:
                kind, data = s.events.get(timeout=0.2)
            except queue.Empty:
                continue
            text = json.dumps(data, sort_keys=True, separators=(',', ':'))
            try:
                self.wfile.write(('event: %s\ndata: %s\n\n' % (kind, text)).encode())
                self.wfile.flush()
            except OSError:
                return

    def connect(self, realm):
        if not TOKEN or self.bearer() != TOKEN:
            return self.error(401, 'invalid_token', 'invalid realm token')
        b = self.body()
        if not b:
            return self.error(400, 'bad_request', 'invalid json')
        bad = (valid_addresses(b.get('addresses')) or valid_hex('nonce', b.get('nonce'), 32)
               or valid_hex('obfs', b.get('obfs'), 64))
        if bad:
            return self.error(400, 'bad_request', bad)
        nonce = b['nonce']
        with lock:
            s = realms.get(realm)
            if not s or s.closed or s.expires < time.monotonic():
                return self.error(404, 'realm_not_found', 'realm not registered')
            chosen = list(s.addresses)
            if len(s.pending) >= 16 or nonce in s.pending:
                return self.error(503, 'rate_limited', 'too many in-flight connect attempts')
            answer = queue.Queue(1)
            s.pending[nonce] = answer
        try:
            try:
                s.events.put_nowait(('punch', {'addresses': b['addresses'], 'nonce': nonce, 'obfs': b['obfs']}))
            except queue.Full:
                return self.error(503, 'rate_limited', 'server event buffer full')
            try:
                got = answer.get(timeout=10)
                if got is None:
                    return self.error(404, 'realm_not_found', 'realm not registered')
                if got:
                    chosen = got
            except queue.Empty:
                pass
            self.reply(200, {'addresses': chosen, 'nonce': nonce, 'obfs': b['obfs']})
        finally:
            with lock:
                s.pending.pop(nonce, None)

    def connect_response(self, realm, nonce):
        bad = valid_hex('nonce', nonce, 32)
        if bad:
            return self.error(400, 'bad_request', bad)
        s = self.session(realm)
        if not s:
            return self.error(401, 'invalid_token', 'invalid session token')
        b = self.body()
        if not b:
            return self.error(400, 'bad_request', 'invalid json')
        bad = valid_addresses(b.get('addresses'))
        if bad:
            return self.error(400, 'bad_request', bad)
        with lock:
            q = None if s.closed else s.pending.pop(nonce, None)
        if q is None:
            return self.error(404, 'attempt_not_found', 'no pending attempt for nonce')
        q.put_nowait(list(b['addresses']))
        self.reply(204)


def self_signed(dirname):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'realm.test')])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName('realm.test')]), critical=False)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = os.path.join(dirname, 'cert.pem'), os.path.join(dirname, 'key.pem')
    with open(cert_path, 'wb') as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, 'wb') as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


if __name__ == '__main__':
    port, TOKEN = int(sys.argv[1]), sys.argv[2]
    server = http.server.ThreadingHTTPServer(('127.0.0.1', port), Handler)
    server.daemon_threads = True
    with tempfile.TemporaryDirectory() as d:
        cert, key = self_signed(d)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print('ready', flush=True)
    server.serve_forever()
