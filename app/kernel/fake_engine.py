#!/usr/bin/python3
"""A stand-in for the engine in the supervision tests.

Started as the engine is: -d <work dir> -f <config> -ext-ctl-pipe <pipe name>.
What it does is read from <work dir>/fake-engine.json, a list with one entry
per launch (the last entry serves every later launch):

  {"exit": 3}              exit at once with that code
  {"listen": false}        never open the control socket
  {"listen_after_ms": 500} open it only after that long (a slow start)
  {"ignore_term": true}    ignore SIGTERM
  {"stdout": ["hex", ...]} lines written to standard output first (hex bytes)
  {"stderr": ["hex", ...]} the same for standard error
  {"flood": 2000000}       after the lines, that many more bytes of output,
                           then the file "flooded" in the work dir
  {"exit_after_ms": 300}   serve, then exit with "code" (default 0)
  {"configs": {...}}       the body of GET /configs; a PATCH of "tun"."enable"
                           changes it as the engine would
  {"tun_error": "text"}    a PATCH asking for TUN leaves it off and logs
                           "Start TUN listening error: text" at error level
                           ("" logs nothing)
  {"status": {"PUT /configs": [400, "bad"]}}   answers other than 200/204

Every launch appends its argv and pid to <work dir>/fake-runs.jsonl and every
request its method, path and body to <work dir>/fake-requests.jsonl.
"""
import json
import os
import signal
import socket
import sys
import threading
import time


def arg(name):
    i = sys.argv.index(name)
    return sys.argv[i + 1]


def socket_path(pipe):
    prefix = "\\\\.\\pipe\\"
    assert pipe.lower().startswith(prefix.lower()), pipe
    rel = pipe[len(prefix):].replace("\\", "/")
    base = os.environ.get("XDG_RUNTIME_DIR") or "/tmp/veltrane-%d" % os.getuid()
    return os.path.join(base, rel)


def main():
    work = arg("-d")
    pipe = arg("-ext-ctl-pipe")
    with open(os.path.join(work, "fake-engine.json")) as f:
        plan = json.load(f)
    runs_path = os.path.join(work, "fake-runs.jsonl")
    n = 0
    if os.path.exists(runs_path):
        with open(runs_path) as f:
            n = sum(1 for _ in f)
    with open(runs_path, "a") as f:
        f.write(json.dumps({"argv": sys.argv[1:], "pid": os.getpid(),
                            "xdg": os.environ.get("XDG_RUNTIME_DIR")}) + "\n")
    step = plan[min(n, len(plan) - 1)]

    if step.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    for line in step.get("stdout", []):
        sys.stdout.buffer.write(bytes.fromhex(line))
    sys.stdout.buffer.flush()
    for line in step.get("stderr", []):
        sys.stderr.buffer.write(bytes.fromhex(line))
    sys.stderr.buffer.flush()
    if "flood" in step:
        left = step["flood"]
        block = b"x" * 1023 + b"\n"
        while left > 0:
            sys.stdout.buffer.write(block[:min(left, len(block))])
            left -= len(block)
        sys.stdout.buffer.flush()
        open(os.path.join(work, "flooded"), "w").close()
        sys.stderr.buffer.write(b"after flood\n")
        sys.stderr.buffer.flush()
    if "exit" in step:
        sys.exit(step["exit"])
    if step.get("listen", True):
        time.sleep(step.get("listen_after_ms", 0) / 1000.0)
        serve(socket_path(pipe), work, step)
    if "exit_after_ms" in step:
        time.sleep(step["exit_after_ms"] / 1000.0)
        os._exit(step.get("code", 0))
    while True:
        time.sleep(3600)


def serve(path, work, step):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        os.unlink(path)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(16)
    lock = threading.Lock()
    configs = step.get("configs", {"mode": "rule", "tun": {"enable": False}})

    def patch_tun(body):
        try:
            want = json.loads(body).get("tun", {}).get("enable")
        except (ValueError, AttributeError):
            return
        if not isinstance(want, bool):
            return
        if want and step.get("tun_error"):
            line = 'level=error msg="Start TUN listening error: %s"\n' % step["tun_error"]
            sys.stdout.buffer.write(line.encode())
            sys.stdout.buffer.flush()
        if want and "tun_error" in step:
            want = False
        with lock:
            configs.setdefault("tun", {})["enable"] = want

    def record(method, target, body):
        with lock, open(os.path.join(work, "fake-requests.jsonl"), "a") as f:
            f.write(json.dumps({"method": method, "path": target, "body": body}) + "\n")

    def handle(conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            lines = head.decode().split("\r\n")
            method, target, _ = lines[0].split(" ")
            length = 0
            for h in lines[1:]:
                k, _, v = h.partition(":")
                if k.strip().lower() == "content-length":
                    length = int(v)
            while len(body) < length:
                body += conn.recv(4096)
            record(method, target, body.decode())
            key = method + " " + target.split("?")[0]
            status = step.get("status", {}).get(key)
            if status:
                status, text = status
            if not status and (target.startswith("/traffic") or target.startswith("/logs")):
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                i = 0
                while True:
                    i += 1
                    if target.startswith("/traffic"):
                        line = json.dumps({"up": i, "down": 2 * i, "upTotal": 0, "downTotal": 0})
                    else:
                        line = json.dumps({"type": "info", "payload": "[TCP] line %d" % i})
                    part = (line + "\n").encode()
                    try:
                        conn.sendall(b"%x\r\n%s\r\n" % (len(part), part))
                    except OSError:
                        return
                    time.sleep(0.1)
            if method == "PATCH" and target == "/configs" and not status:
                patch_tun(body.decode())
            if method == "GET" and target == "/configs":
                with lock:
                    out = json.dumps(configs).encode()
            elif method == "GET" and target == "/version":
                out = b'{"version":"fake","meta":true}'
            else:
                out = b""
            if status:
                out = text.encode()
            code = status or (200 if out else 204)
            reason = {200: "OK", 204: "No Content", 400: "Bad Request", 500: "Internal Server Error"}.get(code, "X")
            conn.sendall(b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\n\r\n%s" % (code, reason.encode(), len(out), out))

    def loop():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=handle, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


if __name__ == "__main__":
    main()
