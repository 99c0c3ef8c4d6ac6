#!/usr/bin/env python3
"""Writes the hand-made seeds of the committed fuzz corpora (corpus/<target>/seed-*).

Other files in the corpora are inputs the fuzzers found (crashes fixed since, or new coverage
merged in with `scripts/fuzz.sh --merge`); this script leaves them alone. Run it again after
changing a seed here: the seeds are meant to stay readable as the cases they stand for.

The request and answer parser targets read a prefix before the message: a count byte and that
many size bytes (each read takes 1 + size bytes, cycling), then one option byte.
"""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))


def reads(*sizes):
    """The prefix choosing reads of the given sizes (each 1..256); none: one read of all."""
    assert len(sizes) < 16 and all(1 <= s <= 256 for s in sizes)
    return bytes([len(sizes)] + [s - 1 for s in sizes])


def write(target, name, data):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


CHUNKED_HEAD = b"POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"

requests = {
    "get": b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
    "get-query": b"GET /static/app.js?v=1&x=%20 HTTP/1.1\r\nHost: h:8080\r\nAccept: */*\r\n\r\n",
    "get-escaped": b"GET /a%2Fb/%7euser/caf%C3%A9/../x HTTP/1.1\r\nHost: h\r\n\r\n",
    "get-bad-escape": b"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n",
    "absolute-form": b"GET http://example.com:80/p?q HTTP/1.1\r\nHost: example.com\r\n\r\n",
    "asterisk": b"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
    "http10": b"GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "close": b"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
    "pipelined": b"GET /a HTTP/1.1\r\nHost: h\r\n\r\nHEAD /b HTTP/1.1\r\nHost: h\r\n\r\nGET /c",
    "post-length": b"POST /route HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n"
                   b"Content-Type: application/json\r\n\r\n{\"a\":[1,2]}GET / HTTP/1.1\r\nHost: h\r\n\r\n",
    "post-length-cut": b"POST /route HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nshort",
    "chunked": CHUNKED_HEAD + b"5;name=value\r\nhello\r\n1\r\n \r\n10\r\n0123456789abcdef\r\n"
               b"0\r\nX-Trailer: late\r\n\r\n",
    "chunked-then-get": CHUNKED_HEAD + b"3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
    "chunked-bad-size": CHUNKED_HEAD + b"zz\r\nabc\r\n0\r\n\r\n",
    "chunked-huge-size": CHUNKED_HEAD + b"ffffffffffffffffff\r\nabc\r\n0\r\n\r\n",
    "chunked-no-crlf": CHUNKED_HEAD + b"3\r\nabcX0\r\n\r\n",
    "expect-continue": b"PUT /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
    "two-hosts": b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
    "no-host": b"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n",
    "host-space": b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
    "host-userinfo": b"GET / HTTP/1.1\r\nHost: user@evil\r\n\r\n",
    "host-ipv6": b"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
    "length-and-chunked": b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
                          b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "two-lengths": b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
    "length-list": b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\n\r\nabc",
    "length-list-differ": b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 4\r\n\r\nabc",
    "length-leading-zero": b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 03\r\nContent-Length: 3\r\n\r\nabc",
    "obs-fold-2": b"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n b\r\n\r\n",
    "te-gzip": b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nabc",
    "te-xchunked": b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n",
    "te-chunked-x": b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked x\r\n\r\n0\r\n\r\n",
    "te-chunked-question": b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked?\r\n\r\n0\r\n\r\n",
    "te-list-junk": b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked junk, gzip\r\n"
                    b"\r\n0\r\n\r\n",
    "te-list": b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip , chunked\r\n\r\n0\r\n\r\n",
    "te-http10": b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "no-version": b"GET / \r\n\r\n",
    "no-version-2": b"GET /\r\n\r\n",
    "lf-blank-line": b"GET / HTTP/1.1\r\nHost: x\r\n\n",
    "lf-only": b"GET / HTTP/1.1\nHost: x\n\n",
    "obs-fold": b"GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n",
    "space-before-colon": b"GET / HTTP/1.1\r\nHost : x\r\n\r\n",
    "control-in-value": b"GET / HTTP/1.1\r\nHost: x\r\nX: a\x01b\r\n\r\n",
    "bare-cr": b"GET / HTTP/1.1\r\nHost: x\rX: y\r\n\r\n",
    "version-20": b"GET / HTTP/2.0\r\nHost: x\r\n\r\n",
    "lower-method": b"get / HTTP/1.1\r\nHost: x\r\n\r\n",
    "space-in-target": b"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n",
    "leading-crlf": b"\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
    "cut-in-field": b"GET / HTTP/1.1\r\nHost: x\r\nAcc",
    "names-case": b"GET / HTTP/1.1\r\nhost: x\r\nCONTENT-type: a\r\nx-MIXED-case: b\r\nx-mixed-CASE: c\r\n\r\n",
}
for name, msg in requests.items():
    write("request_parser_fuzz", name, reads() + bytes([63]) + msg)
