#!/usr/bin/python3
"""Debian's python3-h2 (and python3-hyperframe) as an HTTP/2 client of our
server, on a loopback port. Prints one line per result; any protocol error the
strict client sees ends it with a non-zero exit and the error on standard error.

h2_client.py strict PORT CA|- SCENARIO ARGS...
    concurrent PATH       two GETs of PATH at once with an initial window of 0;
                          windows are granted 1000 octets at a time. Prints
                          "body <stream> <octets>" for each.
    tablesize PATH N      announces a header table size of 0, then N GETs.
    latersettings PATH N  announces push off and a header table size of 0,
                          then a second SETTINGS without them, then N GETs.
    sequential PATH N [hold]
                          N GETs one after another on one connection.
                          Prints "done <count> <max streams open>"; with hold,
                          keeps the connection until standard input ends.
h2_client.py raw PORT HEX...
    Sends the client connection preface and the frames given in hex, then
    prints what comes back until the server closes or is silent for a while:
    "SETTINGS ack=..", "GOAWAY last=.. code=..", "RST_STREAM s=.. code=..",
    "HEADERS s=.. :status=..", "DATA s=.. end=..", "PING ack=.." ...
"""
import socket
import ssl
import sys

import h2.config
import h2.connection
import h2.events
import h2.settings
from hyperframe.frame import Frame

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def connect(port, ca):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    if ca == "-":
        return sock
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols(["h2"])
    tls = ctx.wrap_socket(sock, server_hostname="localhost")
    if tls.selected_alpn_protocol() != "h2":
        raise SystemExit("ALPN gave %r" % tls.selected_alpn_protocol())
    return tls


class Client:
    def __init__(self, port, ca, settings=None):
        self.sock = connect(port, ca)
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.flush()
        self.bodies = {}
        self.ended = set()
        self.status = {}
        self.max_open = 0

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def get(self, path):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":path", path),
                                     (":authority", "localhost")], end_stream=True)
        self.flush()
        self.bodies[sid] = 0
        self.max_open = max(self.max_open, self.conn.open_outbound_streams)
        return sid

    def pump(self, grant=None):
        """Reads once and handles the events; grant(stream, octets) decides the windows."""
        data = self.sock.recv(65536)
        if not data:
            raise SystemExit("server closed the connection")
        for ev in self.conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived):
                self.status[ev.stream_id] = dict(ev.headers)[":status"]
            elif isinstance(ev, h2.events.DataReceived):
                self.bodies[ev.stream_id] += len(ev.data)
                if grant:
                    grant(ev.stream_id, ev.flow_controlled_length)
                else:
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                self.ended.add(ev.stream_id)
            elif isinstance(ev, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                raise SystemExit("server ended: %r" % ev)
        self.flush()

    def wait(self, sids, grant=None):
        while not all(s in self.ended for s in sids):
            self.pump(grant)


def concurrent(c, path):
    a, b = c.get(path), c.get(path)
    granted = {}

    def grant(sid, n):
        # Credit trickles back in small steps, stream and connection alike.
        granted[sid] = granted.get(sid, 0) + n

    while not (a in c.ended and b in c.ended):
        for sid in (a, b):
            if sid not in c.ended:
                c.conn.increment_flow_control_window(1000, sid)
        c.conn.increment_flow_control_window(2000)
        c.flush()
        c.pump(grant)
    for sid in (a, b):
        print("body %d %d" % (sid, c.bodies[sid]))


def sequential(c, path, count):
    for _ in range(count):
        sid = c.get(path)
        c.wait([sid])
        if c.status.get(sid) != "200":
            raise SystemExit("status %r" % c.status.get(sid))
    print("done %d %d" % (count, c.max_open), flush=True)


def strict(port, ca, scenario, args):
    if scenario == "concurrent":
        c = Client(port, ca, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        concurrent(c, args[0])
    elif scenario == "tablesize":
        c = Client(port, ca, {h2.settings.SettingCodes.HEADER_TABLE_SIZE: 0})
        sequential(c, args[0], int(args[1]))
    elif scenario == "latersettings":
        codes = h2.settings.SettingCodes
        c = Client(port, ca, {codes.ENABLE_PUSH: 0, codes.HEADER_TABLE_SIZE: 0})
        c.conn.update_settings({codes.MAX_CONCURRENT_STREAMS: 50})
        c.flush()
        sequential(c, args[0], int(args[1]))
    elif scenario == "sequential":
        c = Client(port, ca)
        sequential(c, args[0], int(args[1]))
        if args[2:] == ["hold"]:
            sys.stdout.flush()
            sys.stdin.read()
    else:
        raise SystemExit("unknown scenario " + scenario)
    c.conn.close_connection()
    c.flush()
    c.sock.close()


def describe(f):
    name = type(f).__name__.replace("Frame", "").upper()
    s = f.stream_id
    if name == "GOAWAY":
        return "GOAWAY last=%d code=%d" % (f.last_stream_id, f.error_code)
    if name == "RSTSTREAM":
        return "RST_STREAM s=%d code=%d" % (s, f.error_code)
    if name == "SETTINGS":
        return "SETTINGS ack=%d" % ("ACK" in f.flags)
    if name == "PING":
        return "PING ack=%d" % ("ACK" in f.flags)
    if name == "WINDOWUPDATE":
        return "WINDOW_UPDATE s=%d" % s
    if name == "DATA":
        return "DATA s=%d end=%d" % (s, "END_STREAM" in f.flags)
    return "%s s=%d" % (name, s)


def raw(port, frames):
    sock = connect(port, "-")
    sock.sendall(PREFACE + b"".join(bytes.fromhex(h) for h in frames))
    sock.settimeout(2.0)
    buf = b""
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                break
            buf += data
            while len(buf) >= 9:
                f, length = Frame.parse_frame_header(buf[:9])
                if len(buf) < 9 + length:
                    break
                f.parse_body(memoryview(buf[9:9 + length]))
                buf = buf[9 + length:]
                print(describe(f), flush=True)
    except socket.timeout:
        print("silent")
    except ConnectionResetError:
        print("reset")
    else:
        print("closed")


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "strict":
        strict(port, sys.argv[3], sys.argv[4], sys.argv[5:])
    elif mode == "raw":
        raw(port, sys.argv[3:])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
