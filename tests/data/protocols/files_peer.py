# A python3-websockets peer of the "files.talvoro" sub-protocol.
#   files_peer.py send URL PATH LEVEL BUFSIZE [--name NAME] [--file-id ID] [--drop-after N] [--ignore-requests N]
#                      [--late-requests N]
#       uploads PATH; prints "RESULT <method> <text>" for the notice that ends the transfer
#       (level 0: "RESULT sent"); with --drop-after it ends the TCP connection after N chunks
#       and prints "DROPPED"; --ignore-requests leaves the first N chunk requests unanswered
#       (the server must ask again) and prints "REQUEST <position>" for each one it sees;
#       --late-requests holds the requests of the first N positions and answers each once the server
#       has asked again, so the chunk goes twice; then it prints "AFTER <method>" for what came after the result.
#   files_peer.py recv URL OUTDIR [CHANNEL]
#       subscribes to CHANNEL when given, prints "READY", receives files into OUTDIR (acknowledging and requesting as their level
#       asks) and prints "RECEIVED <name> <size> <sha256>" for each complete one; ends at stdin EOF.
#   files_peer.py frame URL HEX
#       sends one binary message (hex) and prints "GOT <header>" for every frame that comes
#       back within a second of the last one.
import asyncio
import hashlib
import os
import sys
import uuid

import websockets

PROTO = "files.talvoro"


def out(*parts):
    print(*parts, flush=True)


def frame(fields, chunk=b""):
    header = "|".join(str(f) for f in fields).encode()
    return b"%010d" % len(header) + header + chunk


def parse(data):
    n = int(data[:10])
    fields = data[10:10 + n].decode().split("|")
    return fields, data[10 + n:]


# field positions
ID, FILEID, NAME, SIZE, POS, BUF, DATA, STM, QOS, METHOD, TEXT, CHANNEL = range(12)


async def send(url, path, level, bufsize, name, file_id, drop_after, ignore, late=0):
    data = open(path, "rb").read()
    size = len(data)
    qos = "qosLevel%d" % level
    header = [uuid.uuid4().hex.upper(), file_id, name, size, 0, bufsize, "d", "stmLast" if size == 0 else "stmFirst",
              qos, "jxo@file", "", ""]
    async with websockets.connect(url, subprotocols=[PROTO], max_size=None, ping_interval=None) as ws:
        await ws.send(frame(header))
        chunks = 0
        held = []
        late_used = late > 0

        async def chunk_at(pos):
            n = size - pos if bufsize <= 0 else min(bufsize, size - pos)
            h = list(header)
            h[ID] = uuid.uuid4().hex.upper()
            h[POS] = pos + n
            h[STM] = "stmLast" if pos + n >= size else "stmContinue"
            await ws.send(frame(h, data[pos:pos + n]))

        if level < 2 and size:
            pos = 0
            while pos < size:
                n = size - pos if bufsize <= 0 else min(bufsize, size - pos)
                await chunk_at(pos)
                pos += n
        if level == 0:
            # nothing comes back: a ping round trip shows the server read it all
            await (await ws.ping())
            out("RESULT sent")
            return
        async for msg in ws:
            fields, _ = parse(msg)
            method = fields[METHOD]
            if method == "jxo@filerec":
                pos = int(fields[POS])
                out("REQUEST", pos)
                if ignore > 0:
                    ignore -= 1
                    continue
                if late > 0 and pos not in held:
                    late -= 1
                    held.append(pos)
                    continue
                for p in held:
                    await chunk_at(p)
                held.clear()
                if drop_after is not None and chunks >= drop_after:
                    ws.transport.abort()
                    out("DROPPED")
                    return
                await chunk_at(pos)
                chunks += 1
            elif method in ("jxo@file_received", "jxo@file_sent_error"):
                out("RESULT", method, fields[TEXT])
                if late_used:
                    # what the server wrote for the chunks sent twice came before its pong
                    await (await ws.ping())
                    try:
                        while True:
                            after, _ = parse(await asyncio.wait_for(ws.recv(), 0.5))
                            out("AFTER", after[METHOD])
                    except asyncio.TimeoutError:
                        pass
                return


async def recv(url, outdir, channel):
    async with websockets.connect(url, subprotocols=[PROTO], max_size=None, ping_interval=None) as ws:
        if channel:
            await ws.send('{"jsonrpc":"2.0","method":"jxo@subscribe","params":{"channel":"%s"},"id":"1"}' % channel)
            out("TEXT", await ws.recv())
        out("READY")
        files = {}

        async def reader():
            async for msg in ws:
                if isinstance(msg, str):
                    out("TEXT", msg)
                    continue
                fields, chunk = parse(msg)
                if fields[METHOD] != "jxo@file":
                    out("NOTICE", fields[METHOD])
                    continue
                level = int(fields[QOS][-1])
                if level:
                    ack = list(fields)
                    ack[METHOD] = "jxo@acknowledgment"
                    await ws.send(frame(ack))
                fid = fields[FILEID]
                name = os.path.basename(fields[NAME])
                buf = files.setdefault(fid, bytearray())
                if chunk:
                    end = int(fields[POS])
                    start = end - len(chunk)
                    if len(buf) < end:
                        buf.extend(b"\0" * (end - len(buf)))
                    buf[start:end] = chunk
                if fields[STM] == "stmLast":
                    with open(os.path.join(outdir, name), "wb") as f:
                        f.write(buf)
                    out("RECEIVED", name, len(buf), hashlib.sha256(bytes(buf)).hexdigest())
                    if level:
                        done = list(fields)
                        done[METHOD] = "jxo@file_received"
                        await ws.send(frame(done))
                    del files[fid]
                elif level == 2:
                    req = list(fields)
                    req[METHOD] = "jxo@filerec"
                    req[POS] = len(buf) if not chunk else int(fields[POS])
                    await ws.send(frame(req))

        task = asyncio.create_task(reader())
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)
        task.cancel()


async def raw(url, hexdata):
    async with websockets.connect(url, subprotocols=[PROTO], max_size=None, ping_interval=None) as ws:
        await ws.send(bytes.fromhex(hexdata))
        while True:
            try:
                msg = await asyncio.wait_for(ws.recv(), 1.0)
            except asyncio.TimeoutError:
                break
            if isinstance(msg, bytes):
                out("GOT", parse(msg)[0] and "|".join(parse(msg)[0]))
        out("END")


def main():
    args = sys.argv[1:]
    if args[0] == "send":
        opts = {"--name": None, "--file-id": None, "--drop-after": None, "--ignore-requests": "0",
                "--late-requests": "0"}
        rest = args[5:]
        for i in range(0, len(rest), 2):
            opts[rest[i]] = rest[i + 1]
        name = opts["--name"] or os.path.basename(args[2])
        drop = int(opts["--drop-after"]) if opts["--drop-after"] is not None else None
        asyncio.run(send(args[1], args[2], int(args[3]), int(args[4]), name,
                         opts["--file-id"] or uuid.uuid4().hex.upper(), drop, int(opts["--ignore-requests"]),
                         int(opts["--late-requests"])))
    elif args[0] == "recv":
        asyncio.run(recv(args[1], args[2], args[3] if len(args) > 3 else ""))
    elif args[0] == "frame":
        asyncio.run(raw(args[1], args[2]))


main()
