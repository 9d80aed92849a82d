# A gRPC client (python3-grpcio) on the path given: sends three messages,
# each once the replies to the one before are in, and prints whether the
# replies joined equal them and how many payload bytes came back. The
# request ends only after all replies: the server ends its response without
# a gRPC status, and grpcio drops replies it has not handed out by then.
import sys
import threading

import grpc


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def field1(raw):
    # A peer may send empty messages: they hold no payload.
    if not raw:
        return b""
    n, shift, i = 0, 0, 1
    while True:
        b = raw[i]
        n |= (b & 0x7F) << shift
        i += 1
        if b < 0x80:
            break
        shift += 7
    return raw[i:i + n]


msgs = [b"one", b"two", b"x" * 100000]
channel = grpc.insecure_channel("127.0.0.1:" + sys.argv[1])
call = channel.stream_stream(sys.argv[2], request_serializer=lambda b: b"\x0a" + varint(len(b)) + b,
                             response_deserializer=field1)
got = []
progress = threading.Condition()


def requests():
    want = 0
    for m in msgs:
        yield m
        want += len(m)
        with progress:
            progress.wait_for(lambda: sum(len(g) for g in got) >= want, timeout=20)


try:
    for reply in call(requests(), timeout=20):
        with progress:
            got.append(reply)
            progress.notify_all()
        if sum(len(g) for g in got) >= sum(len(m) for m in msgs):
            break
except grpc.RpcError as e:
    print("ended:", e.code(), file=sys.stderr)
print(b"".join(got) == b"".join(msgs), sum(len(g) for g in got))
