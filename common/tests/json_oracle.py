"""Judges JSON texts with Python's json module, for the reader's oracle test.

Reads one hex-encoded text per line from the file named by the first
argument and prints one line per text: "ERR" when Python refuses it,
"SURROGATE" when Python accepts it but a string holds a lone surrogate (which
the reader refuses), else "OK " and a canonical form of the value:
  n t f                    null, true, false
  u<digits> i<digits>      integers as the reader holds them (unsigned 0..2^64-1,
                           signed -2^63..-1)
  d<16 hex digits>         a double, by its bits (fractions, exponents, -0,
                           integers beyond those ranges)
  s<hex of UTF-8>          a string
  [a,b]  {<key hex>:v,...} arrays; objects with members in order, duplicates kept
"""
import json
import math
import struct
import sys


class Num:
    def __init__(self, text):
        self.text = text


class Obj:
    def __init__(self, pairs):
        self.pairs = pairs


class Surrogate(Exception):
    pass


def parse_int(s):
    n = int(s)
    if s.startswith("-") and n == 0:
        return Num("d" + struct.pack(">d", -0.0).hex())
    if 0 <= n < 2**64:
        return Num("u%d" % n)
    if -(2**63) <= n < 0:
        return Num("i%d" % n)
    return Num("d" + struct.pack(">d", float(n)).hex())  # OverflowError: refused


def parse_float(s):
    x = float(s)
    if math.isinf(x):
        raise ValueError("number out of range")
    return Num("d" + struct.pack(">d", x).hex())


def refuse_constant(name):
    raise ValueError("not JSON: " + name)


def text_hex(s):
    if any(0xD800 <= ord(c) <= 0xDFFF for c in s):
        raise Surrogate()
    return s.encode("utf-8").hex()


def canon(v):
    if v is None:
        return "n"
    if v is True:
        return "t"
    if v is False:
        return "f"
    if isinstance(v, Num):
        return v.text
    if isinstance(v, str):
        return "s" + text_hex(v)
    if isinstance(v, list):
        return "[" + ",".join(canon(x) for x in v) + "]"
    if isinstance(v, Obj):
        return "{" + ",".join(text_hex(k) + ":" + canon(x) for k, x in v.pairs) + "}"
    raise TypeError(type(v))


def judge(raw):
    try:
        text = raw.decode("utf-8")
        value = json.loads(text, object_pairs_hook=Obj, parse_int=parse_int,
                           parse_float=parse_float, parse_constant=refuse_constant)
    except Exception:
        return "ERR"
    try:
        return "OK " + canon(value)
    except Surrogate:
        return "SURROGATE"


def main():
    with open(sys.argv[1]) as f:
        lines = f.read().split("\n")[:-1]  # every text ends with a line feed
    out = [judge(bytes.fromhex(line)) for line in lines]
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
