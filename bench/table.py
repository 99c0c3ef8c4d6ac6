#!/usr/bin/env python3
"""Turns the raw results of run.sh (in the directory given) into the Markdown tables it prints,
judges the targets, and draws the ratios of the rows as a bar chart, chart.png in the same
directory (with gnuplot: Debian's gnuplot-nox)."""
import os
import statistics
import sys

out = sys.argv[1]
PEERS = ("nginx", "h2o")
# routegate-b: a second routegate build (run.sh's ROUTEGATE_B), shown beside the first, never a peer.
SERVERS = ("routegate", "routegate-b") + PEERS
# The rows where every server works under the same rules: no open-file cache can help (h2o keeps
# recently opened files open; routegate opens every file afresh), and the relay keeps at most 2
# idle connections to the engine in all. The other rows are reported beside them.
LIKE_FOR_LIKE = {"healthz", "hugebin", "appjs-rot", "bigbin-rot", "route-c2", "route-pool2", "route-c2-pool2"}
TARGET_RATIO = 1.1


def read(name):
    path = os.path.join(out, name)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def lat(us):
    if us is None:
        return "-"
    if us < 0:
        return "-" + lat(-us)
    return f"{us:.0f} us" if us < 1000 else f"{us / 1000:.2f} ms"


def kib(v):
    return f"{v / 1024:.1f} MiB" if v >= 1024 else f"{v} KiB"


def per(count, reqs):
    return count / reqs if reqs > 0 else None


def num(v):
    return "-" if v is None else f"{v:.2f}" if v < 10 else f"{v:.1f}"


rows = read("rows.tsv")
runs = {}
for line in read("results.tsv"):
    rid, srv, rnd, rps, p50, p99, err, cpu, gen = line[:9]
    reqs, cs = (int(line[9]), int(line[10])) if len(line) > 10 else (0, 0)
    # wrk's own busy time (with the interrupt work on its cores) out of what its threads can use.
    own = int(line[11]) / int(line[12]) if len(line) > 12 and int(line[12]) > 0 else 0
    # Other work on the machine that ran on the servers' cores, in % of one core.
    other = int(line[13]) if len(line) > 13 else 0
    runs.setdefault((rid, srv), []).append(dict(round=rnd, rps=float(rps), p50=float(p50), p99=float(p99),
                                                err=int(err), cpu=int(cpu), gen=int(gen), cs=per(cs, reqs),
                                                own=own, other=other, wrk_other=int(gen) - own * int(line[12])
                                                if len(line) > 12 else 0))
# System calls, counted over the unmeasured warm-up of each server and row.
calls = {(rid, srv): per(int(n), int(reqs)) for rid, srv, reqs, n in read("syscalls.tsv")}


def summary(rid, srv):
    r = runs.get((rid, srv))
    if not r or any(x["err"] < 0 for x in r):
        return None
    cs = [x["cs"] for x in r if x["cs"] is not None]
    return dict(rps=statistics.median(x["rps"] for x in r),
                p50=statistics.median(x["p50"] for x in r),
                p99=statistics.median(x["p99"] for x in r),
                cpu=statistics.median(x["cpu"] for x in r),
                gen=statistics.median(x["gen"] for x in r),
                own=statistics.median(x["own"] for x in r),
                other=max(x["other"] for x in r),
                wrk_other=max(x["wrk_other"] for x in r),
                err=sum(x["err"] for x in r),
                cs=statistics.median(cs) if cs else None,
                calls=calls.get((rid, srv)),
                rounds=[x["rps"] for x in r])


with open(os.path.join(out, "header.txt")) as f:
    header = f.read().rstrip()
print(header)
layout = {k: int(v) for k, v in read("layout.tsv")}
gen_cores = layout.get("wrk_cpus", 2)
srv_cores = layout.get("server_cpus", 2)
gen_conns = layout.get("conns", 64)
if gen_cores < 3 * srv_cores:
    print()
    print(f"The load generator has {gen_cores} CPUs against the servers' {srv_cores}, fewer than three times as"
          " many: rows may be load-generator-bound (the \"wrk-bound\" marks, from the measured busy time,"
          " say which were).")
print()

