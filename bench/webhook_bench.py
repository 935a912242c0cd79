#!/usr/bin/env python3
"""Webhook delivery through server kills.

Runs ruvuvaro-server with a webhook to a receiver in this process, posts
detections from one simulated agent, kills the server with SIGKILL a
number of times during the run (starting it again each time), then waits
for the outbox to drain and prints what the receiver saw, by event id:
sent (detections the server answered 200), received (distinct ids),
duplicates (ids received more than once) and missing (detections answered
200 that never arrived).
"""
import argparse
import hashlib
import hmac
import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request


class Receiver(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, secret):
        super().__init__(("127.0.0.1", 0), Handler)
        self.secret = secret.encode()
        self.lock = threading.Lock()
        self.copies = {}  # event id -> times received
        self.paths = {}   # event id -> file.path
        self.bad_signatures = 0


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        want = "sha256=" + hmac.new(self.server.secret, body, hashlib.sha256).hexdigest()
        event = json.loads(body)
        with self.server.lock:
            if self.headers.get("X-Ruvuvaro-Signature") != want:
                self.server.bad_signatures += 1
            self.server.copies[event["id"]] = self.server.copies.get(event["id"], 0) + 1
            self.server.paths[event["id"]] = event.get("file.path", "")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def post(url, body, timeout=5):
    req = urllib.request.Request(url, json.dumps(body).encode(), {"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, b""
    except (urllib.error.URLError, OSError):
        return 0, b""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True, help="the ruvuvaro-server executable")
    ap.add_argument("--db", default="", help="postgresql://... (default: SQLite in a scratch directory)")
    ap.add_argument("--detections", type=int, default=2000)
    ap.add_argument("--kills", type=int, default=5)
    ap.add_argument("--rate", type=float, default=200.0, help="detections a second")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="webhook-bench-", dir=os.environ.get("BENCH_TMP", "/tmp"))
    common = ["--data", work] + (["--db", args.db] if args.db else [])
    receiver = Receiver("bench-secret")
    threading.Thread(target=receiver.serve_forever, daemon=True).start()
    hook = "http://127.0.0.1:%d/hook" % receiver.server_address[1]
    run = lambda *a: subprocess.run([args.server, *a, *common], check=True, capture_output=True, text=True)
    run("hook", "add", hook, "--events", "detection", "--secret", "bench-secret")
    secret = run("enrol", "add", "--group", "default").stdout.strip()
    port = free_port()
    base = "http://127.0.0.1:%d" % port
    log = open(os.path.join(work, "server.log"), "ab")

    def start():
        p = subprocess.Popen([args.server, "serve", "--listen", "127.0.0.1:%d" % port, "--console-listen", "off",
                              "--flush-interval", "1", *common], stdout=log, stderr=log)
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return p
            except OSError:
                time.sleep(0.05)
        sys.exit("the server did not start")

    server = start()
    status, reply = post(base + secret + "/api/register",
                         {"hostname": "bench-host", "version": "1.14.0", "platform": "linux"})
    ident = json.loads(reply)
    sent = set()
    done = threading.Event()

    def agent():
        i = 0
        while i < args.detections:
            path = "/srv/bench/%06d" % i
            s, _ = post(base + "/api/detection", {"install_id": ident["install_id"], "token": ident["token"],
                                                   "threat": "EICAR-Test-File", "path": path})
            if s == 200:
                sent.add(path)
                i += 1
            else:
                time.sleep(0.05)  # the server is down: as the agent's spool would, try again
            time.sleep(1.0 / args.rate)
        done.set()

    threading.Thread(target=agent, daemon=True).start()
    started = time.monotonic()
    span = args.detections / args.rate
    for k in range(args.kills):
        # Spread over the run, at moments that fall anywhere in a delivery.
        time.sleep(max(0.2, span / (args.kills + 1)))
        server.send_signal(signal.SIGKILL)
        server.wait()
        server = start()
    done.wait()
    # Drained: every detection received, or nothing new for 30 s.
    last, last_change = -1, time.monotonic()
    while time.monotonic() - last_change < 30:
        with receiver.lock:
            got = set(receiver.paths.values())
        if sent <= got:
            break
        if len(got) != last:
            last, last_change = len(got), time.monotonic()
        time.sleep(0.2)
    elapsed = time.monotonic() - started
    server.send_signal(signal.SIGTERM)
    server.wait()
    with receiver.lock:
        received = len(receiver.copies)
        duplicates = sum(1 for n in receiver.copies.values() if n > 1)
        got = set(receiver.paths.values())
        bad = receiver.bad_signatures
    missing = len(sent - got)
    print("engine %s, %d kills (SIGKILL), %.1f s" % ("postgresql" if args.db else "sqlite", args.kills, elapsed))
    print("sent %d  received %d  duplicates %d  missing %d  bad signatures %d"
          % (len(sent), received, duplicates, missing, bad))
    return 0 if missing == 0 and bad == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
