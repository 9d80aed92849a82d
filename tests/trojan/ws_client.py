# A python3-websockets client for the server side of the WebSocket carrier:
# sends a fragmented message and a large one (with early data in
# Sec-WebSocket-Protocol when given), expects all of it echoed as one byte
# stream, then closes and prints the close code it got back.
# Usage: ws_client.py <port> <path> [early data]
import asyncio
import base64
import sys

import websockets


async def main():
    port, path = sys.argv[1], sys.argv[2]
    early = sys.argv[3].encode() if len(sys.argv) > 3 else b""
    protos = [base64.urlsafe_b64encode(early).decode().rstrip("=")] if early else None
    async with websockets.connect("ws://127.0.0.1:%s%s" % (port, path), subprotocols=protos, max_size=None) as ws:
        big = bytes(i % 251 for i in range(70000))
        await ws.send([b"frag", b"ment"])
        await ws.send(big)
        want = early + b"fragment" + big
        got = b""
        while len(got) < len(want):
            m = await asyncio.wait_for(ws.recv(), 10)
            got += m if isinstance(m, bytes) else m.encode()
        print("echo", "ok" if got == want else "differs")
        await ws.close()
        print("close", ws.close_code)


asyncio.run(main())
