"""Frames that break the rules, for the peers that provoke our endpoints.
A client's frames are masked; a server's are not."""
import os


def frame(b0, payload, mask=True):
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        head = bytes([b0, bit | n])
    elif n < 65536:
        head = bytes([b0, bit | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([b0, bit | 127]) + n.to_bytes(8, "big")
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def bad_frames(mask):
    """Each case's frame: what the other side must refuse."""
    return {
        "utf8": frame(0x81, b"ok \xc3\x28", mask),
        "opcode3": frame(0x83, b"x", mask),
        "rsv1": frame(0xC1, b"x", mask),
        "longping": frame(0x89, b"p" * 126, mask),
        "fragping": frame(0x09, b"p", mask),
        "orphan": frame(0x80, b"x", mask),
        "close999": frame(0x88, (999).to_bytes(2, "big"), mask),
        "close1005": frame(0x88, (1005).to_bytes(2, "big"), mask),
        "close1byte": frame(0x88, b"\x03", mask),
        "closeutf8": frame(0x88, (1000).to_bytes(2, "big") + b"\xff", mask),
    }
