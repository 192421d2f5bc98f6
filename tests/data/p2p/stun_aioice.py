# aioice's STUN codec as the other side of ours.
#   stun_aioice.py parse   reads "<key hex> <message hex>" lines and prints
#                          "OK <method> <class> <name>=<value>..." (MESSAGE-INTEGRITY
#                          and FINGERPRINT as "checked": aioice refuses a message
#                          whose HMAC or CRC does not match) or "ERR <why>"
#   stun_aioice.py encode  prints one "<name> <message hex>" line per message below
import hashlib
import sys

from aioice import stun

TX = bytes(range(1, 13))


def shown(name, value):
    if name in ("MESSAGE-INTEGRITY", "FINGERPRINT"):
        return name + "=checked"
    if isinstance(value, bytes):
        return name + "=" + value.decode("ascii", "replace")
    if isinstance(value, tuple):
        return name + "=" + ":".join(str(v) for v in value)
    return name + "=" + str(value)


def parse():
    for line in sys.stdin:
        key, data = line.split()
        try:
            m = stun.parse_message(bytes.fromhex(data), integrity_key=bytes.fromhex(key) if key != "-" else None)
            attrs = " ".join(shown(k, v) for k, v in m.attributes.items())
            print("OK", m.message_method.name, m.message_class.name, attrs, flush=True)
        except ValueError as e:
            print("ERR", e, flush=True)


def message(method, cls, attrs, key):
    m = stun.Message(message_method=method, message_class=cls, transaction_id=TX)
    for k, v in attrs:
        m.attributes[k] = v
    m.add_message_integrity(key)
    return bytes(m).hex()


def encode():
    short = b"pass"
    long_term = hashlib.md5(b"u:jxo.test:p").digest()
    out = [
        ("check", message(stun.Method.BINDING, stun.Class.REQUEST,
                          [("USERNAME", "rfrag:lfrag"), ("PRIORITY", 1845494271),
                           ("ICE-CONTROLLED", 0x0102030405060708)], short)),
        ("mapped6", message(stun.Method.BINDING, stun.Class.RESPONSE,
                            [("XOR-MAPPED-ADDRESS", ("::1", 5000))], short)),
        ("conflict", message(stun.Method.BINDING, stun.Class.ERROR,
                             [("ERROR-CODE", (487, "Role Conflict"))], short)),
        ("allocated", message(stun.Method.ALLOCATE, stun.Class.RESPONSE,
                              [("XOR-RELAYED-ADDRESS", ("127.0.0.1", 50000)),
                               ("XOR-MAPPED-ADDRESS", ("127.0.0.1", 40000)), ("LIFETIME", 600)], long_term)),
    ]
    for name, data in out:
        print(name, data, flush=True)


{"parse": parse, "encode": encode}[sys.argv[1]]()
