"""Reference side of the JSON round-trip test (run with /usr/bin/python3).

gen DIR SEED COUNT: writes DIR/docs.bin (JSON texts of random nested values,
compact, default and indented, NUL-separated) and DIR/strings.bin (JSON arrays
of random strings, NUL-separated).
check DIR: compares DIR/docs.out and DIR/strings.out, written by the test, with
what was generated; prints each mismatch and exits 1 when there is one.
"""
import json
import random
import sys


def rand_text(rnd):
    out = []
    for _ in range(rnd.randint(0, 12)):
        k = rnd.random()
        if k < 0.45:
            out.append(chr(rnd.randint(32, 126)))
        elif k < 0.6:
            out.append(rnd.choice('"\\/\b\f\n\r\t\x00\x01\x1f\x7f'))
        elif k < 0.8:
            c = rnd.randint(0x80, 0xFFFD)
            out.append(chr(c if not 0xD800 <= c <= 0xDFFF else 0xE9))
        else:
            out.append(chr(rnd.randint(0x10000, 0x10FFFF)))
    return "".join(out)


def rand_number(rnd):
    k = rnd.random()
    if k < 0.3:
        return rnd.randint(-1000, 1000)
    if k < 0.5:
        return rnd.randint(-2**63, 2**63 - 1)
    if k < 0.6:
        return rnd.choice([0.0, -0.0, 0.1, 1e-7, 1.5e300, -2.5e-300])
    return rnd.uniform(-1, 1) * 10 ** rnd.randint(-30, 30)


def rand_value(rnd, depth):
    if depth > 5 or rnd.random() < 0.45:
        k = rnd.random()
        if k < 0.4:
            return rand_text(rnd)
        if k < 0.75:
            return rand_number(rnd)
        if k < 0.9:
            return rnd.choice([True, False])
        return None
    if rnd.random() < 0.5:
        return [rand_value(rnd, depth + 1) for _ in range(rnd.randint(0, 5))]
    return {rand_text(rnd): rand_value(rnd, depth + 1) for _ in range(rnd.randint(0, 5))}


def top(rnd):
    v = rand_value(rnd, 1)
    while not isinstance(v, (list, dict)):
        v = rand_value(rnd, 1)
    return v


def write_records(path, texts):
    with open(path, "wb") as f:
        for t in texts:
            f.write(t.encode("utf-8") + b"\0")


def read_records(path):
    with open(path, "rb") as f:
        data = f.read()
    return [r.decode("utf-8") for r in data.split(b"\0")[:-1]]


def gen(folder, seed, count):
    rnd = random.Random(seed)
    docs, strings = [], []
    for i in range(count):
        v = top(rnd)
        form = i % 3
        ascii_only = rnd.random() < 0.5
        if form == 0:
            docs.append(json.dumps(v, separators=(",", ":"), ensure_ascii=ascii_only))
        elif form == 1:
            docs.append(json.dumps(v, ensure_ascii=ascii_only))
        else:
            docs.append(json.dumps(v, indent=2, ensure_ascii=ascii_only))
        strings.append(json.dumps([rand_text(rnd) for _ in range(rnd.randint(1, 6))], ensure_ascii=ascii_only))
    write_records(folder + "/docs.bin", docs)
    write_records(folder + "/strings.bin", strings)


def check(folder):
    bad = 0
    docs = read_records(folder + "/docs.bin")
    outs = read_records(folder + "/docs.out")
    if len(docs) != len(outs):
        print("count differs: %d vs %d" % (len(docs), len(outs)))
        return 1
    for i, (d, o) in enumerate(zip(docs, outs)):
        try:
            ok = json.loads(o) == json.loads(d)
        except ValueError as e:
            ok = False
            o = "%s (%s)" % (o, e)
        if not ok:
            bad += 1
            print("doc %d: %r -> %r" % (i, d, o))
    strings = read_records(folder + "/strings.bin")
    outs = read_records(folder + "/strings.out")
    for i, (s, o) in enumerate(zip(strings, outs)):
        want = {"k%d" % j: v for j, v in enumerate(json.loads(s))}
        try:
            ok = json.loads(o) == want and len(strings) == len(outs)
        except ValueError as e:
            ok = False
            o = "%s (%s)" % (o, e)
        if not ok:
            bad += 1
            print("strings %d: %r -> %r" % (i, s, o))
    return 1 if bad else 0


if __name__ == "__main__":
    if sys.argv[1] == "gen":
        gen(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(check(sys.argv[2]))
