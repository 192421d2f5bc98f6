"""Echo client for the component tests: offers sub-protocols, sends text,
binary and fragmented messages with pings, checks every echo, and closes
with code 1000. Prints "CHOSEN <protocol>", "CLOSE <code>", "OK <count>"
and always "DONE" last."""
import asyncio
import random
import sys

import websockets


async def run(url, count, offer):
    async with websockets.connect(url, subprotocols=offer.split(","), compression=None,
                                  max_size=2 ** 22, ping_interval=None) as ws:
        print("CHOSEN", ws.subprotocol, flush=True)
        rnd = random.Random(1)
        sent = pings = 0
        batch = 25
        while sent < count:
            pong = await ws.ping(b"p%d" % sent)
            await asyncio.wait_for(pong, 10)
            pings += 1
            expected = []
            for n in range(sent, min(sent + batch, count)):
                kind = n % 3
                if kind == 0:
                    m = "text %d %s" % (n, "\u00e9\u4e2d" * (n % 5))
                    await ws.send(m)
                elif kind == 1:
                    m = bytes(rnd.randrange(256) for _ in range(n % 200))
                    await ws.send(m)
                else:
                    parts = ["frag%d-" % n, "b" * (n % 50), "-end"]
                    await ws.send(iter(parts))
                    m = "".join(parts)
                expected.append(m)
            for m in expected:
                got = await asyncio.wait_for(ws.recv(), 10)
                if got != m:
                    print("MISMATCH", repr(m)[:60], repr(got)[:60], flush=True)
                    return
            sent += len(expected)
        await ws.close(code=1000)
        print("CLOSE", ws.close_code, flush=True)
        print("OK", sent, "PINGS", pings, flush=True)


def main():
    try:
        asyncio.run(run(sys.argv[1], int(sys.argv[2]), sys.argv[3]))
    except Exception as e:  # reported to the test through the output
        print("ERROR", type(e).__name__, e, flush=True)
    finally:
        print("DONE", flush=True)


main()