# A few of them again in small reads and a small body buffer.
for name in ("get", "pipelined", "chunked", "post-length", "lf-blank-line", "no-version"):
    write("request_parser_fuzz", name + "-small-reads", reads(1, 2, 3, 5, 8) + bytes([2]) + requests[name])
# The last chunk arriving as "0\r\n", "\r", "\n" in three reads (Beast 1.81 asserts on it
# unless the parser is fed around it), first as the whole body and then after a chunk.
write("request_parser_fuzz", "last-chunk-in-three-reads",
      reads(len(CHUNKED_HEAD), 3, 1, 1) + bytes([63]) + CHUNKED_HEAD + b"0\r\n\r\n")
write("request_parser_fuzz", "last-chunk-in-three-reads-after-data",
      reads(len(CHUNKED_HEAD), 8, 3, 1, 1) + bytes([63]) + CHUNKED_HEAD + b"3\r\nabc\r\n0\r\n\r\n")
write("request_parser_fuzz", "last-chunk-in-three-reads-with-trailer",
      reads(len(CHUNKED_HEAD), 3, 1, 1, 8) + bytes([63]) + CHUNKED_HEAD + b"0\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n")

answers = {
    "length": b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
    "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nabcd\r\n"
               b"a\r\n0123456789\r\n0\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\n",
    "chunked-gzip": b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
                    b"3\r\n\x1f\x8b\x08\r\n0\r\n\r\n",
    "continue-then-200": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
    "early-hints": b"HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"
                   b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
    "no-content": b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
    "not-modified": b"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n",
    "switching": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\nrest",
    "to-eof": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end",
    "http10": b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc",
    "http10-keepalive": b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
    "garbled": b"HTT",
    "bad-status-line": b"HTTP/1.1 2x0 OK\r\n\r\n",
    "status-99": b"HTTP/1.1 099 Low\r\nContent-Length: 0\r\n\r\n",
    "status-no-reason": b"HTTP/1.1 502 \r\nContent-Length: 0\r\n\r\n",
    "bad-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
    "cut-in-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
    "cut-in-length": b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
    "two-lengths": b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
    "length-and-chunked": b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                          b"0\r\n\r\n",
    "obs-fold": b"HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\nContent-Length: 0\r\n\r\n",
    "lf-only": b"HTTP/1.1 200 OK\nContent-Length: 0\n\n",
    "many-fields": b"HTTP/1.1 200 OK\r\nVary: a\r\nvary: b\r\nCache-Control: no-cache\r\n"
                   b"cache-control: private\r\nContent-Length: 0\r\n\r\n",
    "pipelined-extra": b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxHTTP/1.1 200 OK\r\n\r\n",
}
for name, msg in answers.items():
    write("response_parser_fuzz", name, reads() + bytes([0]) + msg)
for name in ("chunked", "continue-then-200", "to-eof", "cut-in-chunk"):
    write("response_parser_fuzz", name + "-small-reads", reads(1, 2, 3, 5, 8) + bytes([2 | (2 << 2)]) + answers[name])
