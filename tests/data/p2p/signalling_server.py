# A scripted signalling server for one peer: listens on 127.0.0.1 (port chosen
# by the system, printed as "PORT <n>"), takes the signalling sub-protocol,
# prints "OPEN <path>", then "RECV <cmd> <decoded data>" for each message, and
# sends "SEND <cmd> <data>" lines read from standard input to the peer.
import asyncio
import base64
import json
import sys

import websockets

PROTOCOL = "rtcpeerconnection.talvoro"


async def main():
    peer = asyncio.get_running_loop().create_future()

    async def handler(ws, path=None):
        if path is None:
            path = ws.path if hasattr(ws, "path") else ws.request.path
        print("OPEN", path, ws.subprotocol, flush=True)
        if not peer.done():
            peer.set_result(ws)
        try:
            async for text in ws:
                msg = json.loads(text)
                data = base64.b64decode(msg.get("data", "")).decode("utf-8")
                print("RECV " + msg.get("cmd", "?") + (" " + data if data else ""), flush=True)
        except websockets.ConnectionClosed:
            pass
        print("CLOSED", ws.close_code, flush=True)

    async with websockets.serve(handler, "127.0.0.1", 0, subprotocols=[PROTOCOL]) as server:
        print("PORT", server.sockets[0].getsockname()[1], flush=True)
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line or line.strip() == "QUIT":
                return
            _, cmd, data = (line.rstrip("\n").split(" ", 2) + [""])[:3]
            ws = await peer
            await ws.send(json.dumps({"cmd": cmd, "data": base64.b64encode(data.encode("utf-8")).decode("ascii")}))


asyncio.run(main())
