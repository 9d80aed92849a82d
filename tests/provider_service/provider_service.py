#!/usr/bin/python3
"""A stand-in for the provider's service, for tests of the desktop application.

It listens on 127.0.0.1 only, with TLS from a CA it makes for this run with
the openssl program (no key is kept anywhere but the run's directory):

  main       https  the service routes, scripted replies, redirect hops
  second     https  another origin (same host, other port) that logs and answers
  plain      http   the same for plain http
  wronghost  https  a certificate for another host name
  google     http   a fake authorization endpoint and an Apple start page
  control    http   the test's side: request log, sessions, scripts, settings

It prints one JSON line with the CA file and the origins, then serves until
its standard input closes.

The service routes want a known access token (401 {"message"} otherwise);
the refresh route wants a known refresh token, answers a new session in the
{"code","message","data"} envelope and retires the token it was given.

Control port (JSON bodies):
  POST /sessions {"access_ttl","refresh_ttl"}  a new session the service knows
  POST /script {"route": path, "replies": [...]}  queued replies for a path
  POST /config {...}      replaces settings (subscribe_yaml, user_subscribe,
                          realtime, refresh_access_ttl, google: {mode, code_raw,
                          error}; modes code, error, both, wrong_state, no_state;
                          plain_is_main: the plain origin serves the routes)
  GET  /log, POST /log/clear   every request (server, method, path, headers,
                          body) and events ("stall ended")
  GET  /tokens            the access and refresh tokens accepted now
  POST /users {"email": password}   accounts the sign-in routes know

The web UI's routes (guest configuration, legal texts, the sign-in family,
Google exchange with its S256 check, Apple's start page and result poll,
user information, devices, sign-out), the verification page, /health-up and
an endpoints list /urls.txt follow the settings: guest, legal, user_info,
devices, apple_pending (pending polls before a completed state answers),
health_status, endpoints (text), turnstile (token or "interactive"), and
cors (origins answered with CORS headers; "*" answers any).

A scripted reply: status, headers, body (text) or json, content_type, and
the faults head_delay (seconds), stall (head, part of the body, then
silence), reset, redirects (that many hops before an answer), location
(a redirect, to another origin as well).

Usage: provider_service.py <run directory>
"""

import base64
import hashlib
import json
import os
import re
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RUN_DIR = sys.argv[1]
LOCK = threading.RLock()
LOG = []
SCRIPTS = {}  # path -> list of replies
ACCESS = {}  # access token -> expiry
REFRESH = set()
COUNTER = [0]
CONFIG = {
    "refresh_access_ttl": 7200,
    "refresh_refresh_ttl": 30 * 86400,
    "subscribe_yaml": "mixed-port: 7890\nmode: rule\nproxies: []\n",
    "user_subscribe": {"plan": "basic", "status": "active"},
    "realtime": {"enabled": True, "scheme": "ws", "host": "127.0.0.1", "port": 1, "app_key": "k",
                 "path": "/app", "channel": "c"},
    "google": {"mode": "code", "code_raw": "fixture-code"},
    "guest": {"website_url": "https://panel.invalid", "device_limit": 5, "node_count": 12, "region_count": 4,
              "region_samples": [{"name": "Tokyo", "flag": "JP"}], "login_max_attempts": 5},
    "legal": {"terms": {"en-US": "# Terms\n## One\nText **bold** end.", "zh-CN": "# 条款\n## 一\n内容"},
              "privacy": {"en-US": "## Privacy\n- a\n- b", "zh-CN": "## 隐私\n- 甲"}},
    "user_info": {"email": "ada.lovelace@example.com", "balance": 12345, "commission_balance": 55},
    "devices": [],
    "apple_pending": 0,
    "health_status": 200,
    "endpoints": "",
    "turnstile": "token",
    "cors": [],
}
USERS = {}
CHALLENGES = {}  # authorization code -> S256 challenge the browser was sent with
APPLE = {}  # state -> {"polls": n, "started": bool}
P = "/api/v1/app/desktop"
ROUTES = (
    "/api/v1/app/desktop/auth/refresh",
    "/api/v1/app/desktop/subscribe",
    "/api/v1/app/desktop/user/subscribe",
    "/api/v1/app/desktop/realtime/config",
    "/api/v1/app/desktop/user/broadcasting/auth",
)
GOOGLE_NAMES = ["client_id", "redirect_uri", "response_type", "scope", "code_challenge", "code_challenge_method",
                "state", "access_type", "prompt"]
