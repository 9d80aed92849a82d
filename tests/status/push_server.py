#!/usr/bin/python3
"""A Pusher-speaking push server for the realtime client's tests.

It listens on 127.0.0.1 for plain ws and for wss (the provider fixture's
certificate), plays a script of steps per connection and logs what it
receives. It prints one JSON line {"ws": port, "wss": port} and serves
until its standard input closes.

The script is read from <run dir>/script.json when a connection opens: a
list of step lists, the i-th connection playing entry i (the last entry
for later ones). Steps:
  {"established": "1.2"}     pusher:connection_established with that socket id
  {"await_subscribe": true}  waits for pusher:subscribe, answers subscription_succeeded
  {"await": "<event>"}       waits for a text frame with that event
  {"send": "<text>"}         a text frame
  {"binary": "<text>"}       a binary frame
  {"ping": "<payload>"}      a WebSocket Ping; the matching Pong is logged
  {"close": code}            a Close frame with that code
  {"drop": true}             the connection is cut without a Close
After the last step the connection is held open (and read) until the client
goes.

<run dir>/log.jsonl gets one line per thing seen: {"conn", "open", "path",
"headers"}, {"conn", "recv"}, {"conn", "recv_binary"}, {"conn", "pong"},
{"conn", "closed"}.

Usage: push_server.py <run dir> <certificate dir>
"""

import asyncio
import json
import os
import ssl
import sys
import threading

import websockets

RUN_DIR, CERT_DIR = sys.argv[1], sys.argv[2]
LOG_LOCK = threading.Lock()
COUNTER = [0]


def log(entry):
    with LOG_LOCK:
        with open(os.path.join(RUN_DIR, "log.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")


def script_for(conn):
    try:
        with open(os.path.join(RUN_DIR, "script.json")) as f:
            script = json.load(f)
    except (OSError, ValueError):
        script = [[]]
    return script[min(conn, len(script) - 1)] if script else []


async def handler(ws, path=None):
    conn = COUNTER[0]
    COUNTER[0] += 1
    log({"conn": conn, "open": True, "path": ws.path, "headers": [[k, v] for k, v in ws.request_headers.raw_items()]})
    inbox = asyncio.Queue()

    async def reader():
        try:
            async for msg in ws:
                if isinstance(msg, bytes):
                    log({"conn": conn, "recv_binary": msg.decode(errors="replace")})
                else:
                    log({"conn": conn, "recv": msg})
                    await inbox.put(msg)
        except websockets.ConnectionClosed:
            pass
        log({"conn": conn, "closed": True})

    task = asyncio.ensure_future(reader())

    async def wait_event(name):
        while True:
            msg = await inbox.get()
            try:
                if json.loads(msg).get("event") == name:
                    return
            except (ValueError, AttributeError):
                pass

    try:
        for step in script_for(conn):
            if "established" in step:
                await ws.send(json.dumps({"event": "pusher:connection_established",
                                          "data": json.dumps({"socket_id": step["established"],
                                                              "activity_timeout": 30})}))
            elif "await_subscribe" in step:
                await wait_event("pusher:subscribe")
                await ws.send(json.dumps({"event": "pusher_internal:subscription_succeeded", "channel": "c",
                                          "data": "{}"}))
            elif "await" in step:
                await wait_event(step["await"])
            elif "send" in step:
                await ws.send(step["send"])
            elif "binary" in step:
                await ws.send(step["binary"].encode())
            elif "ping" in step:
                waiter = await ws.ping(step["ping"].encode())
                await asyncio.wait_for(waiter, 10)
                log({"conn": conn, "pong": step["ping"]})
            elif "close" in step:
                await ws.close(code=int(step["close"]))
            elif "drop" in step:
                ws.transport.abort()
    except (websockets.ConnectionClosed, asyncio.TimeoutError):
        pass
    await task


async def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(CERT_DIR, "server.pem"), os.path.join(CERT_DIR, "server.key"))
    opts = dict(ping_interval=None, compression=None, max_size=None)
    plain = await websockets.serve(handler, "127.0.0.1", 0, **opts)
    secure = await websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, **opts)
    ports = {"ws": plain.sockets[0].getsockname()[1], "wss": secure.sockets[0].getsockname()[1]}
    sys.stdout.write(json.dumps(ports) + "\n")
    sys.stdout.flush()
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())
