#!/usr/bin/env python3
"""An h2mux server written with python3-h2 from the session-layer layout in
docs/architecture.md: reads the session preface, then serves HTTP/2; each
CONNECT stream starts with a stream request, is answered with status 0 and
gets its remaining bytes echoed within the client's windows; its end is
echoed as the end of the answer. Prints one line per finished stream:
  stream <id> <method> <authority> <destination> <bytes echoed>
Usage: h2_peer.py <port>"""
import socket
import struct
import sys

import h2.config
import h2.connection
import h2.events


def socks_addr(b):
    """(text, length) of the SOCKS address at the start of b, or None."""
    if not b:
        return None
    t = b[0]
    if t == 1 and len(b) >= 7:
        return "%d.%d.%d.%d:%d" % (b[1], b[2], b[3], b[4], struct.unpack(">H", b[5:7])[0]), 7
    if t == 3 and len(b) >= 2 and len(b) >= 4 + b[1]:
        n = b[1]
        return "%s:%d" % (b[2:2 + n].decode(), struct.unpack(">H", b[2 + n:4 + n])[0]), 4 + n
    if t == 4 and len(b) >= 19:
        import ipaddress
        return "[%s]:%d" % (ipaddress.IPv6Address(b[1:17]), struct.unpack(">H", b[17:19])[0]), 19
    return None


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def flush(conn, sid, st):
    """Sends what the stream's window takes now, then the end once all is out."""
    while st["out"]:
        n = min(len(st["out"]), conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
        if n <= 0:
            return
        conn.send_data(sid, st["out"][:n])
        st["out"] = st["out"][n:]
    if st["ended"]:
        conn.end_stream(sid)
        st["ended"] = False
        print("stream %d %s %s %s %d" % (sid, st["method"], st["authority"], st["dest"], st["echoed"]), flush=True)


def serve(sock):
    head = read_exact(sock, 2)
    if head[0] == 1:
        if read_exact(sock, 1)[0] == 1:
            sys.exit("padding is not expected here")
    if head[1] != 2:
        sys.exit("not an h2mux session: protocol %d" % head[1])
    # h2 asks every request for :path and :scheme, which a plain CONNECT
    # (RFC 7540, 8.3) has not; the fields are checked by hand below.
    conn = h2.connection.H2Connection(
        config=h2.config.H2Configuration(client_side=False, validate_inbound_headers=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    streams = {}
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                hdrs = {k.decode() if isinstance(k, bytes) else k: v.decode() if isinstance(v, bytes) else v
                        for k, v in ev.headers}
                if hdrs.get(":method") != "CONNECT" or ":path" in hdrs or ":scheme" in hdrs:
                    sys.exit("not a plain CONNECT: %r" % hdrs)
                streams[ev.stream_id] = {"method": hdrs.get(":method"), "authority": hdrs.get(":authority"),
                                         "buf": b"", "dest": None, "echoed": 0, "out": b"", "ended": False}
                conn.send_headers(ev.stream_id, [(":status", "200")])
            elif isinstance(ev, h2.events.DataReceived):
                st = streams[ev.stream_id]
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                st["buf"] += ev.data
                out = b""
                if st["dest"] is None and len(st["buf"]) >= 2:
                    a = socks_addr(st["buf"][2:])
                    if a:
                        st["dest"] = a[0]
                        st["buf"] = st["buf"][2 + a[1]:]
                        out += b"\x00"
                if st["dest"] is not None:
                    out += st["buf"]
                    st["echoed"] += len(st["buf"])
                    st["buf"] = b""
                st["out"] += out
                flush(conn, ev.stream_id, st)
            elif isinstance(ev, h2.events.StreamEnded):
                st = streams[ev.stream_id]
                st["ended"] = True
                flush(conn, ev.stream_id, st)
            elif isinstance(ev, h2.events.WindowUpdated):
                # The echo waits for the client's window, as HTTP/2 asks.
                for sid, st in streams.items():
                    if ev.stream_id in (0, sid):
                        flush(conn, sid, st)
        sock.sendall(conn.data_to_send())


def main():
    lis = socket.socket()
    lis.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lis.bind(("127.0.0.1", int(sys.argv[1])))
    lis.listen(4)
    while True:
        c, _ = lis.accept()
        try:
            serve(c)
        except EOFError:
            pass
        c.close()


main()
