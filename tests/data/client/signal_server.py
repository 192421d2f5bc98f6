# A scripted signalling server for the signalling client's interop test.
# Prints "PORT <n>", then for the first connection: asks for an offer, checks
# the exact JSON of the "offer", "answer" and "candidate" replies (compact,
# "cmd" first, Base64 "data"), relays remote commands and ends with "bye".
import asyncio
import base64
import json

import websockets


def wire(cmd, data):
    return json.dumps({"cmd": cmd, "data": base64.b64encode(data.encode()).decode()}, separators=(",", ":"))


async def expect(ws, cmd, data):
    msg = await asyncio.wait_for(ws.recv(), 10)
    print(("OK " if msg == wire(cmd, data) else "BAD ") + cmd + " " + msg, flush=True)


async def handler(ws, path=None):
    await ws.send(wire("sdp-offer", ""))
    await expect(ws, "offer", "v=0 offer")
    await ws.send(wire("sdp-answer", ""))
    await expect(ws, "answer", "v=0 answer")
    await ws.send(wire("remote-offer", "v=0 remote offer"))
    await ws.send(wire("remote-candidate", "candidate:1 1 UDP 1 127.0.0.1 5000 typ host"))
    await expect(ws, "candidate", "candidate:mine")
    await ws.send(wire("connectivity", ""))
    await ws.send(wire("BYE", ""))  # commands are case-sensitive: ignored
    await ws.send(wire("bye", ""))
    try:
        await asyncio.wait_for(ws.wait_closed(), 10)
        print("CLOSED", ws.close_code, flush=True)
    except asyncio.TimeoutError:
        print("NOT CLOSED", flush=True)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, subprotocols=["rtcpeerconnection.talvoro"]) as server:
        print("PORT", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().create_future()


asyncio.run(main())
