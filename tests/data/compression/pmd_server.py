"""python3-websockets echo server for the compression tests, with
permessage-deflate as its defaults or the given mode set it up. Listens on
127.0.0.1 at a free port and prints "PORT <n>"; for each connection prints
"OFFER <Sec-WebSocket-Extensions of the request>", "AGREED <extensions>" and,
when it ends, "COMPRESSED <frames that came with RSV1>".
  modes: default, server_nct, client_nct"""
import asyncio
import sys

import websockets
from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory

from pmd_common import compressed_frames


def extensions(mode):
    if mode == "server_nct":
        return [ServerPerMessageDeflateFactory(server_no_context_takeover=True)]
    if mode == "client_nct":
        return [ServerPerMessageDeflateFactory(client_no_context_takeover=True)]
    return None  # the library's own defaults


async def echo(ws, path=None):
    print("OFFER", ws.request_headers.get("Sec-WebSocket-Extensions"), flush=True)
    print("AGREED", ws.extensions, flush=True)
    try:
        async for msg in ws:
            await ws.send(msg)
    except websockets.ConnectionClosed:
        pass
    print("COMPRESSED", compressed_frames(ws), flush=True)


async def main():
    ext = extensions(sys.argv[1])
    kwargs = {"max_size": 2 ** 22, "ping_interval": None}
    if ext is not None:
        kwargs.update(extensions=ext, compression=None)
    async with websockets.serve(echo, "127.0.0.1", 0, **kwargs) as server:
        print("PORT", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().create_future()


asyncio.run(main())
