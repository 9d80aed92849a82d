# A WebSocket server on python3-websockets: it first tells what it got (the
# request path and the decoded early data of Sec-WebSocket-Protocol) as one
# message in three fragments, then echoes every message.
# Usage: ws_echo.py <port>
import asyncio
import base64
import sys

import websockets


async def handler(ws, path):
    proto = ws.request_headers.get("Sec-WebSocket-Protocol", "")
    early = base64.urlsafe_b64decode(proto + "=" * (-len(proto) % 4)) if proto else b""
    intro = b"path=" + path.encode() + b";ed=" + early + b";"
    await ws.send([intro[:3], intro[3:7], intro[7:]])
    async for msg in ws:
        await ws.send(msg)


async def main():
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[1]), max_size=None):
        await asyncio.Future()


asyncio.run(main())
