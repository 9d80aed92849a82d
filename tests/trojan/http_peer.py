# A plain socket peer of the HTTP obfuscation: prints each request head's
# first line, answers with a response head and "hello:" plus the request
# body in one send, then echoes whatever follows.
import socket
import sys
import threading


def serve(s):
    buf = b""
    while b"\r\n\r\n" not in buf:
        d = s.recv(4096)
        if not d:
            return
        buf += d
    head, body = buf.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    n = 0
    for l in lines[1:]:
        k, v = l.split(":", 1)
        if k.lower() == "content-length":
            n = int(v)
    while len(body) < n:
        body += s.recv(4096)
    print(lines[0], "|", ",".join(l.split(":")[0] for l in lines[1:]), flush=True)
    s.sendall(b"HTTP/1.1 200 OK\r\nX-Junk: a\r\nContent-Type: text/plain\r\n\r\nhello:" + body[:n] + body[n:])
    while True:
        d = s.recv(4096)
        if not d:
            return
        s.sendall(d)


lis = socket.create_server(("127.0.0.1", int(sys.argv[1])))
while True:
    c, _ = lis.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
