"""A python3-websockets client with permessage-deflate for the send-level
test: sends four messages and then "go", reads the four that come back and
prints "ORDER <names in arrival order>", "COMPRESSED <frames with RSV1>",
"CLOSE <code>" and always "DONE" last."""
import asyncio
import os
import sys

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "compression"))
from pmd_common import compressed_frames  # noqa: E402

SENT = {
    "t1": "first \u00e9\u4e2d " * 400,
    "b1": bytes(range(256)) * 40,
    "t2": "second " * 900,
    "b2": bytes((i * 7) % 251 for i in range(20000)),
}


async def run(url):
    async with websockets.connect(url, compression="deflate", max_size=None, ping_interval=None) as ws:
        for m in SENT.values():
            await ws.send(m)
        await ws.send("go")
        order = []
        for _ in SENT:
            got = await asyncio.wait_for(ws.recv(), 10)
            order.append(next((k for k, v in SENT.items() if v == got), "unknown"))
        print("ORDER", " ".join(order), flush=True)
        print("COMPRESSED", compressed_frames(ws), flush=True)
        await ws.close(1000)
        print("CLOSE", ws.close_code, flush=True)


try:
    asyncio.run(run(sys.argv[1]))
except Exception as e:  # reported to the test through the output
    print("ERROR", type(e).__name__, e, flush=True)
finally:
    print("DONE", flush=True)
