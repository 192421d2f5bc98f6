"""A python3-websockets client that provokes the server: for each case named
on the command line it opens a connection, sends what the case says (a bad
frame written straight to the socket, or a message through the library), and
prints "CASE <name> <close code the client saw> <reason>" once the connection
has closed. Code 1006 means the server dropped the socket without a close."""
import asyncio
import sys

import websockets

from bad_frames import bad_frames, frame


RAW = bad_frames(mask=True)
RAW["unmasked"] = frame(0x81, b"hi", mask=False)


async def run_case(url, name):
    compression = "deflate" if name == "bomb" else None
    async with websockets.connect(url, compression=compression, max_size=None, ping_interval=None,
                                  close_timeout=5) as ws:
        # The connection works before it is provoked.
        await ws.send("before")
        if await asyncio.wait_for(ws.recv(), 5) != "before":
            raise RuntimeError("no echo")
        if name in RAW:
            ws.transport.write(RAW[name])
        elif name == "toobig":
            await ws.send(b"x" * 100000)
        elif name == "bomb":  # some kilobytes on the wire, megabytes inflated
            await ws.send(bytes(8 * 1024 * 1024))
        elif name == "serverclose":  # the server closes with 4001 when asked
            await ws.send("close:4001")
        elif name.startswith("close"):
            await ws.close(code=int(name[5:]), reason="bye")
        else:
            raise RuntimeError("unknown case " + name)
        await asyncio.wait_for(ws.wait_closed(), 10)
        print("CASE", name, ws.close_code, ws.close_reason, flush=True)


async def main():
    for name in sys.argv[2:]:
        try:
            await run_case(sys.argv[1], name)
        except Exception as e:  # reported to the test through the output
            print("CASE", name, "ERROR", type(e).__name__, e, flush=True)
    print("DONE", flush=True)


asyncio.run(main())
