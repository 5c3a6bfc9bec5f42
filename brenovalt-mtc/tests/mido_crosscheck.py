"""Reads quarter-frame runs and full-frame messages written by the MTC tests and
checks them with mido, independently of the C++ code.

Input lines:
  qf <rate label> <hh> <mm> <ss> <ff> <hex data bytes...>   a QfEncoder run from that timecode
  sysex <hex bytes...>                                     one full-frame message
Output: "qf runs=<n> cycles=<n>", then per sysex line "sysex <rate> <h> <m> <s> <f>"
as mido parsed it. Any mismatch prints "FAIL ..." and exits 1.
"""
import sys

import mido

RATES = {"24": (24, False), "25": (25, False), "29.97DF": (30, True), "29.97NDF": (30, False), "30": (30, False)}
WIRE_CODE = {"24": 0, "25": 1, "29.97DF": 2, "29.97NDF": 3, "30": 3}
READ_BACK = {0: "24", 1: "25", 2: "29.97DF", 3: "30"}


def fail(message):
    print("FAIL " + message)
    sys.exit(1)


def count_of(h, m, s, f, fps, drop):
    count = ((h * 60 + m) * 60 + s) * fps + f
    if drop:
        minutes = h * 60 + m
        count -= 2 * (minutes - minutes // 10)
    return count


def label_of(count, fps, drop):
    if drop:
        # Ten-minute blocks of 17982 frames: a full first minute of 1800, then
        # nine minutes of 1798 whose numbering starts at frame 2.
        block, rest = divmod(count, 17982)
        if rest < 1800:
            minute_in_block, in_minute = 0, rest
        else:
            minute_in_block = 1 + (rest - 1800) // 1798
            in_minute = (rest - 1800) % 1798 + 2
        total_minutes = block * 10 + minute_in_block
        s, f = divmod(in_minute, 30)
        h, m = divmod(total_minutes, 60)
        return h, m, s, f
    s_total, f = divmod(count, fps)
    m_total, s = divmod(s_total, 60)
    h, m = divmod(m_total, 60)
    return h, m, s, f


def check_qf(fields):
    label = fields[0]
    fps, drop = RATES[label]
    h, m, s, f = (int(x) for x in fields[1:5])
    data = [int(x, 16) for x in fields[5:]]
    if len(data) % 8 != 0:
        fail("qf run of %d bytes" % len(data))
    day = count_of(24, 0, 0, 0, fps, drop)
    start = count_of(h, m, s, f, fps, drop)
    for cycle in range(len(data) // 8):
        values = []
        for piece in range(8):
            byte = data[cycle * 8 + piece]
            msg = mido.parse([0xF1, byte])
            if msg is None or msg.type != "quarter_frame" or msg.frame_type != piece or msg.frame_value != byte & 0x0F:
                fail("byte %#04x at piece %d parses as %r" % (byte, piece, msg))
            values.append(msg.frame_value)
        if values[1] & ~0x1 or values[3] & ~0x3 or values[5] & ~0x3 or values[7] & 0x8:
            fail("reserved bits set in cycle %d: %r" % (cycle, values))
        got = (values[6] | (values[7] & 1) << 4, values[4] | values[5] << 4, values[2] | values[3] << 4,
               values[0] | (values[1] & 1) << 4)
        code = (values[7] >> 1) & 3
        want = label_of((start + 2 * cycle) % day, fps, drop)
        if got != want or code != WIRE_CODE[label]:
            fail("%s cycle %d: carries %r code %d, expected %r code %d" % (label, cycle, got, code, want,
                                                                         WIRE_CODE[label]))
    return len(data) // 8


def check_sysex(fields):
    raw = [int(x, 16) for x in fields]
    msg = mido.parse(raw)
    if msg is None or msg.type != "sysex" or list(msg.data) != raw[1:-1]:
        fail("full frame %r parses as %r" % (raw, msg))
    d = msg.data
    if list(d[:4]) != [0x7F, 0x7F, 0x01, 0x01]:
        fail("full frame header %r" % (list(d[:4]),))
    return "sysex %s %d %d %d %d" % (READ_BACK[(d[4] >> 5) & 3], d[4] & 0x1F, d[5], d[6], d[7])


def main():
    runs = cycles = 0
    sysex_lines = []
    with open(sys.argv[1]) as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if fields[0] == "qf":
                runs += 1
                cycles += check_qf(fields[1:])
            elif fields[0] == "sysex":
                sysex_lines.append(check_sysex(fields[1:]))
            else:
                fail("unknown line %r" % fields[0])
    print("qf runs=%d cycles=%d" % (runs, cycles))
    for line in sysex_lines:
        print(line)


if __name__ == "__main__":
    main()
