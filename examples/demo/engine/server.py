#!/usr/bin/env python3
"""A toy routing engine for the routegate demo: answers POST /route like Valhalla does, over the
made-up streets in network.json. It is a demo, not a routing engine to deploy.

    python3 engine/server.py [--host 127.0.0.1] [--port 8002]

With --port 0 it takes a free port. Once it listens it prints one line,
"demo engine listening on http://HOST:PORT/route", and serves until killed.
"""

import argparse
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import api
from network import Network

MAX_BODY = 1 << 20  # a route request is a few hundred bytes


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so that routegate can reuse its connections
    server_version = "routegate-demo-engine"
    network = None  # set by make_server
    quiet = False

    def do_POST(self):
        try:
            body = self._read_body()
            if self.path.split("?", 1)[0] != "/route":
                raise api.not_found()
        except api.RouteError as e:
            return self._answer(e.status, e.body())
        self._answer(*api.route(self.network, body))

    def do_GET(self):
        try:
            self._read_body()
            raise api.wrong_method() if self.path.split("?", 1)[0] == "/route" else api.not_found()
        except api.RouteError as e:
            self._answer(e.status, e.body())

    do_HEAD = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_GET

    def _read_body(self):
        """The request body, bounded; a body that cannot be read ends the connection."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks, size = [], 0
            while True:
                try:
                    n = int(self.rfile.readline(1024).split(b";", 1)[0].strip(), 16)
                except ValueError:
                    raise self._unreadable(api.bad_framing())
                if n == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass  # trailer fields
                    return b"".join(chunks)
                size += n
                if size > MAX_BODY:
                    raise self._unreadable(api.too_large())
                chunks.append(self.rfile.read(n))
                self.rfile.readline(1024)
        try:
            n = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            n = -1
        if n < 0:
            raise self._unreadable(api.bad_framing())
        if n > MAX_BODY:
            raise self._unreadable(api.too_large())
        return self.rfile.read(n)

    def _unreadable(self, error):
        self.close_connection = True  # the rest of the body would be read as the next request
        return error

    def _answer(self, status, answer):
        data = json.dumps(answer, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json;charset=utf-8")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def log_message(self, format, *args):
        if not self.quiet:
            sys.stderr.write("demo engine: %s\n" % (format % args))


def make_server(host, port, network=None, quiet=False):
    handler = type("BoundHandler", (Handler,),
                   {"network": network or Network.load(), "quiet": quiet})
    server = ThreadingHTTPServer((host, port), handler)
    server.daemon_threads = True
    return server


def main():
    parser = argparse.ArgumentParser(description="The routegate demo's toy routing engine.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8002)
    parser.add_argument("--quiet", action="store_true", help="do not log each request")
    args = parser.parse_args()
    try:
        server = make_server(args.host, args.port, quiet=args.quiet)
    except OSError as e:
        sys.exit(f"demo engine: cannot listen on {args.host}:{args.port}: {e.strerror}")
    host, port = server.server_address[:2]
    print(f"demo engine listening on http://{host}:{port}/route", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
