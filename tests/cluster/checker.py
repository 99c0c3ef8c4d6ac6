#!/usr/bin/env python3
"""The cluster test's client: sends unique requests through the balancer and checks every answer
byte for byte against what its own request must give.

  checker.py load BASE STATIC OUT [--threads N] [--max-seconds S] [--stop FILE] [--delay-ms D]
      Mixed load over persistent HTTP/1.1 connections until FILE exists (or S seconds): static
      files, /healthz and POST /route with unique bodies. One JSON line per request goes to OUT.
  checker.py slow BASE OUT COUNT DELAY_MS
      COUNT route requests at once, each asking the engine to wait DELAY_MS.
  checker.py h2 BASE STATIC WORKDIR COUNT
      COUNT mixed requests over one TLS connection with HTTP/2 (curl), each checked.
  checker.py summary OUT [--since T] [--until T]
      Counts of OUT's records per kind: sent, failed, statuses, engines, web hosts.

A route answer is "<engine> <web host address> <request body>"; the engine and the web host
address may be any of the cluster's, the rest must be the request's body exactly.
"""
import http.client
import json
import os
import random
import re
import subprocess
import sys
import threading
import time
import urllib.parse

STATIC_PATHS = ["/", "/static/app.js", "/static/data/big.bin", "/static/style.css"]
ROUTE_RE = re.compile(rb"^(eng[0-9]+) ([0-9.]+) ")


def static_file(static, path):
    rel = "index.html" if path == "/" else path[len("/static/"):]
    with open(os.path.join(static, rel), "rb") as f:
        return f.read()


def route_body(rid, delay_ms):
    pad = "%016x" % random.getrandbits(64)
    return ('{"id":"%s","delay_ms":%d,"locations":[{"lat":52.5%s,"lon":13.4}],"pad":"%s"}'
            % (rid, delay_ms, rid.replace("-", "")[-6:], pad)).encode()


def check_route(body, answer):
    m = ROUTE_RE.match(answer)
    if not m:
        return None, None, "answer not tagged: %r" % answer[:80]
    if answer[m.end():] != body:
        return m.group(1).decode(), m.group(2).decode(), "answer is not this request's"
    return m.group(1).decode(), m.group(2).decode(), ""


