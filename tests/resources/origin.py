#!/usr/bin/env python3
"""An HTTP origin that misbehaves on request, for the download tests.

Prints its port on the first line of standard output, then serves:
  /file/<n>       n bytes with a Content-Length
  /slow/<n>/<ms>  n bytes with a Content-Length, in ten pieces over ms
  /chunked/<n>    n bytes in chunked encoding, in ten pieces over 300 ms
  /cut/<n>        declares n bytes, sends half and closes
  /redirect/<k>   k redirects, then /file/16
  /status/<code>  that status with a short body
  /empty          a body of length 0
  /auth/<n>       /file/<n> only with Basic user:secret, else 401
  /late/<ms>/<c>  status c after ms
  /headers        the request's header lines as the body
It stops when standard input closes.
"""
import base64
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def body(n):
    return bytes((i * 7 + 3) % 256 for i in range(n))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, data, pieces=1, total_ms=0):
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        step = max(1, (len(data) + pieces - 1) // pieces)
        for i in range(0, len(data), step):
            self.wfile.write(data[i:i + step])
            self.wfile.flush()
            if total_ms:
                time.sleep(total_ms / 1000 / pieces)

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        kind = parts[0]
        if kind == "file":
            self.send_body(body(int(parts[1])))
        elif kind == "slow":
            self.send_body(body(int(parts[1])), pieces=10, total_ms=int(parts[2]))
        elif kind == "chunked":
            data = body(int(parts[1]))
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            step = max(1, len(data) // 10)
            for i in range(0, len(data), step):
                piece = data[i:i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
                time.sleep(0.03)
            self.wfile.write(b"0\r\n\r\n")
        elif kind == "cut":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.write(body(n // 2))
            self.wfile.flush()
            self.close_connection = True
        elif kind == "redirect":
            k = int(parts[1])
            self.send_response(302)
            self.send_header("Location", "/redirect/%d" % (k - 1) if k > 1 else "/file/16")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "status":
            data = b"no such thing"
            self.send_response(int(parts[1]))
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        elif kind == "late":
            time.sleep(int(parts[1]) / 1000)
            self.send_response(int(parts[2]))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "empty":
            self.send_body(b"")
        elif kind == "headers":
            self.send_body(str(self.headers).encode())
        elif kind == "auth":
            want = "Basic " + base64.b64encode(b"user:secret").decode()
            if self.headers.get("Authorization") != want:
                self.send_response(401)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_body(body(int(parts[1])))
        else:
            self.send_response(400)
            self.send_header("Content-Length", "0")
            self.end_headers()


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
