# An HTTP/2 echo over TLS (python3-h2): every request body comes back as
# the response body; the path /missing answers 404 with a short body in
# front. Each request is printed as "<method> <authority> <path>".
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events


def serve(sock):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                h = {k.decode(): v.decode() for k, v in ev.headers}
                print(h[":method"], h[":authority"], h[":path"], h.get("accept-encoding", "-"), flush=True)
                missing = h[":path"] == "/missing"
                conn.send_headers(ev.stream_id, [(":status", "404" if missing else "200")])
                if missing:
                    conn.send_data(ev.stream_id, b"missing:")
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                conn.send_data(ev.stream_id, ev.data)
            elif isinstance(ev, h2.events.StreamEnded):
                conn.end_stream(ev.stream_id)
        sock.sendall(conn.data_to_send())


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
ctx.set_alpn_protocols(["h2"])
lis = socket.create_server(("127.0.0.1", int(sys.argv[1])))
while True:
    s, _ = lis.accept()
    try:
        t = ctx.wrap_socket(s, server_side=True)
    except ssl.SSLError:
        continue
    threading.Thread(target=serve, args=(t,), daemon=True).start()
