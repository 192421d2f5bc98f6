#!/usr/bin/python3
"""Debian's python3-hyperframe (with python3-hpack for header blocks) as the
other side of our frame layer. Frames are described one line each, in the
form the C++ test's LoggingReader writes:

  DATA s=1 end=1 pad=3 body          HEADERS s=1 end=0 dep=0 w=0 name=value|...
  PRIORITY s=3 dep=.. w=..           RST_STREAM s=1 code=8
  SETTINGS s=0 ack=0 <entries hex>   PUSH_PROMISE s=1 promised=2 name=value|...
  PING s=0 ack=0 <hex>               GOAWAY s=0 last=1 code=0 text
  WINDOW_UPDATE s=0 inc=1024         CONTINUATION s=1 end=1

A header block's HEADERS or PUSH_PROMISE line comes after its CONTINUATION
lines, once the block is complete; SETTINGS shows every setting in force that
differs from its default; unknown frame types give no line.

frames_peer.py write SEED COUNT   builds COUNT random frames; prints "W <hex>"
                                  (the octets) and "L <line>" for each frame.
frames_peer.py read               reads "<hex>" on standard input and prints
                                  the lines of the frames in it.
"""
import random
import sys

from hpack import Decoder, Encoder
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              PriorityFrame, PushPromiseFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame)

DEFAULTS = {1: 4096, 2: 1, 3: 2**31 - 1, 4: 65535, 5: 16384, 6: 2**31 - 1, 8: 0}


class Describer:
    """Turns parsed frames into lines, keeping what spans frames: the
    settings in force and the open header block."""

    def __init__(self):
        self.settings = dict(DEFAULTS)
        self.decoder = Decoder()
        self.decoder.max_header_list_size = 1 << 30
        self.block = None  # (frame, fragments) of the open header block

    def settings_hex(self):
        out = ""
        for ident in sorted(self.settings):
            if self.settings[ident] != DEFAULTS[ident]:
                out += "%04x%08x" % (ident, self.settings[ident])
        return out

    def block_line(self, frame, fragments):
        fields = self.decoder.decode(b"".join(fragments), raw=True)
        text = "|".join(n.decode("latin-1") + "=" + v.decode("latin-1") for n, v in fields)
        if isinstance(frame, PushPromiseFrame):
            return "PUSH_PROMISE s=%d promised=%d %s" % (frame.stream_id, frame.promised_stream_id, text)
        dep, weight = (frame.depends_on, frame.stream_weight) if "PRIORITY" in frame.flags else (0, 0)
        return "HEADERS s=%d end=%d dep=%d w=%d %s" % (frame.stream_id, "END_STREAM" in frame.flags, dep, weight,
                                                       text)

    def lines(self, f):
        if isinstance(f, (HeadersFrame, PushPromiseFrame)):
            self.block = (f, [f.data])
            return self.end_block("END_HEADERS" in f.flags)
        if isinstance(f, ContinuationFrame):
            self.block[1].append(f.data)
            end = "END_HEADERS" in f.flags
            return ["CONTINUATION s=%d end=%d" % (f.stream_id, end)] + self.end_block(end)
        return self.single(f)

    def end_block(self, end):
        if not end:
            return []
        frame, fragments = self.block
        self.block = None
        return [self.block_line(frame, fragments)]

    def single(self, f):
        s = f.stream_id
        if isinstance(f, DataFrame):
            return ["DATA s=%d end=%d pad=%d %s" % (s, "END_STREAM" in f.flags, f.pad_length, f.data.decode("latin-1"))]
        if isinstance(f, PriorityFrame):
            return ["PRIORITY s=%d dep=%d w=%d" % (s, f.depends_on | (f.exclusive << 31), f.stream_weight)]
        if isinstance(f, RstStreamFrame):
            return ["RST_STREAM s=%d code=%d" % (s, f.error_code)]
        if isinstance(f, SettingsFrame):
            self.settings.update((k, v) for k, v in f.settings.items() if k in DEFAULTS)
            return ["SETTINGS s=%d ack=%d %s" % (s, "ACK" in f.flags, self.settings_hex())]
        if isinstance(f, PingFrame):
            return ["PING s=%d ack=%d %s" % (s, "ACK" in f.flags, f.opaque_data.hex())]
        if isinstance(f, GoAwayFrame):
            return ["GOAWAY s=%d last=%d code=%d %s" % (s, f.last_stream_id, f.error_code,
                                                        f.additional_data.decode("latin-1"))]
        if isinstance(f, WindowUpdateFrame):
            return ["WINDOW_UPDATE s=%d inc=%d" % (s, f.window_increment)]
        return []  # unknown types are skipped


def parse(wire):
    describer = Describer()
    out = []
    view = memoryview(wire)
    while view:
        frame, length = Frame.parse_frame_header(view[:9])
        frame.parse_body(view[9:9 + length])
        view = view[9 + length:]
        out += describer.lines(frame)
    return out


