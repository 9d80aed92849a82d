#!/usr/bin/env python3
"""Traffic through the engine's mixed port while its configuration is
applied again and again.

Short requests run back to back, half over HTTP proxy requests and half
over SOCKS5, and two long downloads (one of each) are held open the whole
time: they read slowly until the stop file appears, then read the rest.
Each outcome is one line of the report, with this machine's monotonic
clock (the test's steady clock):

    short|open|long METHOD PORT START END OUTCOME BYTES

(an "open" line says a long download has its answer's head). A SOCKS5
UDP association to an echo of our own adds a "udp" line per datagram
answered and an "udp-end" line when its TCP connection ends early.

OUTCOME is ok, refused, reset (before the SOCKS reply or any HTTP answer),
no-answer (closed or reset after the SOCKS reply, before any answer),
timeout, status:N (an answer other than 200), short-body or error:NAME.

usage: traffic.py PORT_FILE ORIGIN_PORT BIG_SIZE STOP_FILE REPORT
PORT_FILE holds the mixed port; it is read again before each request,
since a reload may move the port.
"""
import os
import socket
import struct
import sys
import threading
import time

port_file, origin_port, big_size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
stop_file, report_path = sys.argv[4], sys.argv[5]

lock = threading.Lock()
report = open(report_path, "w")


class NoAnswer(Exception):
    pass


class Status(Exception):
    pass


def record(kind, method, port, start, outcome, got):
    line = "%s %s %d %.9f %.9f %s %d\n" % (kind, method, port, start, time.monotonic(), outcome, got)
    with lock:
        report.write(line)
        report.flush()


def current_port():
    with open(port_file) as f:
        return int(f.read().strip())


def stopping():
    return os.path.exists(stop_file)


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise NoAnswer()
        data += chunk
    return data


def open_request(method, port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    try:
        if method == "socks":
            s.sendall(b"\x05\x01\x00")
            if recv_exact(s, 2) != b"\x05\x00":
                raise Status("status:socks-auth")
            s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", origin_port))
            reply = recv_exact(s, 10)
            if reply[1] != 0:
                raise Status("status:socks-%d" % reply[1])
            target = path
        else:
            target = "http://127.0.0.1:%d%s" % (origin_port, path)
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                   % (target, origin_port)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            try:
                chunk = s.recv(4096)
            except ConnectionResetError:
                # Past the SOCKS reply a reset is the engine closing a
                # connection whose request it had not read.
                if method != "socks":
                    raise
                chunk = b""
            if not chunk:
                raise NoAnswer()
            head += chunk
        end = head.index(b"\r\n\r\n") + 4
        code = head.split(b" ")[1:2]
        if code != [b"200"]:
            raise Status("status:" + b"".join(code).decode(errors="replace"))
        return s, head[end:]
    except BaseException:
        s.close()
        raise


def outcome_of(e):
    if isinstance(e, NoAnswer):
        return "no-answer"
    if isinstance(e, Status):
        return str(e)
    if isinstance(e, ConnectionRefusedError):
        return "refused"
    if isinstance(e, (ConnectionResetError, BrokenPipeError)):
        return "reset"
    if isinstance(e, socket.timeout):
        return "timeout"
    return "error:" + type(e).__name__


def short_loop(method):
    while not stopping():
        port = current_port()
        start = time.monotonic()
        outcome, got = "ok", 0
        try:
            s, body = open_request(method, port, "/small.txt")
            with s:
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    body += chunk
            got = len(body)
            if body != b"small\n":
                outcome = "short-body"
        except OSError as e:
            outcome = outcome_of(e)
        except (NoAnswer, Status) as e:
            outcome = outcome_of(e)
        record("short", method, port, start, outcome, got)


def long_download(method):
    # Reads about 4 MiB a second, and at most half the file, until the
    # stop file appears; then the rest at full speed.
    port = current_port()
    start = time.monotonic()
    outcome, got = "ok", 0
    try:
        s, body = open_request(method, port, "/big.bin")
        with s:
            got = len(body)
            record("open", method, port, start, "ok", got)
            while True:
                if not stopping():
                    time.sleep(0.016)
                    if got >= big_size // 2:
                        continue
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += len(chunk)
        if got != big_size:
            outcome = "cut"
    except OSError as e:
        outcome = outcome_of(e)
    except (NoAnswer, Status) as e:
        outcome = outcome_of(e)
    record("long", method, port, start, outcome, got)


def udp_echo(sock):
    while True:
        data, peer = sock.recvfrom(2048)
        sock.sendto(data, peer)


def udp_association(echo_port):
    # One SOCKS5 UDP association for the whole run: a datagram every 10 ms
    # to the echo, one "udp" line per answer, and one "udp-end" line when
    # the association's TCP connection ends before the stop.
    port = current_port()
    start = time.monotonic()
    ctl = socket.create_connection(("127.0.0.1", port), timeout=60)
    ctl.sendall(b"\x05\x01\x00")
    recv_exact(ctl, 2)
    ctl.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    reply = recv_exact(ctl, 10)
    relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
    if relay[0] == "0.0.0.0":
        relay = ("127.0.0.1", relay[1])
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(0.01)
    head = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo_port)
    ctl.setblocking(False)
    seq = 0
    sent_at = {}
    while not stopping():
        try:
            if ctl.recv(1) == b"":
                record("udp-end", "socks", port, start, "closed", seq)
                return
        except BlockingIOError:
            pass
        except OSError as e:
            record("udp-end", "socks", port, start, outcome_of(e), seq)
            return
        seq += 1
        sent_at[seq] = time.monotonic()
        sent_at.pop(seq - 1000, None)
        u.sendto(head + b"%d" % seq, relay)
        # Answers may come late, or out of turn: each counts for the
        # datagram it echoes.
        try:
            while True:
                data = u.recv(2048)
                sent = sent_at.pop(int(data[10:]), None)
                if sent is not None:
                    record("udp", "socks", port, sent, "ok", seq)
        except socket.timeout:
            pass
        except ValueError:
            pass
    ctl.close()


echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
echo.bind(("127.0.0.1", 0))
threading.Thread(target=udp_echo, args=(echo,), daemon=True).start()

threads = [threading.Thread(target=long_download, args=(m,)) for m in ("http", "socks")]
threads.append(threading.Thread(target=udp_association, args=(echo.getsockname()[1],)))
threads += [threading.Thread(target=short_loop, args=(m,)) for m in ("http", "socks", "http", "socks")]
for t in threads:
    t.start()
for t in threads:
    t.join()
