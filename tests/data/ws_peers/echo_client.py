"""A python3-websockets client for the interop tests: sends "hi", prints the
echo, closes with the given code and prints the close code the server answered.
Usage: echo_client.py <url> <close code>"""
import asyncio
import sys

import websockets


async def main(url, code):
    async with websockets.connect(url, compression=None, open_timeout=10, close_timeout=10) as ws:
        await ws.send("hi")
        print("echo:" + await asyncio.wait_for(ws.recv(), 10), flush=True)
        await ws.close(code=code)
        print("close:%s" % ws.close_code, flush=True)


asyncio.run(asyncio.wait_for(main(sys.argv[1], int(sys.argv[2])), 20))
