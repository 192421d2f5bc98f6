# A WebSocket-over-HTTP/2 server (extended CONNECT) for the client's interop
# tests, on Debian's python3-h2 with TLS and ALPN "h2". Listens on 127.0.0.1
# at a free port and prints "PORT <n>" once ready.
#   --mode echo       announces ENABLE_CONNECT_PROTOCOL, answers CONNECT with
#                     200 and echoes every message (binary ones cut into
#                     several frames); texts: "headers?" answers with the
#                     request's header lines, "ping?" pings the client and
#                     reports its pong, "reset!" resets the stream, "goaway!"
#                     ends the connection, "badframe!" sends a malformed frame
#   --mode noconnect  never announces ENABLE_CONNECT_PROTOCOL
#   --mode refuse     answers CONNECT with 403
#   --mode reset      resets the CONNECT stream
import argparse
import socket
import ssl
import struct
import threading

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings
import hpack
from h2.settings import SettingCodes

ap = argparse.ArgumentParser()
ap.add_argument("--mode", default="echo")
ap.add_argument("--cert", required=True)
ap.add_argument("--key", required=True)
ap.add_argument("--protocol", default="")
args = ap.parse_args()


def ws_frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


class WsParser:
    """Masked client frames from a byte stream; yields (opcode, fin, payload)."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        out = []
        while True:
            b = self.buf
            if len(b) < 2:
                return out
            n = b[1] & 0x7F
            pos = 2
            if n == 126:
                if len(b) < 4:
                    return out
                n = struct.unpack("!H", b[2:4])[0]
                pos = 4
            elif n == 127:
                if len(b) < 10:
                    return out
                n = struct.unpack("!Q", b[2:10])[0]
                pos = 10
            if not b[1] & 0x80:
                raise ValueError("unmasked client frame")
            if len(b) < pos + 4 + n:
                return out
            key = b[pos:pos + 4]
            data = bytes(c ^ key[i % 4] for i, c in enumerate(b[pos + 4:pos + 4 + n]))
            self.buf = b[pos + 4 + n:]
            out.append((b[0] & 0x0F, bool(b[0] & 0x80), data))


class Conn:
    def __init__(self, sock):
        self.sock = sock
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        self.h2 = h2.connection.H2Connection(config=config)
        values = {SettingCodes.MAX_CONCURRENT_STREAMS: 100}
        if args.mode != "noconnect":
            values[SettingCodes.ENABLE_CONNECT_PROTOCOL] = 1
        self.h2.local_settings = h2.settings.Settings(client=False, initial_values=values)
        self.stream = None
        self.pending = b""
        self.end_after = False
        self.parser = WsParser()
        self.message = b""
        self.opcode = 0
        self.got_close = False

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def send_ws(self, data, end=False):
        self.pending += data
        self.end_after = self.end_after or end
        self.pump()

    def pump(self):
        sid = self.stream
        while self.pending:
            window = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size)
            if window <= 0:
                break
            chunk, self.pending = self.pending[:window], self.pending[window:]
            self.h2.send_data(sid, chunk)
        if not self.pending and self.end_after:
            self.end_after = False
            self.h2.end_stream(sid)
        self.flush()

    def on_request(self, ev):
        headers = list(ev.headers)
        self.stream = ev.stream_id
        self.headers = headers
        if args.mode == "refuse":
            self.h2.send_headers(ev.stream_id, [(":status", "403")], end_stream=True)
        elif args.mode == "reset":
            self.h2.reset_stream(ev.stream_id, error_code=h2.errors.ErrorCodes.CANCEL)
        else:
            reply = [(":status", "200")]
            if args.protocol:
                reply.append(("sec-websocket-protocol", args.protocol))
            self.h2.send_headers(ev.stream_id, reply)
        self.flush()

    def on_message(self, opcode, data):
        if opcode == 1 and data == b"headers?":
            lines = []
            for h in self.headers:
                kind = "never" if isinstance(h, hpack.NeverIndexedHeaderTuple) else "plain"
                lines.append("%s=%s|%s" % (h[0], h[1], kind))
            return self.send_ws(ws_frame(1, "\n".join(lines).encode()))
        if opcode == 1 and data == b"ping?":
            return self.send_ws(ws_frame(9, b"srv"))
        if opcode == 1 and data == b"reset!":
            self.h2.reset_stream(self.stream, error_code=h2.errors.ErrorCodes.CANCEL)
            return self.flush()
        if opcode == 1 and data == b"goaway!":
            self.h2.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR)
            return self.flush()
        if opcode == 1 and data == b"badframe!":
            # WINDOW_UPDATE with a zero increment on the connection: a protocol error.
            return self.sock.sendall(struct.pack("!I", 4)[1:] + bytes([8, 0]) + struct.pack("!I", 0) * 2)
        if opcode == 2 and len(data) > 1:
            # Binary comes back in three frames.
            a, b = len(data) // 3, 2 * len(data) // 3
            out = ws_frame(2, data[:a], False) + ws_frame(0, data[a:b], False) + ws_frame(0, data[b:])
            return self.send_ws(out)
        self.send_ws(ws_frame(opcode, data))

    def on_ws_frame(self, opcode, fin, data):
        if opcode == 8:
            self.got_close = True
            self.send_ws(ws_frame(8, data[:2]), end=True)
            return
        if opcode == 9:
            return self.send_ws(ws_frame(10, data))
        if opcode == 10:
            return self.send_ws(ws_frame(1, b"pong:" + data))
        if opcode != 0:
            self.opcode = opcode
            self.message = b""
        self.message += data
        if fin:
            self.on_message(self.opcode, self.message)

    def on_data(self, ev):
        self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        for opcode, fin, data in self.parser.feed(ev.data):
            self.on_ws_frame(opcode, fin, data)
        self.flush()

    def run(self):
        self.h2.initiate_connection()
        self.flush()
        while True:
            data = self.sock.recv(65536)
            if not data:
                return
            for ev in self.h2.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    self.on_request(ev)
                elif isinstance(ev, h2.events.DataReceived):
                    self.on_data(ev)
                elif isinstance(ev, h2.events.WindowUpdated):
                    self.pump()
                elif isinstance(ev, h2.events.StreamEnded):
                    print("stream ended " + ("cleanly" if self.got_close else "without a close frame"), flush=True)
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    self.flush()
                    return
            self.flush()


def serve(raw, ctx):
    try:
        sock = ctx.wrap_socket(raw, server_side=True)
        with sock:
            Conn(sock).run()
    except Exception as e:  # a client that fails the handshake ends only its own connection
        print("connection ended:", repr(e), flush=True)


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols(["h2"])
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)
    print("PORT", lsock.getsockname()[1], flush=True)
    while True:
        raw, _ = lsock.accept()
        threading.Thread(target=serve, args=(raw, ctx), daemon=True).start()


main()
