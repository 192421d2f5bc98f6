# A WebSocket server for the client's interop tests. Listens on 127.0.0.1 at a
# free port and prints "PORT <n>" once ready.
#   echo:     echoes text and binary; the text "close:<code>" closes with that code,
#             "path?" and "auth?" answer with the request path and Authorization,
#             "raw:<case>" writes that case's bad frame (or "raw:big" a 100 KB
#             message, "raw:bomb" 8 MB of zeros) and prints "SEEN <case> <close
#             code>" once closed
#   redirect: answers every upgrade with 302 to --location
import argparse
import asyncio
import http
import ssl
import os
import sys

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ws_peers"))
from bad_frames import bad_frames  # noqa: E402

BAD = bad_frames(mask=False)

ap = argparse.ArgumentParser()
ap.add_argument("--mode", default="echo")
ap.add_argument("--protocols", default="")
ap.add_argument("--cert")
ap.add_argument("--key")
ap.add_argument("--location", default="")
args = ap.parse_args()


async def echo(ws, path=None):
    try:
        async for msg in ws:
            if isinstance(msg, str) and msg.startswith("close:"):
                await ws.close(int(msg[6:]), "bye")
                return
            if isinstance(msg, str) and msg == "path?":
                await ws.send("path:" + ws.path)
                continue
            if isinstance(msg, str) and msg.startswith("raw:"):
                case = msg[4:]
                if case == "big":
                    await ws.send(b"x" * 100000)
                elif case == "bomb":  # some kilobytes on the wire when compression was agreed
                    await ws.send(bytes(8 * 1024 * 1024))
                else:
                    ws.transport.write(BAD[case])
                await asyncio.wait_for(ws.wait_closed(), 10)
                print("SEEN", case, ws.close_code, flush=True)
                return
            if isinstance(msg, str) and msg == "auth?":
                await ws.send("auth:" + ws.request_headers.get("Authorization", ""))
                continue
            await ws.send(msg)
    except websockets.ConnectionClosed:
        pass


async def redirect(path, headers):
    return http.HTTPStatus.FOUND, [("Location", args.location)], b""


async def main():
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    protocols = [p for p in args.protocols.split(",") if p] or None
    kwargs = {"subprotocols": protocols, "ssl": ctx}
    if args.mode == "redirect":
        kwargs["process_request"] = redirect
    async with websockets.serve(echo, "127.0.0.1", 0, **kwargs) as server:
        port = server.sockets[0].getsockname()[1]
        print("PORT", port, flush=True)
        await asyncio.get_running_loop().create_future()


asyncio.run(main())
