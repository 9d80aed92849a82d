# A gRPC stream-stream echo (python3-grpcio). Each
# request's field 1 comes back twice shaped like a standard peer may shape
# it: first an empty message, then field 1 followed by an extra field 2.
import sys
from concurrent import futures

import grpc


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def field1(raw):
    # The first field 1 of a message; the request is ours, so it is first.
    if not raw:
        return b""
    assert raw[0] == 0x0A
    n, shift, i = 0, 0, 1
    while True:
        b = raw[i]
        n |= (b & 0x7F) << shift
        i += 1
        if b < 0x80:
            break
        shift += 7
    return raw[i:i + n]


def tun(request_iterator, context):
    for payload in request_iterator:
        yield b""
        yield b"\x0a" + varint(len(payload)) + payload + b"\x10\x01"


# The service names behind the paths /GunService/Tun, /a/b/Tun and //Tun.
handlers = [
    grpc.method_handlers_generic_handler(
        name, {"Tun": grpc.stream_stream_rpc_method_handler(tun, request_deserializer=field1,
                                                            response_serializer=lambda b: b)})
    for name in ("GunService", "a/b", "")
]
server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
server.add_generic_rpc_handlers(handlers)
server.add_insecure_port("127.0.0.1:" + sys.argv[1])
server.start()
server.wait_for_termination()
