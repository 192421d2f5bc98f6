# An upstream for the HTTP server's forwarding test: any method; it echoes the
# path as received, the headers and the body. /missing answers 404 with a body
# and /moved a redirect. Prints "PORT <n>" once it listens on 127.0.0.1.
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body, extra=()):
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode(errors="replace") if length else ""
        if self.path == "/missing":
            return self.reply(404, "no such thing")
        if self.path == "/moved":
            return self.reply(302, "moved", [("Location", "/elsewhere")])
        lines = ["method=" + self.command, "path=" + self.path]
        lines += ["%s: %s" % (k.lower(), v) for k, v in self.headers.items()]
        lines.append("body=" + body)
        self.reply(200, "\n".join(lines) + "\n")

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
