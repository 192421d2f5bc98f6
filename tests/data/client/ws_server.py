# A WebSocket server for the client's interop tests. Listens on 127.0.0.1 at a
# free port and prints "PORT <n>" once ready.
#   echo:     echoes text and binary; the text "close:<code>" closes with that code,
#             "path?", "host?", "auth?" and "tls?" answer with the request path,
#             Host, Authorization and TLS version,
#             "ping-me:<n>" pings n times, each pong awaited, then answers "pongs:<n>",
#             "raw:<case>" writes that case's bad frame (or "raw:big" a 100 KB
#             message, "raw:bomb" 8 MB of zeros) and prints "SEEN <case> <close
#             code>" once closed
#   redirect: answers an upgrade with 302 to --location, unless its path has
#             "moved" in it (then it echoes)
#   forbid:   answers every upgrade with 403
# --no-pongs: leaves the client's pings unanswered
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
ap.add_argument("--no-pongs", action="store_true")
ap.add_argument("--host", default="127.0.0.1")
ap.add_argument("--origins", default="", help="comma-separated origins it lets in (default: any)")
ap.add_argument("--tls-max", choices=["1.2", "1.3"], help="the highest TLS version offered")
args = ap.parse_args()


async def no_pong(data=b""):
    pass


async def echo(ws, path=None):
    if args.no_pongs:
        ws.pong = no_pong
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
            if isinstance(msg, str) and msg == "host?":
                await ws.send("host:" + ws.request_headers.get("Host", ""))
                continue
            if isinstance(msg, str) and msg == "tls?":
                await ws.send("tls:" + ws.transport.get_extra_info("ssl_object").version())
                continue
            if isinstance(msg, str) and msg == "auth?":
                await ws.send("auth:" + ws.request_headers.get("Authorization", ""))
                continue
            if isinstance(msg, str) and msg.startswith("ping-me:"):
                n = int(msg[8:])
                for i in range(n):
                    await asyncio.wait_for(await ws.ping(b"p%d" % i), 5)
                await ws.send("pongs:%d" % n)
                continue
            await ws.send(msg)
    except websockets.ConnectionClosed:
        pass


async def redirect(path, headers):
    if "moved" in path:
        return None
    return http.HTTPStatus.FOUND, [("Location", args.location)], b""


async def forbid(path, headers):
    return http.HTTPStatus.FORBIDDEN, [], b"no\n"


async def main():
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.tls_max == "1.2":
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    protocols = [p for p in args.protocols.split(",") if p] or None
    kwargs = {"subprotocols": protocols, "ssl": ctx}
    if args.origins:
        kwargs["origins"] = args.origins.split(",")
    if args.mode == "redirect":
        kwargs["process_request"] = redirect
    elif args.mode == "forbid":
        kwargs["process_request"] = forbid
    async with websockets.serve(echo, args.host, 0, **kwargs) as server:
        port = server.sockets[0].getsockname()[1]
        print("PORT", port, flush=True)
        await asyncio.get_running_loop().create_future()


asyncio.run(main())
