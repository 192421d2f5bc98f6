# A stand-in load balancer for the server's link: a WebSocket server on
# /jxo@load_balancer_client and an HTTP server that hands out the last
# binding on 127.0.0.1 a server registered.
#
# Prints "PORT <ws> HTTP <http>" once both listen, "OPEN <path>" per link,
# "TEXT <json string>" per text message, "BIN <hex>" per binary message and
# "CLOSED" when a link ends. Commands on stdin, one a line:
#   SEND <json string>   text message to the current link
#   SENDB <hex>          binary message to the current link
#   CLOSE                closes the current link
import asyncio
import http.server
import json
import sys
import threading

import websockets

state = {"link": None, "binding": b""}


class Binding(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = state["binding"] if self.path == "/jxo@lb@client@get@binding" else b""
        self.send_response(200 if body else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def say(line):
    print(line, flush=True)


async def link(ws, path):
    state["link"] = ws
    say("OPEN " + path)
    try:
        async for msg in ws:
            if isinstance(msg, bytes):
                say("BIN " + msg.hex())
                continue
            say("TEXT " + json.dumps(msg))
            try:
                rec = json.loads(msg)
            except ValueError:
                continue
            if isinstance(rec, dict) and rec.get("method") == "jxo@lb@server@binding" and rec.get("host") == "127.0.0.1":
                state["binding"] = msg.encode()
    finally:
        say("CLOSED")


async def commands():
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        cmd, _, arg = line.rstrip("\n").partition(" ")
        ws = state["link"]
        if ws is None:
            continue
        if cmd == "SEND":
            await ws.send(json.loads(arg))
        elif cmd == "SENDB":
            await ws.send(bytes.fromhex(arg))
        elif cmd == "CLOSE":
            await ws.close()


async def main():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Binding)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    async with websockets.serve(link, "127.0.0.1", 0, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        say("PORT %d HTTP %d" % (port, httpd.server_address[1]))
        await commands()


asyncio.run(main())
