#!/usr/bin/env python3
"""Opens N concurrent connections through a SOCKS5 port to a local echo
server it runs itself, keeps them all open until every one has echoed,
then, with all of them still open, prints "ok <n>" and the line the mux
test server's stats port answers, and closes them.
Usage: many_streams.py <socks port> <n> <stats port>"""
import asyncio
import struct
import sys


async def echo(reader, writer):
    try:
        while True:
            data = await reader.read(4096)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    finally:
        writer.close()


async def one(socks_port, echo_port, i):
    reader, writer = await asyncio.open_connection("127.0.0.1", socks_port)
    writer.write(b"\x05\x01\x00")
    await writer.drain()
    if await reader.readexactly(2) != b"\x05\x00":
        raise RuntimeError("socks method")
    writer.write(b"\x05\x01\x00\x01" + bytes([127, 0, 0, 1]) + struct.pack(">H", echo_port))
    await writer.drain()
    head = await reader.readexactly(4)
    if head[1] != 0:
        raise RuntimeError("socks reply %d" % head[1])
    await reader.readexactly({1: 4, 4: 16}[head[3]] + 2)
    msg = b"stream %d\n" % i
    writer.write(msg)
    await writer.drain()
    if await reader.readexactly(len(msg)) != msg:
        raise RuntimeError("echo mismatch")
    return writer


async def main():
    socks_port, n = int(sys.argv[1]), int(sys.argv[2])
    server = await asyncio.start_server(echo, "127.0.0.1", 0, backlog=2048)
    echo_port = server.sockets[0].getsockname()[1]
    sem = asyncio.Semaphore(100)  # connects in flight, not streams held

    async def guarded(i):
        async with sem:
            return await one(socks_port, echo_port, i)

    writers = await asyncio.gather(*(guarded(i) for i in range(n)))
    print("ok %d" % len(writers), flush=True)
    r, w = await asyncio.open_connection("127.0.0.1", int(sys.argv[3]))
    print((await r.readline()).decode().strip(), flush=True)
    w.close()
    for w in writers:
        w.close()
    server.close()


asyncio.run(main())
