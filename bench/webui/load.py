#!/usr/bin/env python3
"""Load for the web UI bench, through the engine's mixed port (SOCKS5).

  load.py hold N MIXED      hold N connections open to a local sink
  load.py churn RATE MIXED  open and close RATE short connections a second

Prints one line "ready" once the load is in place, then runs until its
standard input closes.
"""
import asyncio
import socket
import struct
import sys


async def sink_server():
    async def handle(reader, writer):
        try:
            while await reader.read(4096):
                pass
        finally:
            writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096)
    return server, server.sockets[0].getsockname()[1]


async def socks_connect(mixed, port):
    reader, writer = await asyncio.open_connection("127.0.0.1", mixed)
    writer.write(b"\x05\x01\x00")
    await reader.readexactly(2)
    writer.write(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
    head = await reader.readexactly(4)
    if head[1] != 0:
        raise OSError(f"socks reply {head[1]}")
    await reader.readexactly({1: 4, 4: 16}.get(head[3], 4) + 2)
    return reader, writer


async def stdin_closed():
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)


async def hold(n, mixed, port):
    conns = []
    for i in range(0, n, 100):
        conns += await asyncio.gather(*(socks_connect(mixed, port) for _ in range(min(100, n - i))))
    print("ready", len(conns), flush=True)
    await stdin_closed()


async def churn(rate, mixed, port):
    print("ready", flush=True)
    stop = asyncio.ensure_future(stdin_closed())
    while not stop.done():
        start = asyncio.get_running_loop().time()
        batch = max(1, rate // 10)
        results = await asyncio.gather(*(socks_connect(mixed, port) for _ in range(batch)), return_exceptions=True)
        for r in results:
            if not isinstance(r, Exception):
                r[1].write(b"x")
                r[1].close()
        await asyncio.sleep(max(0, 0.1 - (asyncio.get_running_loop().time() - start)))


async def main():
    mode, amount, mixed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    server, port = await sink_server()
    async with server:
        await (hold if mode == "hold" else churn)(amount, mixed, port)


if __name__ == "__main__":
    asyncio.run(main())