write("response_parser_fuzz", "head-with-length",
      reads() + bytes([1]) + b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
ANSWER_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
for flags, suffix in ((0, ""), (2, "-look-ahead")):
    write("response_parser_fuzz", "last-chunk-in-three-reads" + suffix,
          reads(len(ANSWER_HEAD), 3, 1, 1) + bytes([flags | (63 << 2)]) + ANSWER_HEAD + b"0\r\n\r\n")
    write("response_parser_fuzz", "last-chunk-in-three-reads-after-data" + suffix,
          reads(len(ANSWER_HEAD), 8, 3, 1, 1) + bytes([flags | (63 << 2)]) + ANSWER_HEAD +
          b"3\r\nabc\r\n0\r\n\r\n")

# Ranges: a mode byte (0: size from one byte mod 64, 1: 16-bit size, 2: 64-bit size, 3: empty
# file), the size, then the field value.
def small(n):
    return bytes([0, n])

def u16(n):
    return bytes([1, n >> 8, n & 255])

def u64(n):
    return bytes([2]) + n.to_bytes(8, "big")

ranges = {
    "first": u16(1000) + b"bytes=0-99",
    "suffix": u16(1000) + b"bytes=-100",
    "suffix-over": u16(1000) + b"bytes=-5000",
    "open": u16(1000) + b"bytes=900-",
    "past-end": u16(1000) + b"bytes=950-5000",
    "two": small(40) + b"bytes=0-1,10-19",
    "reversed": small(40) + b"bytes=10-19,0-1",
    "overlap": small(40) + b"bytes=0-39,0-39",
    "overlap-too-much": small(40) + b"bytes=0-39,0-39,0-",
    "spaces": small(10) + b"bytes= 1 - 2 ,\t, 5-5 \r\n",
    "plus": small(10) + b"bytes=+1-+2,-+3",
    "empty-list": small(10) + b"bytes=,,",
    "beyond": u16(1000) + b"bytes=1000-",
    "beyond-and-first": u16(1000) + b"bytes=1000-,0-0",
    "zero-suffix": u16(1000) + b"bytes=-0",
    "empty-file": bytes([3]) + b"bytes=0-0,-5",
    "max-number": u16(1000) + b"bytes=9223372036854775807-",
    "over-max": u16(1000) + b"bytes=9223372036854775808-",
    "big-file": u64(2**63 - 1) + b"bytes=0-,-9223372036854775807,9223372036854775806-",
    "backwards": small(40) + b"bytes=5-4",
    "no-dash": small(40) + b"bytes=5",
    "double-dash": small(40) + b"bytes=--5",
    "other-unit": small(40) + b"items=0-1",
    "upper-unit": small(40) + b"Bytes=0-1",
    "many": small(63) + b"bytes=" + b",".join(b"%d-%d" % (i, i + 1) for i in range(0, 60, 3)),
}
for name, data in ranges.items():
    write("ranges_fuzz", name, data)

paths = {
    "root": b"/", "empty": b"", "plain": b"/static/app.js", "trailing": b"/static/",
    "dots": b"/a/./b/../c/", "dotdot-root": b"/../../etc/passwd", "double-slash": b"//a//b///",
    "relative": b"a/b/..", "dot-end": b"/a/.", "dotdot-end": b"/a/b/..",
    "dotfile": b"/.well-known/x..y/...", "escaped": b"/caf%C3%A9/%2e%2E/%2F",
    "lower-hex": b"/%7e%7E", "bad-escape": b"/%zz", "cut-escape": b"/a%4", "percent-end": b"/a%",
    "brackets": b"/[::1]/x", "space": b"/a b", "nul": b"/a\x00b", "high": b"/\xc3\xa9\xff",
    "sub-delims": b"/!$&'()*+,;=:@", "query-like": b"/a?b#c",
    "relative-up": b"../a/./b", "relative-dot": b"./", "relative-above": b"a/../../b/..",
    "dot": b".", "dotdot": b"..", "rooted-up": b"/../a//",
}
for name, data in paths.items():
    write("path_fuzz", name, data)

dates = {
    "imf": b"Sun, 06 Nov 1994 08:49:37 GMT",
    "rfc850": b"Sunday, 06-Nov-94 08:49:37 GMT",
    "asctime": b"Sun Nov  6 08:49:37 1994",
    "asctime-two-digits": b"Sun Nov 16 08:49:37 1994",
    "wrong-weekday": b"Mon, 06 Nov 1994 08:49:37 GMT",
    "leap-second": b"Wed, 31 Dec 2008 23:59:60 GMT",
    "leap-day": b"Thu, 29 Feb 2024 00:00:00 GMT",
    "not-leap-day": b"Thu, 29 Feb 2100 00:00:00 GMT",
    "year-0": b"Sat, 01 Jan 0000 00:00:00 GMT",
    "year-9999": b"Fri, 31 Dec 9999 23:59:59 GMT",
    "last-leap-second": b"Fri, 31 Dec 9999 23:59:60 GMT",
    "rfc850-2068": b"Friday, 31-Dec-68 23:59:59 GMT",
    "rfc850-1969": b"Wednesday, 01-Jan-69 00:00:00 GMT",
    "epoch": b"Thu, 01 Jan 1970 00:00:00 GMT",
    "before-epoch": b"Wed, 31 Dec 1969 23:59:59 GMT",
    "bad-month": b"Sun, 06 Foo 1994 08:49:37 GMT",
    "hour-24": b"Sun, 06 Nov 1994 24:00:00 GMT",
    "utc": b"Sun, 06 Nov 1994 08:49:37 UTC",
    "trailing": b"Sun, 06 Nov 1994 08:49:37 GMT ",
    "lower": b"sun, 06 nov 1994 08:49:37 gmt",
    "day-32": b"Sun, 32 Jan 1994 08:49:37 GMT",
    "april-31": b"Sun, 31 Apr 1994 08:49:37 GMT",
    "instant-max": b"\xff\xff\xff\xff\xff\xff\xff\x7f",
    "instant-min": b"\x00\x00\x00\x00\x00\x00\x00\x80",
}
for name, data in dates.items():
    write("http_date_fuzz", name, data)

envs = {
    "export": b"export PORT=8081 # local\n",
    "double": b'A="x\\ny \\"q\\"" B=2\n',
    "single": b"A='$B' C=${A}$$D\\\\$E\n",
    "crlf": b"# c\r\nMY VAR : http://h:1/p#f # x\r\n",
    "valhalla": b"VALHALLA_URL=http://localhost:8002/route\nPORT=8080\n",
    "unterminated": b'A="open\n',
    "empty": b"",
    "only-comment": b"# nothing\n",
    "refs": b"A=1\nB=${A}x\nC=$A$B\nD=${UNSET:-d}\n",
    "no-newline": b"A=1",
    "nul": b"A=1\x00\nB=2\n",
    "yaml": b"A: 1\nB : 2\n",
    "multiline": b'A="line1\nline2"\n',
}
for name, data in envs.items():
    write("env_file_fuzz", name, data)

# Whole connections: the pieces the stream is written in (the reads prefix, at most 16 pieces),
# a fill byte and a 16-bit position (fill * 8 KiB of "a" put into the stream there), then the
# stream.
def conn(pieces=(), fill=0, at=0):
    return reads(*pieces) + bytes([fill, at >> 8, at & 255])


GET_NOW = b"GET /now HTTP/1.1\r\nHost: h\r\n\r\n"
PIPELINED = (GET_NOW + b"HEAD /now?x HTTP/1.1\r\nHost: h\r\n\r\n"
             b"GET /static HTTP/1.1\r\nHost: h\r\n\r\nGET /static/a/../b?q HTTP/1.1\r\nHost: h\r\n\r\n"
             b"GET /wait HTTP/1.1\r\nHost: h\r\n\r\nGET /missing HTTP/1.1\r\nHost: h\r\n\r\n"
             b"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n")
ECHO_HEAD = b"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n"
CHUNKED_ECHO = b"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
CONTINUE_HEAD = b"PUT /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"
FILL_HEAD = b"GET /now HTTP/1.1\r\nHost: h\r\nX-Fill: "
BIG_ECHO = b"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 81920\r\n\r\n"
OVER_DRAIN = b"POST /wait HTTP/1.1\r\nHost: h\r\nContent-Length: 311296\r\n\r\n"

connections = {
    "empty": (conn(), b""),
    "get": (conn(), GET_NOW),
    "pipelined": (conn(), PIPELINED),
    "pipelined-in-pieces": (conn((20, 7, 40, 1, 1, 90)), PIPELINED),
    "head-in-pieces": (conn((12, 9)), GET_NOW + GET_NOW),
    "head-byte-by-byte": (conn((1,) * 15), GET_NOW),
    "half-head": (conn((10,)), b"GET /now HTTP/1.1\r\nHost"),
    "wait": (conn(), b"GET /wait HTTP/1.1\r\nHost: h\r\n\r\n" + GET_NOW),
    "post-echo": (conn(), ECHO_HEAD + b"hello" + GET_NOW),
    "post-echo-in-pieces": (conn((len(ECHO_HEAD), 2, 3)), ECHO_HEAD + b"hello" + GET_NOW),
    "post-now": (conn(), b"POST /now HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc" + GET_NOW),
    "body-cut": (conn((40,)), b"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nshort"),
    "chunked": (conn(), CHUNKED_ECHO + b"5;ext=1\r\nhello\r\n3\r\n, w\r\n0\r\nX-Trailer: t\r\n\r\n" + GET_NOW),
    "chunked-last-in-three": (conn((len(CHUNKED_ECHO), 8, 3, 1, 1)),
                              CHUNKED_ECHO + b"3\r\nabc\r\n0\r\n\r\n" + GET_NOW),
    "chunked-bad": (conn(), CHUNKED_ECHO + b"zz\r\nabc\r\n0\r\n\r\n" + GET_NOW),
    "expect-continue": (conn((len(CONTINUE_HEAD),)), CONTINUE_HEAD + b"ok" + GET_NOW),
    "expect-continue-unread": (conn((len(CONTINUE_HEAD),)),
                               CONTINUE_HEAD.replace(b"/echo", b"/wait") + b"ok" + GET_NOW),
    "bad-request": (conn(), GET_NOW + b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + GET_NOW),
    "bad-request-in-pieces": (conn((len(GET_NOW), 5)),
                              GET_NOW + b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + GET_NOW),
    "header-too-large": (conn((100, 200), fill=130, at=len(FILL_HEAD)), FILL_HEAD + b"\r\n\r\n" + GET_NOW),
    "header-large": (conn((100,), fill=64, at=len(FILL_HEAD)), FILL_HEAD + b"\r\n\r\n" + GET_NOW),
    "long-target": (conn((30,), fill=1, at=len(b"GET /now?")), GET_NOW.replace(b"/now", b"/now?")),
    "body-large": (conn((len(BIG_ECHO), 100), fill=10, at=len(BIG_ECHO)), BIG_ECHO + GET_NOW),
    "body-over-drain": (conn((len(OVER_DRAIN),), fill=38, at=len(OVER_DRAIN)), OVER_DRAIN + GET_NOW),
    "http10": (conn((len(b"GET /now HTTP/1.0\r\n\r\n"),)), b"GET /now HTTP/1.0\r\n\r\nGET /now HTTP/1.0\r\n\r\n"),
    "close": (conn((len(GET_NOW) + 19,)), b"GET /now HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + GET_NOW),
    "lf-only": (conn(), b"GET /now HTTP/1.1\nHost: h\n\nGET /now HTTP/1.1\r\nHost: h\r\n\r\n"),
    "leading-crlf": (conn((1, 1)), b"\r\n\r\n" + GET_NOW),
}
for name, (prefix, stream) in connections.items():
    write("connection_fuzz", name, prefix + stream)

print("seeds written under", os.path.join(here, "corpus"), file=sys.stderr)