class Worker(threading.Thread):
    def __init__(self, n, base, static, files, records, stop, deadline, delay_ms, lock):
        super().__init__(daemon=True)
        u = urllib.parse.urlsplit(base)
        self.host, self.port = u.hostname, u.port or 80
        self.n, self.files, self.records, self.stop = n, files, records, stop
        self.deadline, self.delay_ms, self.lock = deadline, delay_ms, lock
        self.conn = None

    def exchange(self, method, path, body=None):
        if self.conn is None:
            self.conn = http.client.HTTPConnection(self.host, self.port, timeout=30)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        self.conn.request(method, path, body=body, headers=headers)
        resp = self.conn.getresponse()
        self.head_status = resp.status
        data = resp.read()
        if resp.will_close:
            self.conn.close()
            self.conn = None
        return resp.status, data

    def run(self):
        seq = 0
        kinds = ["static", "route", "healthz", "static", "route"]
        while time.time() < self.deadline and not (self.stop and os.path.exists(self.stop)):
            kind = kinds[seq % len(kinds)]
            rec = {"t0": time.time(), "kind": kind, "thread": self.n}
            self.head_status = 0
            try:
                if kind == "static":
                    path = STATIC_PATHS[(seq // len(kinds)) % len(STATIC_PATHS)]
                    rec["path"] = path
                    status, data = self.exchange("GET", path)
                    err = "" if data == self.files[path] else "body differs (%d bytes)" % len(data)
                elif kind == "healthz":
                    status, data = self.exchange("GET", "/healthz")
                    err = "" if data == b"ok" else "body %r" % data[:40]
                else:
                    rid = "w%d-%d-%d" % (os.getpid(), self.n, seq)
                    rec["id"] = rid
                    body = route_body(rid, self.delay_ms)
                    status, data = self.exchange("POST", "/route", body)
                    err = ""
                    if status == 200:
                        rec["eng"], rec["web"], err = check_route(body, data)
                if status != 200 and not err:
                    err = "status %d" % status
                rec["status"] = status
            except Exception as e:  # a reset, a timeout: the request failed
                err = "%s: %s" % (type(e).__name__, e)
                # An answer whose head came and whose body was cut keeps the head's status.
                rec["status"] = self.head_status
                if self.head_status:
                    rec["cut"] = True
                if self.conn is not None:
                    self.conn.close()
                self.conn = None
            rec["t1"] = time.time()
            rec["err"] = err
            with self.lock:
                self.records.append(rec)
            seq += 1


def write_records(out, records):
    with open(out, "w") as f:
        for r in sorted(records, key=lambda r: r["t0"]):
            f.write(json.dumps(r) + "\n")


def cmd_load(args):
    base, static, out = args[:3]
    opts = dict(zip(args[3::2], args[4::2]))
    threads = int(opts.get("--threads", 8))
    deadline = time.time() + float(opts.get("--max-seconds", 60))
    files = {p: static_file(static, p) for p in STATIC_PATHS}
    records, lock = [], threading.Lock()
    workers = [Worker(i, base, static, files, records, opts.get("--stop"), deadline,
                      int(opts.get("--delay-ms", 0)), lock) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    write_records(out, records)


def cmd_slow(args):
    base, out, count, delay_ms = args[0], args[1], int(args[2]), int(args[3])
    records, lock = [], threading.Lock()

    def one(i):
        u = urllib.parse.urlsplit(base)
        rid = "slow-%d-%d" % (os.getpid(), i)
        body = route_body(rid, delay_ms)
        rec = {"t0": time.time(), "kind": "route", "id": rid}
        try:
            c = http.client.HTTPConnection(u.hostname, u.port or 80, timeout=60)
            c.request("POST", "/route", body=body, headers={"Content-Type": "application/json"})
            r = c.getresponse()
            data = r.read()
            rec["status"], err = r.status, ""
            if r.status == 200:
                rec["eng"], rec["web"], err = check_route(body, data)
            else:
                err = "status %d: %r" % (r.status, data[:100])
        except Exception as e:
            rec["status"], err = 0, "%s: %s" % (type(e).__name__, e)
        rec["t1"], rec["err"] = time.time(), err
        with lock:
            records.append(rec)

    ts = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    write_records(out, records)


def cmd_h2(args):
    base, static, work, count = args[0], args[1], args[2], int(args[3])
    os.makedirs(work, exist_ok=True)
    cfg, expect = [], []
    for i in range(count):
        kind = ["static", "route", "healthz"][i % 3]
        outf = os.path.join(work, "out-%d" % i)
        if kind == "static":
            path = STATIC_PATHS[(i // 3) % len(STATIC_PATHS)]
            expect.append((kind, outf, static_file(static, path), None))
            cfg += ['url = "%s%s"' % (base, path)]
        elif kind == "healthz":
            expect.append((kind, outf, b"ok", None))
            cfg += ['url = "%s/healthz"' % base]
        else:
            body = route_body("h2-%d-%d" % (os.getpid(), i), 0)
            bodyf = os.path.join(work, "body-%d" % i)
            with open(bodyf, "wb") as f:
                f.write(body)
            expect.append((kind, outf, None, body))
            cfg += ['url = "%s/route"' % base, 'data-binary = "@%s"' % bodyf,
                    'header = "Content-Type: application/json"']
        # Options hold for one transfer only: each says them again.
        cfg += ['http2', 'insecure', 'max-time = 30', 'output = "%s"' % outf, 'write-out = "%d %%{http_version} %%{response_code}\\n"' % i]
        if i + 1 < count:
            cfg.append("next")
    cfgf = os.path.join(work, "curl.cfg")
    with open(cfgf, "w") as f:
        f.write("\n".join(cfg) + "\n")
    p = subprocess.run(["curl", "-sS", "-k", "--http2", "--parallel", "--parallel-max", "32",
                        "--max-time", "30", "-K", cfgf], capture_output=True, text=True)
    seen = {}
    for line in p.stdout.split("\n"):
        parts = line.split()
        if len(parts) == 3:
            seen[int(parts[0])] = (parts[1], parts[2])
    failed, versions, kinds = [], {}, {}
    for i, (kind, outf, want, body) in enumerate(expect):
        kinds[kind] = kinds.get(kind, 0) + 1
        ver, code = seen.get(i, ("-", "-"))
        versions[ver] = versions.get(ver, 0) + 1
        try:
            with open(outf, "rb") as f:
                got = f.read()
        except OSError:
            got = None
        err = ""
        if ver != "2":
            err = "HTTP version %s" % ver
        elif code != "200":
            err = "status %s" % code
        elif got is None:
            err = "no answer"
        elif want is not None and got != want:
            err = "body differs"
        elif body is not None:
            err = check_route(body, got)[2]
        if err:
            failed.append("%d %s: %s" % (i, kind, err))
    print(json.dumps({"sent": count, "kinds": kinds, "http_versions": versions,
                      "failed": len(failed), "first_failures": failed[:5],
                      "curl_exit": p.returncode}))
    if failed or p.returncode:
        sys.stderr.write(p.stderr[-500:])
    return 1 if failed or p.returncode else 0


def load_records(path):
    with open(path) as f:
        return [json.loads(l) for l in f if l.strip()]


def summarize(records):
    out = {}
    for r in records:
        k = out.setdefault(r["kind"], {"sent": 0, "failed": 0, "statuses": {}, "engines": {},
                                       "webs": {}, "max_s": 0.0})
        k["sent"] += 1
        k["statuses"][str(r["status"])] = k["statuses"].get(str(r["status"]), 0) + 1
        if r["err"]:
            k["failed"] += 1
            k.setdefault("first_failures", [])
            if len(k["first_failures"]) < 3:
                k["first_failures"].append(r["err"][:120])
        if r.get("eng"):
            k["engines"][r["eng"]] = k["engines"].get(r["eng"], 0) + 1
        if r.get("web"):
            k["webs"][r["web"]] = k["webs"].get(r["web"], 0) + 1
        k["max_s"] = round(max(k["max_s"], r["t1"] - r["t0"]), 3)
    return out


def cmd_summary(args):
    recs = load_records(args[0])
    opts = dict(zip(args[1::2], args[2::2]))
    lo, hi = float(opts.get("--since", 0)), float(opts.get("--until", 1e18))
    recs = [r for r in recs if lo <= r["t0"] < hi]
    print(json.dumps(summarize(recs), sort_keys=True))


if __name__ == "__main__":
    cmd = {"load": cmd_load, "slow": cmd_slow, "h2": cmd_h2, "summary": cmd_summary}[sys.argv[1]]
    sys.exit(cmd(sys.argv[2:]) or 0)
