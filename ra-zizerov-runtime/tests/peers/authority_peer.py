#!/usr/bin/python3
"""A scripted authority for the output-session tests: a WebSocket server on a
free port of 127.0.0.1 (ws, or wss with --cert/--key) that records what the
bridge sends and answers as its script says.

  authority_peer.py SCRIPT [--cert PEM --key KEY]

Prints "PORT <n>", then one JSON line per event (t: monotonic seconds):
  {"event": "handshake", "conn": i, "t", "authorization"}   a request arrived
                                        (the header's bytes as Latin-1 characters)
  {"event": "open", "conn": i, "t"}                           upgraded
  {"event": "frame", "conn": i, "t", "text"}                  a text message
  {"event": "closed", "conn": i, "t", "code"}                 it ended (1006: no close frame)

SCRIPT is a JSON file {"connections": [plan, ...], "quiet": bool}: connection
i (from 0) follows plan i, the last plan repeats. With "quiet" only the
handshake events are printed, without the header (for long runs). A plan holds:
  status   answer the handshake with this HTTP status instead of upgrading
  stall    never answer the handshake
  actions  [{"after_frames": n, "delay_s": d, "send": text}
            | {"after_frames": n, "delay_s": d, "send_size": bytes}
            | {"after_frames": n, "delay_s": d, "do": "drop" | "close" | "mute"}]
           each runs once, d seconds after the n-th received text message
           (n = 0: after the upgrade); with "when_file": path, not before that
           file exists (the test makes it when it is ready). drop: the TCP connection ends without
           a close frame; close: a close frame; mute: stop reading for good
           (a close from the bridge then goes unanswered).
"""

import asyncio
import http
import json
import os
import ssl
import sys
import time

import websockets


QUIET = False


def emit(**event):
    if QUIET and event["event"] != "handshake":
        return
    if QUIET:
        event.pop("authorization", None)
    event["t"] = time.monotonic()
    try:
        print(json.dumps(event), flush=True)
    except BrokenPipeError:  # the test has gone
        pass


class Authority:
    def __init__(self, plans):
        self.plans = plans or [{}]
        self.count = 0
        self.by_socket = {}

    def plan(self, index):
        return self.plans[min(index, len(self.plans) - 1)] or {}

    async def process_request(self, path, headers):
        index = self.count
        self.count += 1
        authorization = headers.get("Authorization")
        if authorization is not None:
            # The header's bytes as Latin-1 characters, so that any byte shows.
            authorization = authorization.encode("utf-8", "surrogateescape").decode("latin-1")
        emit(event="handshake", conn=index, authorization=authorization)
        plan = self.plan(index)
        if plan.get("stall"):
            await asyncio.sleep(3600)
        if "status" in plan:
            return http.HTTPStatus(plan["status"]), [], b"refused by the test authority\n"
        self.pending_index = index
        return None

    async def run_action(self, ws, index, action):
        await asyncio.sleep(action.get("delay_s", 0))
        if "when_file" in action:
            while not os.path.exists(action["when_file"]):
                await asyncio.sleep(0.01)
        if "send" in action or "send_size" in action:
            try:
                await ws.send(action["send"] if "send" in action else "x" * action["send_size"])
            except websockets.ConnectionClosed:
                pass
        what = action.get("do")
        if what == "drop":
            ws.transport.abort()
        elif what == "close":
            await ws.close()
        elif what == "mute":
            ws.transport.pause_reading()

    async def handler(self, ws, path=None):
        index = self.pending_index
        emit(event="open", conn=index)
        actions = list(self.plan(index).get("actions", []))
        tasks = []

        def due(frames):
            for action in [a for a in actions if a.get("after_frames", 0) == frames]:
                actions.remove(action)
                tasks.append(asyncio.ensure_future(self.run_action(ws, index, action)))

        due(0)
        frames = 0
        try:
            async for message in ws:
                if isinstance(message, str):
                    frames += 1
                    emit(event="frame", conn=index, text=message)
                    due(frames)
        except websockets.ConnectionClosed:
            pass
        emit(event="closed", conn=index, code=ws.close_code if ws.close_code is not None else 1006)
        for task in tasks:
            task.cancel()


async def main():
    global QUIET
    with open(sys.argv[1]) as f:
        script = json.load(f)
    QUIET = bool(script.get("quiet"))
    context = None
    if "--cert" in sys.argv:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[sys.argv.index("--cert") + 1], sys.argv[sys.argv.index("--key") + 1])
    authority = Authority(script.get("connections", []))
    server = await websockets.serve(authority.handler, "127.0.0.1", 0, ssl=context,
                                    process_request=authority.process_request,
                                    ping_interval=None, close_timeout=1, max_size=None)
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    loop = asyncio.get_running_loop()
    stdin_closed = loop.create_future()
    # The test holds our standard input: its end is our end.
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    async def watch_stdin():
        while await reader.read(1024):
            pass
        stdin_closed.set_result(None)

    asyncio.ensure_future(watch_stdin())
    await stdin_closed


asyncio.run(main())