B64URL43 = re.compile(r"^[A-Za-z0-9_-]{43}$")


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, cwd=RUN_DIR, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs():
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=provider fixture CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, san in (("server", "IP:127.0.0.1,DNS:localhost"), ("wronghost", "DNS:wrong.invalid")):
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                name + ".key", "-out", name + ".csr", "-subj", "/CN=" + san.split(":")[1].split(",")[0])
        with open(os.path.join(RUN_DIR, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % san)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext")
    os.remove(os.path.join(RUN_DIR, "ca.key"))


def tls_context(name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(RUN_DIR, name + ".pem"), os.path.join(RUN_DIR, name + ".key"))
    return ctx


def mint(access_ttl, refresh_ttl):
    with LOCK:
        COUNTER[0] += 1
        n = COUNTER[0]
        now = int(time.time())
        s = {"access_token": "acc-%d-%s" % (n, os.urandom(6).hex()), "access_expired_ts": now + int(access_ttl),
             "refresh_token": "ref-%d-%s" % (n, os.urandom(6).hex()), "refresh_expired_ts": now + int(refresh_ttl)}
        ACCESS[s["access_token"]] = s["access_expired_ts"]
        REFRESH.add(s["refresh_token"])
    return s


def envelope(data):
    return {"code": 0, "message": "ok", "data": data}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fixture"
    sys_version = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_OPTIONS(self):
        self.read_body()
        self.record(b"")
        self.send(204, b"", content_type=None)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def record(self, body, extra=None):
        entry = {"server": self.server.name, "method": self.command, "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body.decode("utf-8", "replace")}
        if extra:
            entry.update(extra)
        with LOCK:
            LOG.append(entry)

    def send(self, status, body=b"", headers=None, content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        for k, v in self.cors().items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def cors(self):
        origin = self.headers.get("Origin")
        with LOCK:
            allowed = origin is not None and (origin in CONFIG.get("cors", []) or "*" in CONFIG.get("cors", []))
        if not allowed:
            return {}
        return {"Access-Control-Allow-Origin": origin, "Vary": "Origin",
                "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
                "Access-Control-Allow-Headers": "authorization, content-type, accept-language, accept",
                "Access-Control-Max-Age": "600"}

    def bearer(self):
        v = self.headers.get("Authorization") or ""
        return v[7:] if v.startswith("Bearer ") else None

    def handle_any(self):
        body = self.read_body()
        self.record(body)
        name = self.server.name
        if name == "plain":
            with LOCK:
                if CONFIG.get("plain_is_main"):
                    name = "main"
        try:
            getattr(self, "serve_" + name)(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    # --- main: the service ---
    def serve_main(self, body):
        path = urllib.parse.urlsplit(self.path).path
        with LOCK:
            queue = SCRIPTS.get(path)
            reply = queue.pop(0) if queue else None
        if reply is not None:
            return self.play(reply)
        m = re.match(r"^/__hop/(\d+)$", path)
        if m:
            k = int(m.group(1))
            if k > 0:
                return self.send(302, b"", {"Location": "/__hop/%d" % (k - 1)}, None)
            return self.send(200, envelope({"hops": "done"}))
        if path == ROUTES[0] and self.command == "POST":
            return self.refresh()
        handled = self.web_ui_route(path, body)
        if handled is not False:
            return
        if path not in ROUTES:
            return self.send(404, {"message": "no route " + path})
        token = self.bearer()
        with LOCK:
            known = token in ACCESS
        if not known:
            return self.send(401, {"message": "Unauthenticated."})
        with LOCK:
            cfg = json.loads(json.dumps(CONFIG))
        if path == ROUTES[1]:
            return self.send(200, cfg["subscribe_yaml"], content_type="text/yaml; charset=utf-8")
        if path == ROUTES[2]:
            return self.send(200, envelope(cfg["user_subscribe"]))
        if path == ROUTES[3]:
            return self.send(200, envelope(cfg["realtime"]))
        return self.send(200, {"auth": "k:sig"})

    def query(self):
        return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query, keep_blank_values=True))

    def fail(self, status, code, message, **extra):
        return self.send(status, dict({"message": message, "error_code": code}, **extra))

    def web_ui_route(self, path, body):
        """The routes the web UI calls itself; False when the path is not one."""
        with LOCK:
            cfg = json.loads(json.dumps(CONFIG))
        q = self.query()
        try:
            arg = json.loads(body) if body else {}
        except ValueError:
            arg = {}
        if path == "/health-up":
            return self.send(int(cfg["health_status"]), b"", content_type=None)
        if path == "/urls.txt":
            return self.send(200, cfg["endpoints"], content_type="text/plain")
        if path == P + "/comm/config":
            return self.send(200, envelope(cfg["guest"]))
        if path in (P + "/comm/terms", P + "/comm/privacy"):
            doc = path.rsplit("/", 1)[1]
            return self.send(200, envelope({"content": cfg["legal"][doc].get(q.get("lang"), "")}))
        if path == P + "/comm/turnstile":
            msg = ('{source: "veltrane-turnstile", type: "token", token: "tt-" + location.search.length}'
                   if cfg["turnstile"] == "token" else '{source: "veltrane-turnstile", type: "interactive"}')
            page = "<!doctype html><title>verify</title><script>parent.postMessage(%s, \"*\")</script>" % msg
            return self.send(200, page, content_type="text/html")
        if path == P + "/auth/login":
            with LOCK:
                known = USERS.get(arg.get("email"))
            if known is None or known != arg.get("password"):
                return self.fail(401, "INVALID_CREDENTIALS", "Invalid email or password.")
            return self.send(200, envelope(mint(7200, 30 * 86400)))
        if path == P + "/auth/checkEmail":
            with LOCK:
                return self.send(200, envelope(q.get("email") in USERS))
        if path in (P + "/auth/sendEmailVerify", P + "/auth/forget"):
            return self.send(200, envelope(None))
        if path == P + "/auth/register":
            with LOCK:
                USERS[arg.get("email")] = arg.get("password")
            return self.send(200, envelope(mint(7200, 30 * 86400)))
        if path == P + "/auth/google/exchange":
            verifier = (arg.get("code_verifier") or "").encode()
            s256 = base64.urlsafe_b64encode(hashlib.sha256(verifier).digest()).rstrip(b"=").decode()
            with LOCK:
                want = CHALLENGES.get(arg.get("code"))
            if want is None or want != s256:
                return self.fail(400, "OAUTH_INVALID", "PKCE check failed.")
            return self.send(200, envelope(mint(7200, 30 * 86400)))
        if path == P + "/auth/apple/start":
            with LOCK:
                APPLE.setdefault(q.get("state", ""), {"polls": 0})["started"] = True
            return self.send(200, "<!doctype html><title>apple</title>", content_type="text/html")
        if path == P + "/auth/apple/result":
            with LOCK:
                st = APPLE.setdefault(q.get("state", ""), {"polls": 0})
                st["polls"] += 1
                ready = st.get("started") and st["polls"] > cfg["apple_pending"]
            return self.send(200, envelope(mint(7200, 30 * 86400) if ready else None))
        if not path.startswith(P + "/user/"):
            return False
        token = self.bearer()
        with LOCK:
            known = token in ACCESS
        if not known:
            return self.send(401, {"message": "Unauthenticated."})
        if path == P + "/user/info":
            return self.send(200, envelope(cfg["user_info"]))
        if path == P + "/user/server/fetch":
            return self.send(200, envelope([]))
        if path == P + "/user/devices":
            return self.send(200, envelope(cfg["devices"]))
        if path in (P + "/user/devices/delete", P + "/user/devices/send-verify"):
            return self.send(200, envelope(None))
        if path == P + "/user/logout":
            with LOCK:
                ACCESS.pop(token, None)
                REFRESH.discard(arg.get("refresh_token"))
            return self.send(200, envelope(None))
        return False

    def refresh(self):
        token = self.bearer()
        with LOCK:
            valid = token in REFRESH
            if valid:
                REFRESH.discard(token)
            access_ttl, refresh_ttl = CONFIG["refresh_access_ttl"], CONFIG["refresh_refresh_ttl"]
        if not valid:
            return self.send(401, {"code": 401, "message": "refresh token invalid"})
        return self.send(200, envelope(mint(access_ttl, refresh_ttl)))

    def play(self, r):
        if r.get("head_delay"):
            time.sleep(float(r["head_delay"]))
        if r.get("reset"):
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()
            return
        headers = dict(r.get("headers") or {})
        status = int(r.get("status", 200))
        if r.get("redirects"):
            return self.send(302, b"", {"Location": "/__hop/%d" % (int(r["redirects"]) - 1)}, None)
        if r.get("location"):
            headers["Location"] = r["location"]
            if not 300 <= status < 400:
                status = 302
        if "json" in r:
            body = json.dumps(r["json"]).encode()
        else:
            body = r.get("body", "").encode()
        ctype = r.get("content_type", "application/json")
        if r.get("stall"):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body) + 1000))
            for k, v in self.cors().items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            # Hold the connection until the client gives up.
            end = time.time() + 60
            while time.time() < end:
                readable, _, _ = select.select([self.connection], [], [], 0.2)
                if readable:
                    try:
                        if not self.connection.recv(1):
                            break
                    except (OSError, ssl.SSLError):
                        break
            with LOCK:
                LOG.append({"server": self.server.name, "event": "stall ended", "path": self.path,
                            "client_gone": time.time() < end})
            self.close_connection = True
            return
        self.send(status, body, headers, ctype)

    # --- other origins: log and answer ---
    def serve_second(self, body):
        self.send(200, envelope({"origin": self.server.name}))

    serve_plain = serve_second
    # The service itself without TLS, for an application that cannot be
    # handed the per-run CA.
    serve_mainplain = serve_main
    serve_wronghost = serve_second

    # --- the browser's side of sign-in ---
    def serve_google(self, body):
        split = urllib.parse.urlsplit(self.path)
        if split.path == "/apple/start":
            return self.send(200, "<!doctype html><title>start</title>", content_type="text/html")
        if split.path != "/o/oauth2/v2/auth":
            return self.send(404, "not found", content_type="text/plain")
        pairs = urllib.parse.parse_qsl(split.query, keep_blank_values=True)
        params = dict(pairs)
        problems = []
        if [k for k, _ in pairs] != GOOGLE_NAMES:
            problems.append("parameters %s" % [k for k, _ in pairs])
        for k, want in (("response_type", "code"), ("scope", "openid email profile"),
                        ("code_challenge_method", "S256"), ("access_type", "online"), ("prompt", "select_account")):
            if params.get(k) != want:
                problems.append("%s=%r" % (k, params.get(k)))
        if not re.match(r"^http://127\.0\.0\.1:\d+$", params.get("redirect_uri", "")):
            problems.append("redirect_uri")
        for k in ("code_challenge", "state"):
            if not B64URL43.match(params.get(k, "")):
                problems.append(k)
        with LOCK:
            LOG[-1]["params"] = params
            LOG[-1]["problems"] = problems
            g = dict(CONFIG["google"])
        if problems:
            return self.send(400, "bad request: " + "; ".join(problems), content_type="text/plain")
        state = params["state"]
        with LOCK:
            CHALLENGES[g.get("code_raw", "fixture-code")] = params["code_challenge"]
        mode = g.get("mode", "code")
        q = []
        if mode in ("code", "both", "wrong_state", "no_state"):
            q.append("code=" + g.get("code_raw", "fixture-code"))
        if mode in ("error", "both"):
            q.append("error=" + g.get("error", "access_denied"))
        if mode == "wrong_state":
            q.append("state=" + ("A" if state[0] != "A" else "B") + state[1:])
        elif mode != "no_state":
            q.append("state=" + state)
        self.send(302, b"", {"Location": params["redirect_uri"] + "/?" + "&".join(q)}, None)

    # --- the test's side ---
    def serve_control(self, body):
        path = urllib.parse.urlsplit(self.path).path
        arg = json.loads(body) if body else {}
        if path == "/log":
            with LOCK:
                return self.send(200, list(LOG))
        if path == "/log/clear":
            with LOCK:
                LOG.clear()
            return self.send(200, {})
        if path == "/sessions":
            return self.send(200, mint(arg.get("access_ttl", 7200), arg.get("refresh_ttl", 30 * 86400)))
        if path == "/script":
            with LOCK:
                SCRIPTS.setdefault(arg["route"], []).extend(arg["replies"])
            return self.send(200, {})
        if path == "/config":
            with LOCK:
                CONFIG.update(arg)
            return self.send(200, {})
        if path == "/users":
            with LOCK:
                USERS.update(arg)
            return self.send(200, {})
        if path == "/tokens":
            with LOCK:
                return self.send(200, {"access": sorted(ACCESS), "refresh": sorted(REFRESH)})
        self.send(404, {"message": "no control " + path})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False
    # Past the default backlog of 5, connects that come at once (a page's
    # requests, the application's) wait out SYN retransmissions.
    request_queue_size = 128

    def __init__(self, name, ctx):
        super().__init__(("127.0.0.1", 0), Handler)
        self.name = name
        self.ctx = ctx

    def finish_request(self, request, client_address):
        if self.ctx is None:
            return super().finish_request(request, client_address)
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def main():
    make_certs()
    servers = {
        "main": Server("main", tls_context("server")),
        "second": Server("second", tls_context("server")),
        "plain": Server("plain", None),
        "mainplain": Server("mainplain", None),
        "wronghost": Server("wronghost", tls_context("wronghost")),
        "google": Server("google", None),
        "control": Server("control", None),
    }
    # The control side is never logged.
    servers["control"].RequestHandlerClass = type("ControlHandler", (Handler,), {"record": lambda self, b, e=None: None})
    info = {"ca": os.path.join(RUN_DIR, "ca.pem")}
    for name, s in servers.items():
        scheme = "https" if s.ctx else "http"
        info[name] = "%s://127.0.0.1:%d" % (scheme, s.server_address[1])
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(json.dumps(info), flush=True)
    # Serve until the test is gone.
    while sys.stdin.buffer.read(4096):
        pass


if __name__ == "__main__":
    main()
