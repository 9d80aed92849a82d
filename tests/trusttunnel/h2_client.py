#!/usr/bin/env python3
"""A TrustTunnel client written with python3-h2 over TLS, for the server's
answers. It sends one request per case on one HTTP/2 connection and prints
a line per case: the case's name, the status, and "challenge" when the
answer carries a Proxy-Authenticate header. The "_udp2" case sends two
datagrams to its own UDP echo socket and prints "udp <n> ok" when the
server's framed replies match, byte for byte, what the layout gives.

usage: h2_client.py PORT alpn|prior USER PASSWORD"""
import base64
import os
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'vectors', 'trusttunnel'))
import trusttunnel_packets as packets  # noqa: E402


def udp_echo():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('127.0.0.1', 0))

    def run():
        while True:
            data, peer = s.recvfrom(65536)
            s.sendto(data, peer)

    threading.Thread(target=run, daemon=True).start()
    return s.getsockname()[1]


class Conn:
    def __init__(self, port, mode):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if mode == 'alpn':
            ctx.set_alpn_protocols(['h2'])
        self.sock = ctx.wrap_socket(socket.create_connection(('127.0.0.1', port)), server_hostname='tt.example')
        if mode == 'alpn' and self.sock.selected_alpn_protocol() != 'h2':
            raise SystemExit('server chose ' + str(self.sock.selected_alpn_protocol()))
        # CONNECT carries only :method and :authority, which h2's checks refuse.
        cfg = h2.config.H2Configuration(client_side=True, validate_outbound_headers=False,
                                        validate_inbound_headers=False)
        self.h2 = h2.connection.H2Connection(config=cfg)
        self.h2.initiate_connection()
        self.flush()
        self.data = {}

    def flush(self):
        out = self.h2.data_to_send()
        if out:
            self.sock.sendall(out)

    def request(self, headers, end=True):
        sid = self.h2.get_next_available_stream_id()
        self.h2.send_headers(sid, headers, end_stream=end)
        self.flush()
        return sid

    def wait(self, sid, want_data=0):
        """The response headers of sid, once its stream ended or at least
        want_data bytes of its body arrived."""
        head, ended = None, False
        while True:
            if head is not None and (ended or (want_data and len(self.data.get(sid, b'')) >= want_data)):
                return head, ended
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit('connection closed')
            for ev in self.h2.receive_data(chunk):
                if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                    head = {k.decode() if isinstance(k, bytes) else k: v.decode() if isinstance(v, bytes) else v
                            for k, v in ev.headers}
                elif isinstance(ev, h2.events.DataReceived):
                    self.data[ev.stream_id] = self.data.get(ev.stream_id, b'') + ev.data
                    self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)) and ev.stream_id == sid:
                    ended = True
            self.flush()


def main():
    port, mode, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    auth = ('proxy-authorization', 'Basic ' + base64.b64encode(f'{user}:{password}'.encode()).decode())
    c = Conn(port, mode)

    def line(name, head):
        extra = ' challenge' if 'proxy-authenticate' in head else ''
        print(f'{name} {head[":status"]}{extra}', flush=True)

    cases = [
        ('noauth', [(':method', 'CONNECT'), (':authority', '127.0.0.1:9')]),
        ('badauth', [(':method', 'CONNECT'), (':authority', '127.0.0.1:9'),
                     ('proxy-authorization', 'Basic ' + base64.b64encode(b'nobody:x').decode())]),
        ('get', [(':method', 'GET'), (':scheme', 'https'), (':path', '/'), (':authority', 'tt.example'), auth]),
        ('check', [(':method', 'CONNECT'), (':authority', '_check'), auth]),
        ('icmp', [(':method', 'CONNECT'), (':authority', '_icmp'), auth]),
        # The magic name is matched exactly: in capitals it names a TCP target.
        ('upper', [(':method', 'CONNECT'), (':authority', '_UDP2:443'), auth]),
    ]
    for name, headers in cases:
        sid = c.request(headers)
        head, _ = c.wait(sid)
        line(name, head)

    echo = udp_echo()
    sid = c.request([(':method', 'CONNECT'), (':authority', '_udp2'), auth], end=False)
    sent = [packets.pattern(300, 7), b'second datagram']
    for p in sent:
        c.h2.send_data(sid, packets.client_packet('127.0.0.1', echo, p))
    c.flush()
    want = b''.join(packets.server_packet('127.0.0.1', echo, p) for p in sent)
    head, _ = c.wait(sid, want_data=len(want))
    line('udp2', head)
    got = c.data.get(sid, b'')[:len(want)]
    print(f'udp {len(sent)} ' + ('ok' if got == want else 'mismatch ' + got.hex()), flush=True)
    c.h2.end_stream(sid)
    c.flush()
    c.h2.close_connection()
    c.flush()
    c.sock.close()


if __name__ == '__main__':
    main()
