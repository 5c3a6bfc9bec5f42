#!/usr/bin/python3
"""A scripted HTTP/HTTPS peer for the runtime tests (edge service, claim
site, client-configuration service).

  http_peer.py make-certs DIR
      Writes a test CA (ca.pem) and leaf certificates signed by it:
      good.pem/good.key (localhost, 127.0.0.1), wrong-host.pem/.key
      (wrong-host.example only), and a self-signed other-ca.pem/.key that the
      CA does not vouch for.

  http_peer.py serve SCRIPT [--cert PEM --key KEY]
      Serves on a free port of 127.0.0.1 and prints "PORT <n>". Every request
      is then printed as one line "REQUEST <json>" (t: monotonic seconds,
      method, path, headers, body). SCRIPT is a JSON file: {"<METHOD> <path>": [answer, ...]}; each
      request to that route takes the next answer, the last one repeats.
      Unknown routes get 404. An answer holds:
        status        the status code (default 200)
        body          text body, or
        body_hex      raw bytes in hex
        pad_to        spaces appended to the body up to this many bytes
        headers       extra headers {name: value}
        interim       interim answers sent first, [{status, headers}, ...]
        delay_s       wait before the final status line
        body_delay_s  wait after the headers, before the body
        stream_s      instead of a body, send spaces as fast as the client
                      reads them for this many seconds (the announced length
                      is never reached)
"""

import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "common", "tests", "common_test_support"))
import peer_tls  # noqa: E402


# Elliptic-curve keys: made in milliseconds, where RSA keys cost most of a
# second per test process.
EC_KEY = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")


def make_certs(directory):
    os.makedirs(directory, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=directory,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", *EC_KEY, "-nodes", "-days", "2",
        "-subj", "/CN=ra-zizerov test CA", "-keyout", "ca.key", "-out", "ca.pem",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, san in (("good", "DNS:localhost,IP:127.0.0.1"),
                      ("wrong-host", "DNS:wrong-host.example")):
        run("req", *EC_KEY, "-nodes", "-subj", f"/CN={name}",
            "-keyout", f"{name}.key", "-out", f"{name}.csr")
        with open(os.path.join(directory, f"{name}.ext"), "w") as ext:
            ext.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
                      "extendedKeyUsage=serverAuth\n")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem")
    run("req", "-x509", *EC_KEY, "-nodes", "-days", "2",
        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
        "-keyout", "other-ca.key", "-out", "other-ca.pem")


class Script:
    def __init__(self, routes):
        self.routes = {key: list(answers) for key, answers in routes.items()}
        self.lock = threading.Lock()

    def next_answer(self, method, path):
        with self.lock:
            answers = self.routes.get(f"{method} {path}")
            if not answers:
                return {"status": 404, "body": "no such route"}
            return answers.pop(0) if len(answers) > 1 else answers[0]


def make_handler(script, out_lock):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            record = {
                "t": time.monotonic(),
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            }
            with out_lock:
                print("REQUEST " + json.dumps(record), flush=True)

            answer = script.next_answer(self.command, self.path.split("?")[0])
            try:
                for interim in answer.get("interim", []):
                    self.send_response_only(interim["status"])
                    for name, value in interim.get("headers", {}).items():
                        self.send_header(name, value)
                    self.end_headers()
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                self.close_connection = True
                return
            time.sleep(answer.get("delay_s", 0))
            if "body_hex" in answer:
                payload = bytes.fromhex(answer["body_hex"])
            else:
                payload = answer.get("body", "").encode("utf-8")
            if "pad_to" in answer:
                payload += b" " * (answer["pad_to"] - len(payload))
            status = answer.get("status", 200)
            streaming = answer.get("stream_s")
            try:
                self.send_response_only(status)
                self.send_header("Content-Length", str(1 << 40 if streaming else len(payload)))
                self.send_header("Connection", "close")
                for name, value in answer.get("headers", {}).items():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.flush()
                time.sleep(answer.get("body_delay_s", 0))
                if streaming:
                    block = b" " * 65536
                    until = time.monotonic() + streaming
                    while time.monotonic() < until:
                        self.wfile.write(block)
                elif payload:
                    self.wfile.write(payload)
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            self.close_connection = True

        do_GET = do_POST = do_PUT = do_DELETE = handle_any

    return Handler


def serve(script_path, cert, key):
    with open(script_path) as f:
        script = Script(json.load(f))
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(script, threading.Lock()))
    server.daemon_threads = True
    context = peer_tls.server_context(cert, key)
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    # The test holds our standard input open; when it ends, so do we.
    def watch_parent():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


def main(argv):
    if len(argv) >= 2 and argv[0] == "make-certs":
        make_certs(argv[1])
        return 0
    if len(argv) >= 2 and argv[0] == "serve":
        serve(argv[1], *peer_tls.cert_and_key(argv[2:]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
