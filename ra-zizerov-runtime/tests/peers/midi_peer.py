"""An independent MIDI peer on JACK (python-rtmidi, messages read by mido).

Usage: midi_peer.py CLIENT_NAME

Reads one JSON command per line on standard input and answers each with one
JSON line on standard output; messages arriving on an input port are printed
as they come. The peer ends when its standard input closes.

Commands:
  {"op": "open_in", "port": NAME}    a virtual input port other clients send to
  {"op": "open_out", "port": NAME}   a virtual output port other clients listen to
  {"op": "listen", "source": NAME}   connect an input to an existing source port
  {"op": "send", "messages": [[byte, ...], ...], "interval_ms": MS}
  {"op": "ports"}                    the JACK MIDI ports this peer sees
Output lines: {"event": "ready", ...} after a command; {"event": "message",
"port": NAME, "bytes": [...], "t": monotonic seconds, "mido": text} per message.
"""
import json
import sys
import threading
import time

import mido
import rtmidi

API = rtmidi.API_UNIX_JACK
client = sys.argv[1]
out_lock = threading.Lock()
keep = []
output = None
probe_in = None
probe_out = None


def emit(record):
    with out_lock:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


def receiver(port_name):
    def on_message(event, _data):
        message, _delta = event
        now = time.monotonic()
        try:
            text = str(mido.Message.from_bytes(message))
        except (ValueError, TypeError) as error:
            text = "unparsed: %s" % error
        emit({"event": "message", "port": port_name, "bytes": list(message), "t": now, "mido": text})

    return on_message


def jack_client(kind, name):
    # The server now and then fails a client's opening while it is still
    # busy with one that just left ("Cannot read socket"); a later try works.
    for attempt in range(20):
        try:
            return kind(API, name=name)
        except rtmidi.SystemError:
            if attempt == 19:
                raise
            time.sleep(0.1)


def new_input(port_name):
    midi_in = jack_client(rtmidi.MidiIn, client)
    midi_in.ignore_types(sysex=False, timing=False, active_sense=False)
    midi_in.set_callback(receiver(port_name))
    return midi_in


for line in sys.stdin:
    command = json.loads(line)
    op = command["op"]
    if op == "open_in":
        midi_in = new_input(command["port"])
        midi_in.open_virtual_port(command["port"])
        keep.append(midi_in)
    elif op == "open_out":
        output = jack_client(rtmidi.MidiOut, client)
        output.open_virtual_port(command["port"])
    elif op == "listen":
        midi_in = new_input(command["source"])
        ports = midi_in.get_ports()
        if command["source"] not in ports:
            emit({"event": "error", "text": "no source %s in %s" % (command["source"], ports)})
            continue
        midi_in.open_port(ports.index(command["source"]))
        keep.append(midi_in)
    elif op == "send":
        for message in command["messages"]:
            output.send_message(message)
            time.sleep(command.get("interval_ms", 0) / 1000.0)
    elif op == "ports":
        if probe_in is None:
            probe_in = jack_client(rtmidi.MidiIn, client + "-probe")
            probe_out = jack_client(rtmidi.MidiOut, client + "-probe")
        emit({"event": "ports", "sources": probe_in.get_ports(), "destinations": probe_out.get_ports()})
        continue
    emit({"event": "ready", "op": op})
