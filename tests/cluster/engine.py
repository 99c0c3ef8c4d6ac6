#!/usr/bin/env python3
"""A scripted routing engine for the cluster test.

POST /route answers 200 with the body "<host> <relaying address> <request body>": the engine's
host name, the address of the routegate instance that relayed it (the engines' balancer passes it
in X-Forwarded-For) and the request's own bytes, so that the checker can tell every answer's
request and path. A body holding "delay_ms":N is answered after N ms. GET /status answers 200.
Each route request's id is logged on arrival, so the test can tell which relays reached it.

    engine.py HOST PORT LOGFILE
"""
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

host, port, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
log = open(log_path, "a", buffering=1)
log_lock = threading.Lock()
delay_re = re.compile(rb'"delay_ms":(\d+)')
id_re = re.compile(rb'"id":"([^"]*)"')


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body leave in one write (flushed after each request), as one answer.
    wbufsize = 1 << 16

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.answer(200 if self.path == "/status" else 404, b"ok")

    def read_body(self):
        # routegate relays every body with chunked transfer coding.
        if "chunked" not in (self.headers.get("Transfer-Encoding") or "").lower():
            return self.rfile.read(int(self.headers.get("Content-Length") or 0))
        body = b""
        while True:
            size = int(self.rfile.readline().split(b";")[0], 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return body
            body += self.rfile.read(size)
            self.rfile.readline()

    def do_POST(self):
        body = self.read_body()
        m = id_re.search(body)
        with log_lock:
            log.write("%.3f %s\n" % (time.time(), m.group(1).decode() if m else "-"))
        d = delay_re.search(body)
        if d:
            time.sleep(int(d.group(1)) / 1000)
        # The last address added: the engines' balancer's, naming the relaying instance.
        xff = self.headers.get_all("X-Forwarded-For") or ["-"]
        via = xff[-1].split(",")[-1].strip()
        self.answer(200, b"%s %s %s" % (host.encode(), via.encode(), body))

    def log_message(self, *args):
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024


Server(("0.0.0.0", port), Handler).serve_forever()
