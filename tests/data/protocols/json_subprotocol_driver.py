# Drives several WebSocket clients of the JSON sub-protocols over one asyncio
# loop from commands on standard input, one per line:
#   OPEN <name> <sub-protocol> [path]  connect base URL + path (default "/") offering that one sub-protocol
#   SEND <name> <text>                 send the text as it stands
#   CLOSE <name>                       close normally and wait for the end
#   DROP <name>                        end the TCP connection without a close frame
#   SYNC <n>                           wait until the server has handled everything sent before
#                                      and every client printed what it got (the server must run its
#                                      handlers on the reading thread: a ping is answered after the
#                                      texts before it were handled; a second ping round flushes what
#                                      those handlers wrote to other clients)
#   QUIT
# Prints "OPEN <name> <sub-protocol>", "CONNECT-FAILED <name> <reason>",
# "RECV <name> <text>" (CR and LF written as \r and \n; a session GUID that a
# client learned from "jxo@session" is written as <NAME>), "CLOSED <name> <code>",
# "SESSION <name> <GUID>" when a client learned its GUID (from a session
# message or a WAMP welcome), "SYNCED <n>". Argument: the base URL (ws://host:port).
import asyncio
import json
import re
import sys

import websockets

GUIDS = {}  # session GUID -> client name


def out(*parts):
    print(*parts, flush=True)


def learn(name, text):
    try:
        msg = json.loads(text)
        result = msg.get("result") if isinstance(msg, dict) else None
        guid = None
        if isinstance(result, dict) and result.get("method") == "jxo@session":
            guid = result["message"]
        elif isinstance(msg, dict) and msg.get("method") == "jxo@presence@session":
            guid = msg["message"]["text"]
        elif isinstance(msg, list) and len(msg) > 1 and msg[0] == 0:
            guid = msg[1]  # a WAMP welcome
        if guid:
            GUIDS[guid] = name
            out("SESSION", name, guid)
    except ValueError:
        pass


def shown(text):
    text = re.sub(r"[0-9A-F]{32}", lambda m: "<" + GUIDS[m.group(0)] + ">" if m.group(0) in GUIDS else m.group(0), text)
    return text.replace("\r", "\\r").replace("\n", "\\n")


async def main(base):
    clients = {}
    readers = {}
    loop = asyncio.get_running_loop()

    async def reader(name, ws):
        try:
            async for text in ws:
                if isinstance(text, bytes):
                    text = "BINARY " + text.hex()
                learn(name, text)
                out("RECV", name, shown(text))
        except websockets.ConnectionClosed:
            pass
        out("CLOSED", name, ws.close_code)

    async def ping_all():
        waiters = []
        for ws in list(clients.values()):
            if ws.open:
                try:
                    waiters.append(await ws.ping())
                except websockets.ConnectionClosed:
                    pass
        for w in waiters:
            try:
                await asyncio.wait_for(w, 20)
            except Exception:  # noqa: BLE001
                pass
        # The readers print what arrived before the pongs.
        while any(getattr(ws, "messages", None) for ws in clients.values()):
            await asyncio.sleep(0)

    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        parts = line.rstrip("\n").split(" ", 2)
        op = parts[0]
        if op == "QUIT":
            break
        if op == "OPEN":
            name, rest = parts[1], parts[2].split(" ")
            path = rest[1] if len(rest) > 1 else "/"
            try:
                ws = await websockets.connect(base + path, subprotocols=[rest[0]], open_timeout=10,
                                              ping_interval=None, max_size=None)
            except Exception as e:  # noqa: BLE001
                out("CONNECT-FAILED", name, type(e).__name__)
                continue
            clients[name] = ws
            out("OPEN", name, ws.subprotocol)
            readers[name] = asyncio.create_task(reader(name, ws))
        elif op == "SEND":
            await clients[parts[1]].send(parts[2] if len(parts) > 2 else "")
        elif op == "CLOSE":
            await clients[parts[1]].close()
            await readers[parts[1]]
        elif op == "DROP":
            clients[parts[1]].transport.abort()
            await readers[parts[1]]
        elif op == "SYNC":
            await ping_all()
            await ping_all()
            out("SYNCED", parts[1])
    for ws in clients.values():
        await ws.close()
    for task in readers.values():
        await task


asyncio.run(main(sys.argv[1]))
