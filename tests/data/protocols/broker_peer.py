# A python3-websockets peer that speaks the broker envelopes itself: three
# decimal digits with the ID's length, the ID, then the carried text; for
# binary, ten digits, the ID, then the payload.
#   broker_peer.py client ws://host:port/path   runs the client script below
#   broker_peer.py server                        listens; prints "PORT <n>"
# Prints "TEXT <id> <payload>" and "BINARY <id> <payload hex>" for what it
# receives, "BAD <why>" where the other side broke the framing, "CLOSED <code>".
import asyncio
import base64
import json
import sys

import websockets


def out(*parts):
    print(*parts, flush=True)


def text_envelope(ident, text):
    return "%03d%s%s" % (len(ident), ident, text)


def binary_envelope(ident, payload):
    return ("%010d%s" % (len(ident), ident)).encode() + payload


def parse(msg):
    """Prints the envelope as this side reads it; returns (id, payload)."""
    if isinstance(msg, bytes):
        head = msg[:10].decode("ascii", "replace")
        if not head.isdigit():
            out("BAD binary header", msg[:20])
            return None, None
        n = int(head)
        ident, payload = msg[10:10 + n].decode(), msg[10 + n:]
        out("BINARY", ident, payload.hex())
        return ident, payload
    if not msg[:3].isdigit():
        out("BAD text header", msg[:20])
        return None, None
    n = int(msg[:3])
    ident, payload = msg[3:3 + n], msg[3 + n:]
    if len(ident) != n:
        out("BAD short id", msg)
    out("TEXT", ident, payload)
    return ident, payload


def signal(cmd, data):
    return json.dumps({"cmd": cmd, "data": base64.b64encode(data.encode()).decode()}, separators=(",", ":"))


async def recv(ws):
    return parse(await asyncio.wait_for(ws.recv(), 10))


async def run_client(url):
    async with websockets.connect(url, subprotocols=["broker.talvoro"]) as ws:
        out("PROTOCOL", ws.subprotocol)
        await ws.send(text_envelope("alpha", "one"))
        await recv(ws)
        await ws.send(text_envelope("BETA", "two"))  # letter case does not matter
        await recv(ws)
        await ws.send(binary_envelope("beta", b"\x00\x01\xff"))
        await recv(ws)
        await ws.send(text_envelope("nobody", "lost"))
        await ws.send(text_envelope("", "to the broker"))
        # The server handles a connection's messages in order: once this is
        # answered, everything before it has been handled.
        await ws.send(text_envelope("alpha", "three"))
        await recv(ws)
        await ws.send("abc no envelope")  # reported by the server, which then drops the connection
        try:
            await asyncio.wait_for(ws.wait_closed(), 10)
        except asyncio.TimeoutError:
            out("NOT CLOSED")
    out("CLOSED", ws.close_code)


async def serve(ws, path=None):
    # The signalling client carried by the broker is asked for an offer; it
    # answers under its own ID.
    await ws.send(text_envelope("RTCPEERCONNECTION.TALVORO", signal("sdp-offer", "")))
    ident, payload = await recv(ws)
    if payload != signal("offer", "v=0 offer"):
        out("BAD offer", payload)
    await ws.send(text_envelope(ident, signal("remote-candidate", "candidate:1 1 UDP 1 127.0.0.1 5000 typ host")))
    await ws.send(text_envelope("xyz", signal("bye", "")))  # names nobody: must not end the session
    await ws.send(binary_envelope("alpha", b"\x01\x02"))
    await ws.send(text_envelope("", "hello"))
    await recv(ws)  # a binary envelope from a carried object, once the client had the text above
    await ws.send(text_envelope("rtcpeerconnection.talvoro", signal("bye", "")))
    try:
        await asyncio.wait_for(ws.wait_closed(), 10)
        out("CLOSED", ws.close_code)
    except asyncio.TimeoutError:
        out("NOT CLOSED")


async def run_server():
    async with websockets.serve(serve, "127.0.0.1", 0, subprotocols=["broker.talvoro"]) as server:
        out("PORT", server.sockets[0].getsockname()[1])
        await asyncio.get_running_loop().create_future()


if sys.argv[1] == "client":
    asyncio.run(run_client(sys.argv[2]))
else:
    asyncio.run(run_server())
