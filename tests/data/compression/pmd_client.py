"""python3-websockets client for the compression tests: offers
permessage-deflate with the given mode's parameters, sends the mixed messages
(every seventh one in fragments), checks every echo, closes with 1000.
Prints "ANSWER <Sec-WebSocket-Extensions>", "AGREED <extensions>",
"COMPRESSED <frames that came with RSV1>", "OK <n>"
and always "DONE" last.
  modes: default, server_nct, client_nct, windows"""
import asyncio
import sys

import websockets
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory

from pmd_common import compressed_frames, messages


def extensions(mode):
    kwargs = {"compress_settings": {"memLevel": 5}}
    if mode == "server_nct":
        kwargs["server_no_context_takeover"] = True
    elif mode == "client_nct":
        kwargs["client_no_context_takeover"] = True
    elif mode == "windows":
        kwargs["server_max_window_bits"] = 10
        kwargs["client_max_window_bits"] = 11
    return [ClientPerMessageDeflateFactory(**kwargs)]


def fragments(m):
    third = max(1, len(m) // 3)
    return iter([m[:third], m[third:2 * third], m[2 * third:]])


async def run(url, count, mode):
    async with websockets.connect(url, extensions=extensions(mode), compression=None, max_size=2 ** 22,
                                  ping_interval=None) as ws:
        print("ANSWER", ws.response_headers.get("Sec-WebSocket-Extensions"), flush=True)
        print("AGREED", ws.extensions, flush=True)
        all_messages = messages(count)
        done = 0
        while done < count:
            batch = all_messages[done:done + 10]
            for n, m in enumerate(batch, done):
                await ws.send(fragments(m) if n % 7 == 3 and len(m) >= 3 else m)
            for n, m in enumerate(batch, done):
                got = await asyncio.wait_for(ws.recv(), 30)
                if got != m:
                    print("MISMATCH", n, len(m), len(got), flush=True)
                    return
            done += len(batch)
        await ws.close(code=1000)
        print("COMPRESSED", compressed_frames(ws), flush=True)
        print("OK", done, flush=True)


def main():
    try:
        asyncio.run(run(sys.argv[1], int(sys.argv[2]), sys.argv[3]))
    except Exception as e:  # reported to the test through the output
        print("ERROR", type(e).__name__, e, flush=True)
    finally:
        print("DONE", flush=True)


main()
