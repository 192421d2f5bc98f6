# An HTTP server for the HTTP client's interop tests (python3 http.server).
# Listens on 127.0.0.1 at a free port, optionally wrapped in TLS, and prints
# "PORT <n>" once ready. Paths:
#   /echo...          200, JSON of method, path, headers and body
#   /status/<code>    that status with the body "x"
#   /chunked          a chunked body of three chunks
#   /close            an HTTP/1.0 reply without length, ended by the close
#   .../redirect?to=URL  302 to URL (which may be relative)
#   /jxo@lb@client@get@binding   the server binding given by --binding
import argparse
import http.server
import json
import ssl
import sys
import urllib.parse

ap = argparse.ArgumentParser()
ap.add_argument("--cert")
ap.add_argument("--key")
ap.add_argument("--binding", default="")
args = ap.parse_args()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, code, body, ctype="text/plain", extra=()):
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/status/"):
            return self.reply(int(url.path[8:]), "x")
        if url.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"first,", b"second,", b"third"):
                self.wfile.write(b"%x;ext=1\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\nX-Trailer: t\r\n\r\n")
            return
        if url.path == "/close":
            self.protocol_version = "HTTP/1.0"
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"until the end")
            self.close_connection = True
            return
        if url.path.endswith("/redirect"):
            to = urllib.parse.parse_qs(url.query)["to"][0]
            return self.reply(302, "", extra=[("Location", to)])
        if url.path == "/jxo@lb@client@get@binding":
            return self.reply(200, args.binding, "application/json")
        doc = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()), "body": body}
        self.reply(200, json.dumps(doc), "application/json")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if args.cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
