#!/usr/bin/python3
"""Feeds MIDI Time Code quarter frames into JACK from an independent client
(python-rtmidi), paced against the monotonic clock.

  mtc_feeder.py CLIENT PORT PLAN

PLAN is JSON: {"start_delay_s": d, "fps": 25, "segments": [seg, ...]} with each
seg either {"tc": [h, m, s, f], "seconds": n} (a running stream from that
timecode) or {"pause_s": n} (silence). Prints {"event": "ready"} once the
port is open, then {"event": "cycle", "t": monotonic seconds, "tc": [...]}
as each cycle's piece 0 is handed to JACK, and {"event": "done"} at the end.
The rate code in piece 7 is 1 (25 fps).
"""
import json
import sys
import time

import rtmidi

client, port, plan = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
fps = plan.get("fps", 25)
quarter = 1.0 / fps / 4.0


def emit(**record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def pieces(tc):
    h, m, s, f = tc
    values = [f & 0xF, f >> 4, s & 0xF, s >> 4, m & 0xF, m >> 4, h & 0xF, (h >> 4) | (1 << 1)]
    return [(index << 4) | value for index, value in enumerate(values)]


def advance(tc, frames):
    h, m, s, f = tc
    f += frames
    s += f // fps
    f %= fps
    m += s // 60
    s %= 60
    h += m // 60
    m %= 60
    return [h % 24, m, s, f]


out = rtmidi.MidiOut(rtmidi.API_UNIX_JACK, name=client)
out.open_virtual_port(port)
emit(event="ready")
time.sleep(plan.get("start_delay_s", 1.0))
next_at = time.monotonic()
for segment in plan["segments"]:
    if "pause_s" in segment:
        time.sleep(segment["pause_s"])
        next_at = time.monotonic()
        continue
    tc = list(segment["tc"])
    end = time.monotonic() + segment["seconds"]
    while time.monotonic() < end:
        for index, data in enumerate(pieces(tc)):
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if index == 0:
                emit(event="cycle", t=time.monotonic(), tc=tc)
            out.send_message([0xF1, data])
            next_at += quarter
        tc = advance(tc, 2)
emit(event="done")
for line in sys.stdin:
    pass
