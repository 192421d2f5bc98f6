#!/usr/bin/python3
"""Re-captures the raw request heads in this folder from real clients.

Run with Debian's /usr/bin/python3 (python3-websockets), node with node-ws
(NODE_PATH=/usr/share/nodejs) and curl installed. A raw TCP listener on a
free 127.0.0.1 port records each request's bytes (head, plus the body that
Content-Length announces), answers 400 and closes.
"""
import asyncio
import os
import socket
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))


def record(listener, path, ready):
    ready.set()
    conn, _ = listener.accept()
    conn.settimeout(5)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    with open(os.path.join(HERE, path), "wb") as f:
        f.write(data)
    conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    conn.close()


def capture(path, client):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    ready = threading.Event()
    t = threading.Thread(target=record, args=(listener, path, ready))
    t.start()
    ready.wait()
    client(port)
    t.join(10)
    listener.close()
    print("captured", path)


def py_websockets(port):
    import websockets

    async def run():
        try:
            async with websockets.connect(
                "ws://127.0.0.1:%d/chat?x=1" % port,
                subprotocols=["rtcpeerconnection.talvoro"],
                extra_headers={"Authorization": "Bearer abc"},
            ):
                pass
        except Exception:
            pass

    asyncio.run(run())


def node_ws(port):
    script = (
        "const WebSocket = require('ws');"
        "const ws = new WebSocket('ws://127.0.0.1:%d/channel1', ['rtcpeerconnection.talvoro']);"
        "ws.on('error', () => process.exit(0));"
        "ws.on('unexpected-response', () => process.exit(0));" % port
    )
    env = dict(os.environ, NODE_PATH="/usr/share/nodejs")
    subprocess.run(["node", "-e", script], env=env, timeout=10)


def curl(*args):
    def run(port):
        argv = ["curl", "-s", "-o", "/dev/null", "--max-time", "5"]
        argv += [a.replace("PORT", str(port)) for a in args]
        subprocess.run(argv, timeout=10)
    return run


def main():
    capture("python_websockets_upgrade.http", py_websockets)
    capture("node_ws_upgrade.http", node_ws)
    capture("curl_upgrade.http", curl(
        "--http1.1", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
        "-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
        "http://127.0.0.1:PORT/ws"))
    capture("curl_get_file.http", curl("-u", "user:pass", "http://127.0.0.1:PORT/js/jxoWebSockets.js"))
    capture("curl_post_xhr.http", curl(
        "-H", "Authorization: Bearer abc", "-d", "hello=world",
        "http://127.0.0.1:PORT/jxo/xhr/send/channel1"))
    capture("curl_event_stream.http", curl(
        "-H", "Accept: text/event-stream", "http://127.0.0.1:PORT/jxo/events"))
    capture("curl_h2_preface.bin", curl("--http2-prior-knowledge", "http://127.0.0.1:PORT/chat"))


if __name__ == "__main__":
    sys.exit(main())
