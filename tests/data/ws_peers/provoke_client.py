"""A python3-websockets client that provokes the server: for each case named
on the command line it opens a connection, sends what the case says (a bad
frame written straight to the socket, or a message through the library), and
prints "CASE <name> <close code the client saw> <reason>" once the connection
has closed. Code 1006 means the server dropped the socket without a close."""
import asyncio
import os
import sys

import websockets


def frame(b0, payload, mask=True):
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        head = bytes([b0, bit | n])
    elif n < 65536:
        head = bytes([b0, bit | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([b0, bit | 127]) + n.to_bytes(8, "big")
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


RAW = {
    "utf8": frame(0x81, b"ok \xc3\x28"),
    "opcode3": frame(0x83, b"x"),
    "rsv1": frame(0xC1, b"x"),
    "longping": frame(0x89, b"p" * 126),
    "fragping": frame(0x09, b"p"),
    "orphan": frame(0x80, b"x"),
    "unmasked": frame(0x81, b"hi", mask=False),
    "close999": frame(0x88, (999).to_bytes(2, "big")),
    "close1005": frame(0x88, (1005).to_bytes(2, "big")),
    "close1byte": frame(0x88, b"\x03"),
    "closeutf8": frame(0x88, (1000).to_bytes(2, "big") + b"\xff"),
}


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
