"""The mixed messages of the compression interop tests: sizes from 1 byte to
200 KB (most of them small), text with non-ASCII letters and binary, some of
them repeating earlier ones so that context takeover matters; and a count of
the frames that arrive compressed."""
import math
import random

from websockets.extensions.permessage_deflate import PerMessageDeflate

WORDS = ["alpha", "beta", "gamma", "delta", "\u00e9t\u00e9", "\u4e2d\u6587", "signal", "offer", "answer",
         "candidate", "{\"cmd\":\"send\"}", "0123456789"]


def messages(count, seed=5):
    rnd = random.Random(seed)
    out = []
    for n in range(count):
        size = 1 if n == 0 else 200_000 if n == 1 else int(math.exp(rnd.uniform(0, math.log(200_000))))
        if n > 2 and n % 9 == 0:
            out.append(out[rnd.randrange(len(out))])
        elif n % 2 == 0:
            text = ""
            while len(text) < size:
                text += rnd.choice(WORDS) + " "
            out.append(text[:size])
        else:
            pattern = rnd.randbytes(max(1, size // 8))
            data = (pattern * 8 + rnd.randbytes(8))[:size]
            out.append(data)
    return out


# Counts the frames that arrive compressed (RSV1) on each connection.
_decode = PerMessageDeflate.decode


def _counting_decode(self, frame, *, max_size=None):
    if frame.rsv1:
        self.compressed_frames = getattr(self, "compressed_frames", 0) + 1
    return _decode(self, frame, max_size=max_size)


PerMessageDeflate.decode = _counting_decode


def compressed_frames(ws):
    return sum(getattr(e, "compressed_frames", 0) for e in ws.extensions)
