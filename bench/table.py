#!/usr/bin/env python3
"""Turns the raw results of run.sh (in the directory given) into the Markdown tables it prints."""
import os
import statistics
import sys

out = sys.argv[1]
PEERS = ("nginx", "h2o")


def read(name):
    path = os.path.join(out, name)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def lat(us):
    if us is None:
        return "-"
    return f"{us:.0f} us" if us < 1000 else f"{us / 1000:.2f} ms"


def kib(v):
    return f"{v / 1024:.1f} MiB" if v >= 1024 else f"{v} KiB"


rows = read("rows.tsv")
runs = {}
for rid, srv, rnd, rps, p50, p99, err, cpu, gen in read("results.tsv"):
    runs.setdefault((rid, srv), []).append(dict(round=rnd, rps=float(rps), p50=float(p50), p99=float(p99),
                                                err=int(err), cpu=int(cpu), gen=int(gen)))


def summary(rid, srv):
    r = runs.get((rid, srv))
    if not r or any(x["err"] < 0 for x in r):
        return None
    return dict(rps=statistics.median(x["rps"] for x in r),
                p50=statistics.median(x["p50"] for x in r),
                p99=statistics.median(x["p99"] for x in r),
                cpu=statistics.median(x["cpu"] for x in r),
                gen=statistics.median(x["gen"] for x in r),
                err=sum(x["err"] for x in r),
                rounds=[x["rps"] for x in r])


with open(os.path.join(out, "header.txt")) as f:
    header = f.read().rstrip()
print(header)
gen_cores = int(header.split("wrk (")[1].split(" threads")[0]) if "wrk (" in header else 2
gen_conns = int(header.split("threads, ")[1].split(" connections")[0]) if "threads, " in header else 64
print()

if rows:
    print("| workload | routegate req/s | best peer | peer req/s | ratio | routegate p50 / p99 "
          "| peer p50 / p99 | target met |")
    print("|---|---:|---|---:|---:|---:|---:|---|")
    for rid, text in rows:
        rg = summary(rid, "routegate")
        peers = [(p, summary(rid, p)) for p in PEERS if summary(rid, p)]
        if not peers:
            continue
        best_name, best = max(peers, key=lambda x: x[1]["rps"])
        lowest_p99 = min(s["p99"] for _, s in peers)
        if rg is None:
            print(f"| {text} | not answered | {best_name} | {best['rps']:,.0f} | - | - "
                  f"| {lat(best['p50'])} / {lat(best['p99'])} | no |")
            continue
        ratio = rg["rps"] / best["rps"]
        # When the load generator's cores were all busy, the ratio says only "at least this close".
        bound = " (wrk-bound)" if max(rg["gen"], best["gen"]) >= 95 * gen_cores else ""
        met = ratio >= 1.0 and rg["p99"] <= 1.2 * lowest_p99 and rg["err"] == 0
        print(f"| {text} | {rg['rps']:,.0f} | {best_name} | {best['rps']:,.0f} | {ratio:.2f}{bound} "
              f"| {lat(rg['p50'])} / {lat(rg['p99'])} | {lat(best['p50'])} / {lat(best['p99'])} "
              f"| {'yes' if met else 'NO'} |")
    print()
    print("Target: req/s at least 1.0x the best peer, p99 at most 1.2x the lowest peer p99, no errors.")
    print("Figures are the medians of the rounds. \"wrk-bound\": the load generator's cores were busy"
          " all the time, so the faster server may have had room to spare.")

    for rid, what in (("route", f"{gen_conns} connections"), ("route-c2", "2 connections")):
        route = [summary(rid, s) for s in ("routegate", "nginx", "h2o", "upstream")]
        if not route[3]:
            continue
        direct = route[3]
        print()
        print(f"Latency added by the relay over hitting the upstream directly, {what} "
              f"(direct: {direct['rps']:,.0f} req/s, p50 {lat(direct['p50'])}, p99 {lat(direct['p99'])}):")
        print()
        print("| relay | p50 added | p99 added |")
        print("|---|---:|---:|")
        for name, s in zip(("routegate", "nginx", "h2o"), route):
            if s:
                print(f"| {name} | {lat(s['p50'] - direct['p50'])} | {lat(s['p99'] - direct['p99'])} |")

    print()
    print("<details><summary>Every server, every row</summary>")
    print()
    print("| workload | server | req/s | rounds | p50 | p99 | server CPU | wrk CPUs busy | errors |")
    print("|---|---|---:|---|---:|---:|---:|---:|---:|")
    for rid, text in rows:
        for srv in ("routegate",) + PEERS + ("upstream",):
            if (rid, srv) not in runs:
                continue
            s = summary(rid, srv)
            if s is None:
                print(f"| {text} | {srv} | not answered | | | | | | |")
                continue
            rounds = " ".join(f"{r:,.0f}" for r in s["rounds"])
            print(f"| {text} | {srv} | {s['rps']:,.0f} | {rounds} | {lat(s['p50'])} | {lat(s['p99'])} "
                  f"| {s['cpu']:.0f}% | {s['gen']:.0f}% | {s['err']} |")
    print()
    print("Server CPU: user+system time of the server's processes per second of the run (200% is two cores"
          " busy). wrk CPUs busy: non-idle time of the load generator's cores, kernel networking included.")
    print()
    print("</details>")

memory = read("memory.tsv")
idle = [m for m in memory if m[0] == "idle"]
if idle:
    per = {}
    for _, srv, before, after, n in idle:
        if after != "-":
            per[srv.replace("-idle", "")] = (int(after) - int(before)) / int(n)
    print()
    print("| idle keep-alive connections | resident before | resident with them | per connection | target met |")
    print("|---|---:|---:|---:|---|")
    for _, srv, before, after, n in idle:
        name = srv.replace("-idle", "")
        if after == "-":
            print(f"| {name} | {kib(int(before))} | failed | - | no |")
            continue
        met = ""
        if name == "routegate":
            met = "yes" if per[name] <= 4 and per[name] <= per.get("nginx", per[name]) else "NO"
        print(f"| {name}, {int(n):,} connections | {kib(int(before))} | {kib(int(after))} "
              f"| {per[name]:.2f} KiB | {met} |")
    print()
    print("Resident memory is VmRSS, summed over nginx's master and workers. "
          "Target: at most 4 KiB per connection and no more than nginx.")
bulk = [m for m in memory if m[0] == "bulk"]
if bulk:
    print()
    print("| 1 GiB through routegate | peak resident (VmHWM) | at start | result | target met |")
    print("|---|---:|---:|---|---|")
    for m in bulk:
        what = {"upload": "upload through the relay", "download": "download through the relay",
                "static": "download of a static file"}.get(m[1], m[1])
        if len(m) < 8 or m[3] == "-":
            print(f"| {what} | routegate did not start | | | no |")
            continue
        _, _, base, hwm, code, down, up, secs = m[:8]
        answer = m[8] if len(m) > 8 else ""
        moved = max(float(down), float(up))
        rate = moved / float(secs) / 1e6 if float(secs) > 0 else 0
        result = f"{code}, {moved / (1 << 20):,.0f} MiB in {float(secs):.1f} s ({rate:,.0f} MB/s)"
        if answer:
            result += f", upstream said {answer}"
        ok = code == "200" and int(hwm) < 32 * 1024 and moved >= (1 << 30) * 0.999
        print(f"| {what} | {kib(int(hwm))} | {kib(int(base))} | {result} | {'yes' if ok else 'NO'} |")
