# A scripted signalling peer: connects with the signalling sub-protocol, prints
# every message it receives as "RECV <cmd> <decoded data>" (data may be empty),
# and sends "SEND <cmd> <data>" lines read from standard input. Prints
# "CLOSED <code>" when the connection ends.
import asyncio
import base64
import json
import sys

import websockets


async def main(url):
    try:
        ws = await websockets.connect(url, subprotocols=["rtcpeerconnection.talvoro"], open_timeout=10)
    except Exception as e:  # noqa: BLE001
        print("CONNECT-FAILED", e, flush=True)
        return
    print("OPEN", ws.subprotocol, flush=True)
    loop = asyncio.get_running_loop()

    async def reader():
        try:
            async for text in ws:
                msg = json.loads(text)
                if sorted(msg) != ["cmd", "data"]:
                    print("BAD", text, flush=True)
                data = base64.b64decode(msg["data"]).decode("utf-8")
                data = data.replace("\r\n", "\\r\\n")
                print("RECV " + msg["cmd"] + (" " + data if data else ""), flush=True)
        except websockets.ConnectionClosed:
            pass
        print("CLOSED", ws.close_code, flush=True)

    async def writer():
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line or line.strip() == "QUIT":
                await ws.close()
                return
            _, cmd, data = (line.rstrip("\n").split(" ", 2) + [""])[:3]
            data = data.replace("\\r\\n", "\r\n")
            text = json.dumps({"cmd": cmd, "data": base64.b64encode(data.encode("utf-8")).decode("ascii")})
            await ws.send(text)
            print("SENT", cmd, flush=True)

    read = asyncio.create_task(reader())
    write = asyncio.create_task(writer())
    await read
    write.cancel()


asyncio.run(main(sys.argv[1]))