def text(rng, low, high):
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789-_./") for _ in range(rng.randint(low, high)))


class Writer:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.encoder = Encoder()
        self.stream = 1

    def request(self):
        r = self.rng
        fields = [(":method", r.choice(["GET", "POST", "PUT"])), (":scheme", "https"), (":path", "/" + text(r, 0, 20)),
                  (":authority", "example.org")]
        fields += [("x-" + text(r, 1, 8), text(r, 0, r.choice([5, 40, 300]))) for _ in range(r.randint(0, 6))]
        return self.encoder.encode(fields, huffman=r.random() < 0.5)

    def headers(self):
        r = self.rng
        self.stream += 2
        block = self.request()
        cut = sorted(r.randint(0, len(block)) for _ in range(r.randint(0, 2)))
        pieces = [block[a:b] for a, b in zip([0] + cut, cut + [len(block)])]
        h = HeadersFrame(self.stream, pieces[0])
        if r.random() < 0.5:
            h.flags.add("END_STREAM")
        # hyperframe refuses padding around an empty fragment (stricter than the RFC)
        if r.random() < 0.3 and pieces[0]:
            h.flags.add("PADDED")
            h.pad_length = r.randint(0, 20)
        if r.random() < 0.3:
            h.flags.add("PRIORITY")
            h.depends_on, h.stream_weight, h.exclusive = r.randint(0, 2**31 - 1), r.randint(0, 255), r.random() < 0.5
            if h.depends_on == self.stream:
                h.depends_on += 2
        frames = [h] + [ContinuationFrame(self.stream, p) for p in pieces[1:]]
        frames[-1].flags.add("END_HEADERS")
        return frames

    def frame(self):
        r = self.rng
        kind = r.randint(0, 10)
        s = self.stream
        if kind == 0:
            return self.headers()
        if kind == 1:
            d = DataFrame(s, text(r, 0, r.choice([3, 50, 300])).encode())
            if r.random() < 0.5:
                d.flags.add("END_STREAM")
            if r.random() < 0.4 and d.data:
                d.flags.add("PADDED")
                d.pad_length = r.randint(0, 30)
            return [d]
        if kind == 2:
            return [PriorityFrame(s, depends_on=r.randint(0, 2**31 - 1), stream_weight=r.randint(0, 255),
                                  exclusive=r.random() < 0.5)]
        if kind == 3:
            return [RstStreamFrame(s, error_code=r.randint(0, 13))]
        if kind == 4:
            settings = {1: r.randint(0, 8192), 2: r.randint(0, 1), 3: r.randint(0, 1000), 4: r.randint(0, 2**31 - 1),
                        5: r.randint(16384, 16777215), 6: r.randint(0, 2**32 - 1), 8: r.randint(0, 1)}
            chosen = dict(r.sample(sorted(settings.items()), r.randint(0, 7)))
            if r.random() < 0.2:
                chosen[0x99] = 5  # unknown: ignored
            return [SettingsFrame(0, settings=chosen)]
        if kind == 5:
            return [SettingsFrame(0, flags=["ACK"])]
        if kind == 6:
            p = PushPromiseFrame(s, promised_stream_id=2 * r.randint(1, 1000), data=self.request())
            p.flags.add("END_HEADERS")
            if r.random() < 0.4:
                p.flags.add("PADDED")
                p.pad_length = r.randint(0, 10)
            return [p]
        if kind == 7:
            return [PingFrame(0, opaque_data=bytes(r.randrange(256) for _ in range(8)),
                              flags=["ACK"] if r.random() < 0.5 else [])]
        if kind == 8:
            return [GoAwayFrame(0, last_stream_id=r.randint(0, 2**31 - 1), error_code=r.randint(0, 13),
                                additional_data=text(r, 0, 30).encode())]
        if kind == 9:
            return [WindowUpdateFrame(r.choice([0, s]), window_increment=r.randint(1, 2**31 - 1))]
        # An unknown type, built by hand: ExtensionFrame writes no length.
        body = text(r, 0, 20).encode()
        return [len(body).to_bytes(3, "big") + bytes([r.randint(13, 255), r.randrange(256)]) +
                r.randint(0, 9).to_bytes(4, "big") + body]


def write(seed, count):
    w = Writer(seed)
    frames = w.headers()
    while len(frames) < count:
        frames += w.frame()
    wire = b"".join(f if isinstance(f, bytes) else f.serialize() for f in frames)
    print("W " + wire.hex())
    for line in parse(wire):
        print("L " + line)


def main():
    if sys.argv[1] == "write":
        write(int(sys.argv[2]), int(sys.argv[3]))
    else:
        for line in parse(bytes.fromhex(sys.stdin.read().strip())):
            print(line)


if __name__ == "__main__":
    main()
