#!/usr/bin/python3
"""A DNS-over-HTTPS server for one test name: A records point at 127.0.0.1,
HTTPS records carry the given ECH configuration list; every other question
gets an empty answer. Each question is logged to stderr.

Usage: doh_server.py <port> <cert.pem> <key.pem> <name> <ech config list, base64>
"""
import base64
import http.server
import ssl
import sys

import dns.message
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset

PORT, CERT, KEY, NAME, ECH = sys.argv[1:6]
NAME = NAME.rstrip(".") + "."


def answer(wire):
    q = dns.message.from_wire(wire)
    r = dns.message.make_response(q)
    for question in q.question:
        qname = question.name.to_text()
        qtype = dns.rdatatype.to_text(question.rdtype)
        sys.stderr.write(f"query {qname} {qtype}\n")
        sys.stderr.flush()
        # The port-prefixed name of a non-default port counts as the name.
        if qname != NAME and not qname.endswith("._https." + NAME):
            continue
        if question.rdtype == dns.rdatatype.A:
            r.answer.append(dns.rrset.from_text(question.name, 60, "IN", "A", "127.0.0.1"))
        elif question.rdtype == dns.rdatatype.HTTPS:
            r.answer.append(dns.rrset.from_text(question.name, 60, "IN", "HTTPS",
                                                f'1 . alpn="http/1.1" ech={ECH}'))
    return r.to_wire()


class Handler(http.server.BaseHTTPRequestHandler):
    def reply(self, wire):
        body = answer(wire)
        self.send_response(200)
        self.send_header("Content-Type", "application/dns-message")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        _, _, query = self.path.partition("?")
        for part in query.split("&"):
            key, _, value = part.partition("=")
            if key == "dns":
                self.reply(base64.urlsafe_b64decode(value + "=" * (-len(value) % 4)))
                return
        self.send_error(400)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.reply(self.rfile.read(n))

    def log_message(self, *args):
        pass


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
ctx.set_alpn_protocols(["http/1.1"])
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(PORT)), Handler)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
sys.stderr.write("ready\n")
sys.stderr.flush()
server.serve_forever()
