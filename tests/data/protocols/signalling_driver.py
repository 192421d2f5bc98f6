# Drives several signalling peers over one asyncio loop from commands on
# standard input, one per line:
#   OPEN <name> <path>        connect base URL + path with the signalling sub-protocol
#   PLAIN <name> <path>       the same without any sub-protocol
#   SEND <name> <cmd> [data]  send {"cmd","data"} (data Base64-encoded; "\r\n" escapes allowed)
#   RAW <name> <text>         send the text as it stands
#   CLOSE <name>              close normally
#   SYNC <n>                  wait until the server has handled everything sent before:
#                             a probe on a path of its own gets its first message, then
#                             every open peer's pong, then every message read is printed
#   QUIT
# Prints "OPEN <name> <sub-protocol>", "RECV <name> <cmd>[ <data>]" (data decoded),
# "CLOSED <name> <code>", "BAD <name> <text>" for a message of another form,
# "SYNCED <n>". Arguments: base URL (ws:// or wss://) and, for wss, the CA file.
import asyncio
import base64
import json
import ssl
import sys

import websockets

SUB = "rtcpeerconnection.talvoro"


def out(*parts):
    print(*parts, flush=True)


async def main(base, ca):
    context = None
    if base.startswith("wss://"):
        context = ssl.create_default_context(cafile=ca)
    peers = {}
    readers = {}
    loop = asyncio.get_running_loop()

    async def connect(path, subprotocols=(SUB,)):
        return await websockets.connect(base + path, subprotocols=list(subprotocols) or None, open_timeout=10,
                                        ssl=context, ping_interval=None, max_size=None)

    async def reader(name, ws):
        try:
            while True:
                text = await ws.recv()
                try:
                    msg = json.loads(text)
                    if not isinstance(msg, dict) or list(msg) != ["cmd", "data"]:
                        raise ValueError
                    data = base64.b64decode(msg["data"], validate=True).decode("utf-8")
                except Exception:  # noqa: BLE001
                    out("BAD", name, text)
                    continue
                data = data.replace("\r\n", "\\r\\n")
                out("RECV " + name + " " + msg["cmd"] + (" " + data if data else ""))
        except websockets.ConnectionClosed:
            pass
        out("CLOSED", name, ws.close_code)

    async def settle():
        # Every message that reached a peer before now is printed.
        for ws in list(peers.values()):
            if ws.open:
                try:
                    await asyncio.wait_for(await ws.ping(), 10)
                except Exception:  # noqa: BLE001
                    pass
        while any(getattr(ws, "messages", None) for ws in peers.values()):
            await asyncio.sleep(0)

    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        parts = line.rstrip("\n").split(" ", 3)
        op = parts[0]
        if op == "QUIT":
            break
        if op in ("OPEN", "PLAIN"):
            name, path = parts[1], parts[2]
            try:
                ws = await connect(path, (SUB,) if op == "OPEN" else ())
            except Exception as e:  # noqa: BLE001
                out("CONNECT-FAILED", name, e)
                continue
            peers[name] = ws
            out("OPEN", name, ws.subprotocol)
            readers[name] = asyncio.create_task(reader(name, ws))
        elif op == "SEND":
            name, cmd = parts[1], parts[2]
            data = (parts[3] if len(parts) > 3 else "").replace("\\r\\n", "\r\n")
            text = json.dumps({"cmd": cmd, "data": base64.b64encode(data.encode("utf-8")).decode("ascii")})
            await peers[name].send(text)
        elif op == "RAW":
            await peers[parts[1]].send(line.rstrip("\n").split(" ", 2)[2])
        elif op == "CLOSE":
            await peers[parts[1]].close()
            await readers[parts[1]]
        elif op == "SYNC":
            probe = await connect("/__sync/" + parts[1])
            await probe.recv()
            await probe.close()
            await settle()
            out("SYNCED", parts[1])
    for ws in peers.values():
        await ws.close()
    for task in readers.values():
        await task


asyncio.run(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
