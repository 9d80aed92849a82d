"""A WebSocket client for the control API tests: prints the first N text
messages of a stream, one per line, then closes.
Usage: ws_client.py URL N [Authorization-header-value]"""
import asyncio
import sys

import websockets


async def main():
    url, count = sys.argv[1], int(sys.argv[2])
    headers = {"Authorization": sys.argv[3]} if len(sys.argv) > 3 else {}
    # The server never answers a close frame: do not wait for it long.
    async with websockets.connect(url, extra_headers=headers, max_size=None, open_timeout=10, close_timeout=0.2) as ws:
        for _ in range(count):
            msg = await asyncio.wait_for(ws.recv(), timeout=10)
            sys.stdout.write(msg if msg.endswith("\n") else msg + "\n")
            sys.stdout.flush()


try:
    asyncio.run(main())
except websockets.exceptions.InvalidStatusCode as e:
    print(f"status {e.status_code}")
    sys.exit(2)
