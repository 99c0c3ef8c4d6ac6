#!/usr/bin/env python3
"""Bulk upstream for the relay's memory test.

POST /upload   reads the request body whole (chunked or Content-Length), discards it and answers
               a small JSON with the number of bytes received.
anything else  reads the request body, then answers SIZE bytes of zeros (Content-Length framing).

usage: bulk.py PORT [SIZE]   (SIZE defaults to 1 GiB)
"""
import socket
import sys
import threading

BLOCK = 1 << 20


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def fill(self):
        data = self.sock.recv(BLOCK)
        if not data:
            raise EOFError
        self.buf += data

    def line(self):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                out = bytes(self.buf[:i])
                del self.buf[: i + 2]
                return out
            self.fill()

    def skip(self, n):
        """Discards n bytes; returns n."""
        total = n
        take = min(n, len(self.buf))
        del self.buf[:take]
        n -= take
        view = bytearray(BLOCK)
        while n > 0:
            got = self.sock.recv_into(view, min(n, BLOCK))
            if not got:
                raise EOFError
            n -= got
        return total


def read_request(r):
    start = r.line()
    headers = {}
    while True:
        line = r.line()
        if not line:
            break
        name, _, value = line.partition(b":")
        headers[name.strip().lower()] = value.strip()
    method, path, _ = start.split(b" ", 2)
    received = 0
    if headers.get(b"transfer-encoding", b"").lower() == b"chunked":
        while True:
            size = int(r.line().split(b";")[0], 16)
            if size == 0:
                while r.line():
                    pass
                break
            received += r.skip(size)
            r.line()
    else:
        received = r.skip(int(headers.get(b"content-length", b"0")))
    return path, received, headers.get(b"connection", b"").lower() == b"close"


def serve(sock, size):
    r = Reader(sock)
    zeros = bytes(BLOCK)
    try:
        while True:
            path, received, close = read_request(r)
            if path == b"/upload":
                body = b'{"received":%d}' % received
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(body) + body)
            else:
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             b"Content-Length: %d\r\n\r\n" % size)
                left = size
                while left > 0:
                    n = min(left, BLOCK)
                    sock.sendall(zeros[:n] if n < BLOCK else zeros)
                    left -= n
            if close:
                break
    except (EOFError, ConnectionError, ValueError):
        pass
    finally:
        sock.close()


def main():
    port = int(sys.argv[1])
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 30
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(128)
    while True:
        conn, _ = ls.accept()
        threading.Thread(target=serve, args=(conn, size), daemon=True).start()


if __name__ == "__main__":
    main()
