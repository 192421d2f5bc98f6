"""Frame codec of python3-websockets, driven by the interop tests.

serialize <file>: the file holds one frame per line "<opcode> <fin 0|1> <mask 0|1> <payload hex>";
                  prints the hex of all frames serialised.
parse <mask 0|1> <file>: the file holds raw frames; prints one line per frame
                  "<opcode> <fin> <rsv1> <payload hex>", or "error <text>" and stops.
"""
import sys

from websockets.frames import Frame, Opcode
from websockets.streams import StreamReader


def serialize(path):
    out = bytearray()
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            op, fin, mask = int(parts[0]), parts[1] == "1", parts[2] == "1"
            data = bytes.fromhex(parts[3]) if len(parts) > 3 else b""
            out += Frame(Opcode(op), data, fin=fin).serialize(mask=mask)
    print(out.hex())


def parse(mask, path):
    with open(path, "rb") as f:
        data = f.read()
    reader = StreamReader()
    reader.feed_data(data)
    reader.feed_eof()
    while reader.buffer:
        parser = Frame.parse(reader.read_exact, mask=mask)
        try:
            next(parser)
            print("error truncated")
            return
        except StopIteration as done:
            frame = done.value
        except Exception as exc:  # the peer's verdict is the test's result
            print("error", type(exc).__name__, exc)
            return
        print(int(frame.opcode), int(frame.fin), int(frame.rsv1), frame.data.hex())


if __name__ == "__main__":
    if sys.argv[1] == "serialize":
        serialize(sys.argv[2])
    else:
        parse(sys.argv[2] == "1", sys.argv[3])
