#!/usr/bin/python3
"""Debian's python3-hpack as the other side of our HPACK coder.

Input on standard input, output on standard output.

hpack_peer.py decode        "B <hex>" per header block, decoded in order
                            by one Decoder. Prints one line per block: its
                            fields as name:value:never-indexed (hex, hex, 0/1)
                            joined by commas; after every 50th block and at
                            the end "T <table size> <max size> <entries>".
hpack_peer.py encode        "S <size>" (the encoder's table size
                            changes) and "H <huffman 0/1> <fields>" (fields as
                            above), encoded in order by one Encoder. Prints
                            "B <hex>" per block and "T ..." lines as above.
"""
import sys

from hpack import Decoder, Encoder
from hpack.struct import HeaderTuple, NeverIndexedHeaderTuple


def fields_text(fields):
    out = []
    for f in fields:
        never = 1 if isinstance(f, NeverIndexedHeaderTuple) else 0
        out.append("%s:%s:%d" % (bytes(f[0]).hex(), bytes(f[1]).hex(), never))
    return ",".join(out)


def table_text(table):
    entries = ",".join("%s:%s" % (n.hex(), v.hex()) for n, v in table.dynamic_entries)
    return "T %d %d %s" % (table._current_size, table.maxsize, entries)


def parse_fields(text):
    fields = []
    for item in filter(None, text.split(",")):
        name, value, never = item.split(":")
        cls = NeverIndexedHeaderTuple if never == "1" else HeaderTuple
        fields.append(cls(bytes.fromhex(name), bytes.fromhex(value)))
    return fields


def decode(lines):
    decoder = Decoder()
    decoder.max_header_list_size = 1 << 30
    count = 0
    for line in lines:
        block = bytes.fromhex(line[2:])
        print(fields_text(decoder.decode(block, raw=True)))
        count += 1
        if count % 50 == 0:
            print(table_text(decoder.header_table))
    print(table_text(decoder.header_table))


def encode(lines):
    encoder = Encoder()
    count = 0
    for line in lines:
        kind, rest = line[0], line[2:]
        if kind == "S":
            encoder.header_table_size = int(rest)
            continue
        huffman, _, text = rest.partition(" ")
        print("B " + encoder.encode(parse_fields(text), huffman=huffman == "1").hex())
        count += 1
        if count % 50 == 0:
            print(table_text(encoder.header_table))
    print(table_text(encoder.header_table))


def main():
    lines = [l.rstrip("\n") for l in sys.stdin if l.strip()]
    {"decode": decode, "encode": encode}[sys.argv[1]](lines)


if __name__ == "__main__":
    main()
