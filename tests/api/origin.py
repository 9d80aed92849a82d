"""Origin servers for the control API tests, on 127.0.0.1.
Usage: origin.py PORT MODE, MODE being
  nocontent  every request is answered 204 (delay tests)
  hold       the answer's head and one byte, then the connection stays open
             until the client goes (live connections)"""
import socket
import sys
import threading


def serve(conn, mode):
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        if mode == "nocontent":
            conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nx")
        while conn.recv(4096):
            pass


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(64)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


main()
