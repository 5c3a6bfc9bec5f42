#!/usr/bin/python3
"""A WebSocket time-sync service for the transport tests, on python3-websockets.

  ws_time_peer.py KNOBS_JSON [--cert PEM --key KEY]

Serves ws:// (wss:// with a certificate) on a port of 127.0.0.1 (a free one
unless the knob port names one) and prints "PORT <n>". Each binary message of
8 bytes (T1, big-endian) is a ping; the reply is T1 echoed, T2 (reception) and
T3 (sending) as big-endian unsigned ns of this process's realtime clock plus
offset_ns, the region bytes and one more byte (28 in all; a reply needs more
than 27).
Pings are numbered from 1 per connection. Knobs (all optional):
  port             the port to listen on (default 0: a free one)
  offset_ns        added to the service's clock (default 0)
  region           three ASCII letters (default "TST")
  extra_bytes      bytes appended to every reply (default 0)
  delays_ms        per-ping wait after T3 before sending, by ping number - 1
  drop_every       no reply to every n-th ping
  duplicate        send every reply twice
  malformed_every  answer every n-th ping with its first 27 bytes only
  stale_before     before every reply, send one echoing T1 - 1
  text_before      before every reply, send a text message
  close_after      close the connection after answering this many pings
  close_after_upgrade_ms  close every connection this long after its
                   upgrade, answering nothing
"""

import asyncio
import json
import os
import struct
import sys
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "common", "tests", "common_test_support"))
import peer_tls  # noqa: E402


def main(argv):
    knobs = json.loads(argv[0])
    context = peer_tls.server_context(*peer_tls.cert_and_key(argv[1:]))
    asyncio.run(serve(knobs, context))


def now_ns(knobs):
    return (time.time_ns() + knobs.get("offset_ns", 0)) % (1 << 64)


async def answer(ws, knobs, number, t1_bytes, t2):
    delays = knobs.get("delays_ms", [])
    delay = delays[number - 1] if number - 1 < len(delays) else 0
    region = knobs.get("region", "TST").encode("ascii")
    extra = b"\x5a" * knobs.get("extra_bytes", 0)
    t3 = now_ns(knobs)
    if delay:
        await asyncio.sleep(delay / 1000)
    reply = t1_bytes + struct.pack(">QQ", t2, t3) + region + b"\x00" + extra
    malformed = knobs.get("malformed_every", 0)
    if malformed and number % malformed == 0:
        reply = reply[:27]
    if knobs.get("text_before"):
        await ws.send("not a reply")
    if knobs.get("stale_before"):
        (t1,) = struct.unpack(">q", t1_bytes)
        await ws.send(struct.pack(">q", t1 - 1) + reply[8:])
    await ws.send(reply)
    if knobs.get("duplicate"):
        await ws.send(reply)


async def serve(knobs, context):
    async def session(ws, path=None):
        if knobs.get("close_after_upgrade_ms") is not None:
            await asyncio.sleep(knobs["close_after_upgrade_ms"] / 1000)
            await ws.close()
            return
        number = 0
        pending = set()
        try:
            async for message in ws:
                t2 = now_ns(knobs)
                if not isinstance(message, bytes) or len(message) != 8:
                    continue
                number += 1
                drop = knobs.get("drop_every", 0)
                if not (drop and number % drop == 0):
                    task = asyncio.create_task(answer(ws, knobs, number, message, t2))
                    pending.add(task)
                    task.add_done_callback(pending.discard)
                close_after = knobs.get("close_after")
                if close_after is not None and number >= close_after:
                    await asyncio.gather(*pending, return_exceptions=True)
                    await ws.close()
                    return
        except websockets.ConnectionClosed:
            pass

    port = knobs.get("port", 0)
    async with websockets.serve(session, "127.0.0.1", port, ssl=context, compression=None) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(f"PORT {port}", flush=True)
        # The test holds our standard input open; when it ends, so do we.
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.buffer.read)
        os._exit(0)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
