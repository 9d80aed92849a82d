#!/usr/bin/env python3
"""An HTTP/2 server over TLS (python3-h2) that answers every request with
one status and no body, for the client's refusal path. It prints its port,
then one line per request: the pseudo-headers and headers as received.

usage: refusing_server.py CERT KEY STATUS"""
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events
import h2.exceptions


def serve(conn, status):
    # python3-h2 4.1 wants :path on every request, CONNECT too (RFC 9113 8.5
    # forbids it there), so its inbound check is off.
    h2c = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False, validate_inbound_headers=False))
    h2c.initiate_connection()
    conn.sendall(h2c.data_to_send())
    while True:
        data = conn.recv(65536)
        if not data:
            return
        for ev in h2c.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                fields = [(k.decode() if isinstance(k, bytes) else k, v.decode() if isinstance(v, bytes) else v)
                          for k, v in ev.headers]
                print(' '.join(f'{k}={v}' for k, v in fields), flush=True)
                h2c.send_headers(ev.stream_id, [(':status', str(status))], end_stream=True)
            elif isinstance(ev, h2.events.DataReceived):
                h2c.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        out = h2c.data_to_send()
        if out:
            conn.sendall(out)


def main():
    cert, key, status = sys.argv[1], sys.argv[2], int(sys.argv[3])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(['h2'])
    lis = socket.socket()
    lis.bind(('127.0.0.1', 0))
    lis.listen(16)
    print(lis.getsockname()[1], flush=True)
    while True:
        raw, _ = lis.accept()
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            continue
        threading.Thread(target=lambda c=conn: _run(c, status), daemon=True).start()


def _run(conn, status):
    try:
        serve(conn, status)
    except (OSError, h2.exceptions.ProtocolError) as e:
        print('error:', e, file=sys.stderr, flush=True)
    finally:
        conn.close()


if __name__ == '__main__':
    main()
