#!/usr/bin/python3 -B
"""The outside world of the update test, run inside the Debian root's private network:
one HTTP server on 127.0.0.1:PORT serving /srv as it is (the APT repository under /apt/,
the update manifest under /update/, the web app under /app/), and taking the page's
reports: each POST /report is appended to /tmp/reports.log as one JSON line with the
time it came in and the request's Cookie header. The web app signs the user in: an
answer under /app to a request without the sign-in cookie sets a new one for a week.

    apt_world.py PORT
"""
import http.server
import json
import os
import sys
import threading
import time
import uuid

lock = threading.Lock()


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kw):
        super().__init__(*args, directory="/srv", **kw)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        if self.path == "/report":
            try:
                entry = json.loads(body)
            except ValueError:
                entry = {"kind": "bad report", "data": body.decode("utf-8", "replace")}
            entry["time"] = time.time()
            entry["cookie"] = self.headers.get("Cookie")
            with lock, open("/tmp/reports.log", "a") as f:
                f.write(json.dumps(entry) + "\n")
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()

    def end_headers(self):
        if self.command == "GET" and self.path.startswith("/app") and "sid=" not in (self.headers.get("Cookie") or ""):
            self.send_header("Set-Cookie", "sid=%s; Max-Age=604800; Path=/; HttpOnly" % uuid.uuid4().hex)
        super().end_headers()

    def log_message(self, fmt, *args):
        with lock, open("/tmp/http.log", "a") as f:
            f.write("%.3f %s\n" % (time.time(), fmt % args))


if __name__ == "__main__":
    os.makedirs("/srv", exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    print("ready", flush=True)
    server.serve_forever()