# The targets of the like-for-like rows. rps: req/s at least 1.1x the best peer's; p99: at most
# the best peer's (the peer with the most req/s); cpu: CPU per request at most 0.9x the lowest of
# the peers'; floor: CPU per request within that factor of the floor's, where the floor ran;
# calls: at most that many system calls per request.
TARGETS = {
    "healthz": dict(rps=TARGET_RATIO, cpu=0.9, p99=True, floor=1.2),
    "appjs-rot": dict(rps=TARGET_RATIO, cpu=0.9, p99=True),
    "bigbin-rot": dict(rps=TARGET_RATIO, cpu=0.9, p99=True),
    "hugebin": dict(rps=TARGET_RATIO, p99=True),
    "route-c2": dict(cpu=0.9, floor=1.3, calls=7, p99=True),
    "route-pool2": dict(cpu=0.9, floor=1.3, calls=7, p99=True),
    "route-c2-pool2": dict(cpu=0.9, floor=1.3, calls=7, p99=True),
}


def cpuPer(x):
    """CPU time per request in us, or None."""
    return x["cpu"] / 100 * 1e6 / x["rps"] if x and x["rps"] > 0 else None


def yes(ok):
    return "met" if ok else "NOT MET"


chart = []
verdicts = []  # (row text, target, met) for the summary
hasB = any(srv == "routegate-b" for _, srv in runs)
if rows:
    bHead = " routegate-b req/s (ratio) | routegate-b CPU / req |" if hasB else ""
    print("| workload | routegate req/s | best peer | peer req/s | ratio | CPU / req: routegate / lowest peer "
          f"| CPU ratio |{bHead} routegate p50 / p99 | peer p50 / p99 | syscalls / req | ctx switches / req | targets |")
    print("|---|---:|---|---:|---:|---:|---:|" + ("---:|---:|" if hasB else "") + "---:|---:|---:|---:|---|")
    for rid, text in rows:
        rg = summary(rid, "routegate")
        peers = [(p, summary(rid, p)) for p in PEERS if summary(rid, p)]
        if not peers:
            continue
        best_name, best = max(peers, key=lambda x: x[1]["rps"])
        low_name, low = min(peers, key=lambda x: cpuPer(x[1]) or float("inf"))
        like = rid in LIKE_FOR_LIKE
        label = f"**{text}**" if like else text
        if rg is None:
            cells = " | |" if hasB else ""
            print(f"| {label} | not answered | {best_name} | {best['rps']:,.0f} | - | - | - |{cells} - "
                  f"| {lat(best['p50'])} / {lat(best['p99'])} | | | {'not answered' if like else ''} |")
            continue
        ratio = rg["rps"] / best["rps"]
        rgCpu, lowCpu = cpuPer(rg), cpuPer(low)
        cpuRatio = rgCpu / lowCpu if rgCpu and lowCpu else None
        # When the load generator's cores were all busy, the ratio says only "at least this close".
        bound = max(rg["own"], best["own"]) >= 0.95
        # Other work on the machine that took a tenth or more of the servers' or the load generator's
        # cores in some round: the row may measure that work as much as the servers.
        shared = not bound and (max(rg["other"], best["other"]) >= 10 * srv_cores
                                or max(rg["wrk_other"], best["wrk_other"]) >= 10 * gen_cores)
        mark = " (wrk-bound)" if bound else " (cores shared)" if shared else ""
        judged = []
        t = TARGETS.get(rid, {}) if like else {}
        if "rps" in t:
            ok = ratio >= t["rps"] and rg["err"] == 0
            judged.append(("req/s", f"not shown{mark}" if ok and (bound or shared) else yes(ok), ok))
        if "cpu" in t and cpuRatio is not None:
            judged.append(("CPU", yes(cpuRatio <= t["cpu"]), cpuRatio <= t["cpu"]))
        f = summary(rid, "floor")
        if "floor" in t and cpuPer(f):
            vs = rgCpu / cpuPer(f)
            judged.append((f"CPU vs the floor ({vs:.2f}x)", yes(vs <= t["floor"]), vs <= t["floor"]))
        if "calls" in t and rg["calls"] is not None:
            judged.append(("syscalls", yes(rg["calls"] <= t["calls"]), rg["calls"] <= t["calls"]))
        if "p99" in t:
            ok = rg["p99"] <= best["p99"]
            judged.append(("p99", f"not shown{mark}" if ok and (bound or shared) else yes(ok), ok))
        for what, verdict, ok in judged:
            verdicts.append((text, what, verdict))
        met = "; ".join(f"{what}: {verdict}" for what, verdict, _ in judged)
        bCells = ""
        if hasB:
            b = summary(rid, "routegate-b")
            bCells = (f" {b['rps']:,.0f} ({b['rps'] / best['rps']:.2f}) | {lat(cpuPer(b))} |" if b
                      else " - | - |")
        print(f"| {label} | {rg['rps']:,.0f} | {best_name} | {best['rps']:,.0f} | {ratio:.2f}{mark} "
              f"| {lat(rgCpu)} / {lat(lowCpu)} ({low_name}) | {num(cpuRatio)} |{bCells} "
              f"{lat(rg['p50'])} / {lat(rg['p99'])} | {lat(best['p50'])} / {lat(best['p99'])} "
              f"| {num(rg['calls'])} / {num(best['calls'])} | {num(rg['cs'])} / {num(best['cs'])} | {met} |")
        chart.append((rid, text, like, mark.strip(),
                      {s: summary(rid, s)["rps"] / best["rps"] for s in SERVERS if summary(rid, s)},
                      {s: cpuPer(summary(rid, s)) / lowCpu for s in SERVERS if summary(rid, s) and lowCpu}))
    print()
    print(f"**Bold** rows are like-for-like: every server works under the same rules there, and only they are"
          f" judged. Targets: on `/healthz` and the two 1,024-name rows, req/s at least {TARGET_RATIO}x the best"
          " peer's (the peer with the most req/s), CPU per request at most 0.9x the lowest of the peers', p99 at"
          " most the best peer's, and on `/healthz` CPU per answer within 1.2x of the floor's; on `huge.bin`,"
          f" req/s at least {TARGET_RATIO}x and p99; on the like-for-like relay rows, CPU per exchange at most"
          " 0.9x the lowest peer's and within 1.3x of the floor's (where the floor ran), at most 7 system"
          " calls per exchange and p99 at most the best peer's. A req/s or p99 target reached on a row marked"
          " wrk-bound or cores shared is \"not shown\". The other rows are reported beside them: h2o keeps"
          " recently opened files open (routegate opens every file afresh), and the peers' usual upstream"
          " pools keep more idle connections than routegate's 2.")
    print("Figures are the medians of the rounds. CPU per request: the server's user+system time over the"
          " requests it answered. \"wrk-bound\": wrk kept the cores its threads run on busy"
          " 95% of the time or more (its own time and the kernel's interrupt work on those cores), so the faster"
          " server may have had room to spare. \"cores shared\": in some round other work on the machine took a tenth"
          " or more of the servers' or the load generator's cores, so the row may measure that work as well. System calls and context switches"
          " per request: routegate / the best peer (every server in the details).")
    floors = [(rid, text) for rid, text in rows if summary(rid, "floor")]
    if floors:
        print()
        print("The floor beside them (`floor.cpp`: no server, only the system calls the row needs, one read and"
              " one send per message on an edge-triggered epoll loop per core, on the servers' cores): how far any"
              " server could get on this machine, and how much of each server's cost is its own work.")
        print()
        print("| workload | floor req/s | floor / best peer | floor p99 | CPU per request: floor / routegate / best peer "
              "| syscalls / req: floor / routegate |")
        print("|---|---:|---:|---:|---|---|")
        for rid, text in floors:
            f = summary(rid, "floor")
            rg = summary(rid, "routegate")
            peers = [(p, summary(rid, p)) for p in PEERS if summary(rid, p)]
            best_name, best = max(peers, key=lambda x: x[1]["rps"]) if peers else (None, None)

            def cpu(x):
                return lat(x["cpu"] / 100 * 1e6 / x["rps"]) if x and x["rps"] > 0 else "-"
            ratio = f"{f['rps'] / best['rps']:.2f} ({best_name})" if best else "-"
            print(f"| {text} | {f['rps']:,.0f} | {ratio} | {lat(f['p99'])} | {cpu(f)} / {cpu(rg)} / {cpu(best)} "
                  f"| {num(f['calls'])} / {num(rg['calls']) if rg else '-'} |")
    for rid, direct_rid, what in (
            ("route", "route", f"{gen_conns} connections, the peers' usual pools"),
            ("route-pool2", "route", f"{gen_conns} connections, every server at most 2 idle engine connections"),
            ("route-c2", "route-c2", "2 connections, the peers' usual pools"),
            ("route-c2-pool2", "route-c2", "2 connections, every server at most 2 idle engine connections")):
        names = [s for s in SERVERS if (rid, s) in runs]
        route = [summary(rid, s) for s in names]
        direct = summary(direct_rid, "upstream")
        if not direct or not any(route):
            continue
        print()
        print(f"Latency added by the relay over hitting the upstream directly, {what} "
              f"(direct: {direct['rps']:,.0f} req/s, p50 {lat(direct['p50'])}, p99 {lat(direct['p99'])}):")
        print()
        print("| relay | p50 added | p99 added |")
        print("|---|---:|---:|")
        for name, s in zip(names, route):
            if s:
                print(f"| {name} | {lat(s['p50'] - direct['p50'])} | {lat(s['p99'] - direct['p99'])} |")

    print()
    print("<details><summary>Every server, every row</summary>")
    print()
    print("| workload | server | req/s | rounds | p50 | p99 | server CPU | CPU per request | syscalls / req "
          "| ctx switches / req | wrk busy | wrk CPUs busy | other work, server CPUs | errors |")
    print("|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for rid, text in rows:
        for srv in SERVERS + ("floor", "upstream"):
            if (rid, srv) not in runs:
                continue
            s = summary(rid, srv)
            if s is None:
                print(f"| {text} | {srv} | not answered | | | | | | | | | | | |")
                continue
            rounds = " ".join(f"{r:,.0f}" for r in s["rounds"])
            cpu_per = lat(s["cpu"] / 100 * 1e6 / s["rps"]) if s["rps"] > 0 else "-"
            print(f"| {text} | {srv} | {s['rps']:,.0f} | {rounds} | {lat(s['p50'])} | {lat(s['p99'])} "
                  f"| {s['cpu']:.0f}% | {cpu_per} | {num(s['calls'])} | {num(s['cs'])} | {100 * s['own']:.0f}% "
                  f"| {s['gen']:.0f}% | {s['other']:.0f}% | {s['err']} |")
    print()
    print(f"Server CPU: user+system time of the server's processes per second of the run ({100 * srv_cores}% is"
          f" {srv_cores} cores busy); CPU per request is that time over req/s. wrk busy: wrk's user+system time"
          " and the interrupt work (hard and soft) on its cores, out of what its threads can use (one core per"
          " thread, as many threads as the row's connections allow); this is what marks a row wrk-bound. wrk"
          f" CPUs busy: non-idle time of the load generator's {gen_cores} cores with anything, other work on the"
          f" machine included ({100 * gen_cores}% is all of them). Other work, server CPUs: the busy time of the"
          " servers' cores less the server's own time and the interrupt work, the most of any round (on a"
          " shared machine, other processes that ran there).")
    print()
    print("System calls per request: perf stat on the syscall-entry tracepoint (raw_syscalls:sys_enter),"
          " attached to the server's threads over the unmeasured warm-up before its first round of the row,"
          " divided by the requests wrk completed in it. The tracepoint sends every system call on the"
          " machine through the slow entry path while it is on, so it stays off in the measured rounds."
          " Context switches per request: voluntary and involuntary switches of all the server's threads"
          " (/proc/PID/task/*/status, which the kernel counts anyway) over each measured round, divided by"
          " its requests; the median of the rounds.")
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
            print(f"| {name} | {kib(int(before))} | failed | - | NOT MET |")
            continue
        met = ""
        if name.startswith("routegate"):
            met = yes(per[name] <= per.get("nginx", per[name])) if "nginx" in per else "no nginx figure"
            verdicts.append((f"idle connections, {name}", "memory per connection", met))
        print(f"| {name}, {int(n):,} connections | {kib(int(before))} | {kib(int(after))} "
              f"| {per[name]:.2f} KiB | {met} |")
    print()
    print("Resident memory is VmRSS, summed over nginx's master and workers. "
          "Target: no more per connection than nginx.")
bulk = [m for m in memory if m[0] == "bulk"]
if bulk:
    print()
    print("| 1 GiB through routegate | peak resident (VmHWM) | at start | result | target met |")
    print("|---|---:|---:|---|---|")
    for m in bulk:
        what = {"upload": "upload through the relay", "download": "download through the relay",
                "static": "download of a static file"}.get(m[1], m[1])
        if len(m) < 8 or m[3] == "-":
            print(f"| {what} | routegate did not start | | | NOT MET |")
            continue
        _, _, base, hwm, code, down, up, secs = m[:8]
        answer = m[8] if len(m) > 8 else ""
        moved = max(float(down), float(up))
        rate = moved / float(secs) / 1e6 if float(secs) > 0 else 0
        result = f"{code}, {moved / (1 << 20):,.0f} MiB in {float(secs):.1f} s ({rate:,.0f} MB/s)"
        if answer:
            result += f", upstream said {answer}"
        ok = code == "200" and int(hwm) < 32 * 1024 and moved >= (1 << 30) * 0.999
        print(f"| {what} | {kib(int(hwm))} | {kib(int(base))} | {result} | {yes(ok)} |")
        verdicts.append((f"1 GiB, {what}", "peak under 32 MiB", yes(ok)))


burst = read("burst.tsv")
burstChart = {}  # window -> server -> median p99 in ms, for the chart
if burst:
    by = {}
    for srv, rnd, win, n, p50, p99, mx, err, heavy in burst:
        by.setdefault((srv, win), []).append(dict(n=int(n), p50=float(p50), p99=float(p99), max=float(mx),
                                                  err=int(err), heavy=float(heavy) if heavy != "-" else None))

    def bsum(srv, win):
        r = by.get((srv, win))
        if not r:
            return None
        return dict(p50=statistics.median(x["p50"] for x in r), p99=statistics.median(x["p99"] for x in r),
                    max=max(x["max"] for x in r), err=sum(x["err"] for x in r), n=sum(x["n"] for x in r),
                    p99s=[x["p99"] for x in r],
                    heavy=statistics.median(x["heavy"] for x in r) if r[0]["heavy"] is not None else None)
    burstServers = [s for s in SERVERS if bsum(s, "alone")]
    peerBeside = [(p, bsum(p, "beside")) for p in PEERS if bsum(p, "beside")]
    bestP99 = min(peerBeside, key=lambda x: x[1]["p99"]) if peerBeside else None
    print()
    print("Burst: 60 light keep-alive clients (`paced.c`), each fetching `/static/app.js` every 100 ms, on the same"
          " connections throughout: first alone (after an unmeasured light phase in which a balancer may pack"
          " them), then beside 12 heavy wrk connections pulling the 2 MiB file and multipart range answers of"
          " it (8 ranges, 1 MiB) back to back (`heavy.lua`). Latency counts from when a request was due, so a"
          " stalled server shows. A fresh server process each round; p50 and p99 are the medians of the rounds,"
          " max the largest of any round.")
    print()
    print("| server | light alone: p50 / p99 / max | light beside the heavy: p50 / p99 / max | p99 beside, each round "
          "| heavy answers / s | errors | target: p99 beside at most the best peer's |")
    print("|---|---:|---:|---|---:|---:|---|")
    for srv in burstServers:
        a, b = bsum(srv, "alone"), bsum(srv, "beside")
        if not b:
            continue
        met = ""
        if srv.startswith("routegate") and bestP99:
            ok = b["p99"] <= bestP99[1]["p99"] and b["err"] == 0
            met = f"{yes(ok)} ({lat(b['p99'])} against {bestP99[0]}'s {lat(bestP99[1]['p99'])})"
            verdicts.append((f"burst, {srv}", "light p99 beside the heavy", yes(ok)))
        burstChart.setdefault("light alone", {})[srv] = a["p99"] / 1000
        burstChart.setdefault("light beside the heavy", {})[srv] = b["p99"] / 1000
        heavy = f"{b['heavy']:,.0f}" if b["heavy"] is not None else "-"
        print(f"| {srv} | {lat(a['p50'])} / {lat(a['p99'])} / {lat(a['max'])} "
              f"| {lat(b['p50'])} / {lat(b['p99'])} / {lat(b['max'])} | {' '.join(lat(x) for x in b['p99s'])} "
              f"| {heavy} | {a['err'] + b['err']} | {met} |")

if verdicts:
    # One line per judged row or measurement: which of its targets were met, which not, which were
    # reached on a row whose figures the host may have bent (not shown).
    order, groups = [], {}
    for t, w, v in verdicts:
        if t not in groups:
            order.append(t)
            groups[t] = dict(met=[], no=[], shown=[])
        groups[t]["met" if v == "met" else "shown" if v.startswith("not shown") else "no"].append(w)
    total = {k: sum(len(g[k]) for g in groups.values()) for k in ("met", "no", "shown")}
    print()
    print(f"Targets: {total['met']} met, {total['no']} not met, {total['shown']} reached but not shown"
          f" (wrk-bound or cores shared), of {len(verdicts)} judged.")
    print()
    print("| judged | met | NOT MET | reached, not shown |")
    print("|---|---|---|---|")
    for t in order:
        g = groups[t]
        print(f"| {t} | {', '.join(g['met'])} | {', '.join(g['no'])} | {', '.join(g['shown'])} |")


# Short labels for the chart's axis; a * marks the like-for-like rows.
SHORT = {"healthz": "/healthz", "appjs": "app.js", "bigbin": "big.bin", "hugebin": "huge.bin", "index": "GET /",
         "appjs-rot": "app.js, 1,024 names", "bigbin-rot": "big.bin, 1,024 names", "route": "relay, usual pools",
         "route-c2": "relay 2 conns, usual", "route-pool2": "relay, same pool",
         "route-c2-pool2": "relay 2 conns, same pool"}


def draw(path):
    """Panels drawn by gnuplot (Debian's gnuplot-nox): req/s and CPU per request relative to the
    best peer of each row, and the burst row's p99."""
    import shutil
    import subprocess
    if not shutil.which("gnuplot"):
        print("table.py: no gnuplot (Debian's gnuplot-nox): no chart", file=sys.stderr)
        return
    servers = [s for s in SERVERS if any(s in c[4] for c in chart)]
    colours = {"routegate": "#1f77b4", "routegate-b": "#9467bd", "nginx": "#2ca02c", "h2o": "#ff7f0e"}
    data = os.path.join(out, "chart.dat")
    with open(data, "w") as f:
        for rid, text, like, mark, rps, cpu in chart:
            label = SHORT.get(rid, text) + (" *" if like else "") + (f"\\n{mark}" if mark else "")
            f.write('"' + label + '"' + "".join(f" {rps.get(s, float('nan')):.3f}" for s in servers)
                    + "".join(f" {cpu.get(s, float('nan')):.3f}" for s in servers) + "\n")
    n = len(servers)
    burstData = os.path.join(out, "chart-burst.dat")
    if burstChart:
        with open(burstData, "w") as f:
            for win, p99 in burstChart.items():
                f.write(f'"{win}"' + "".join(f" {p99.get(s, float('nan')):.3f}" for s in servers) + "\n")
    burstPlot = "" if not burstChart else f"""
unset arrow
set ylabel "burst: the light clients' p99 (ms)"
set yrange [0:*]
set xtics norotate center
plot {", ".join(f'"{burstData}" using {2 + j}:xtic(1) title "{s}" lc rgb "{colours[s]}"' for j, s in enumerate(servers))}
"""
    panels = 3 if burstChart else 2
    top = max([1.3] + [v + 0.15 for c in chart for v in c[4].values()])
    topCpu = max([1.3] + [v + 0.15 for c in chart for v in c[5].values()])
    script = f"""
set terminal pngcairo size 1300,{420 * panels} font "sans,9"
set output "{path}"
set datafile missing "nan"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.9 border -1
set boxwidth 0.9
set grid ytics
set key top center horizontal outside
set xtics rotate by -30 left nomirror
set tmargin 4
set multiplot layout {panels},1 title "routegate beside nginx and h2o (rows with * are like-for-like; medians of the rounds)"
set ylabel "req/s / best peer's"
set yrange [0:{top:.2f}]
set arrow 1 from graph 0, first 1.1 to graph 1, first 1.1 nohead lc rgb "red" dt 2
set arrow 2 from graph 0, first 1.0 to graph 1, first 1.0 nohead lc rgb "grey"
plot {", ".join(f'"{data}" using {2 + j}:xtic(1) title "{s}" lc rgb "{colours[s]}"' for j, s in enumerate(servers))}
set ylabel "CPU per request / lowest peer's"
set yrange [0:{topCpu:.2f}]
set arrow 1 from graph 0, first 0.9 to graph 1, first 0.9 nohead lc rgb "red" dt 2
plot {", ".join(f'"{data}" using {2 + n + j}:xtic(1) title "{s}" lc rgb "{colours[s]}"' for j, s in enumerate(servers))}
{burstPlot}
unset multiplot
"""
    with open(os.path.join(out, "chart.gp"), "w") as f:
        f.write(script)
    r = subprocess.run(["gnuplot", os.path.join(out, "chart.gp")], capture_output=True, text=True)
    if r.returncode != 0:
        print(f"table.py: gnuplot failed: {r.stderr.strip()}", file=sys.stderr)


if chart:
    draw(os.path.join(out, "chart.png"))
