#!/usr/bin/env python3
"""Turns the raw results of run.sh (in the directory given) into the Markdown tables it prints,
and draws the ratios of the rows as a bar chart, chart.png in the same directory (when
matplotlib is there: Debian's python3-matplotlib)."""
import os
import statistics
import sys
import textwrap

out = sys.argv[1]
PEERS = ("nginx", "h2o")
SERVERS = ("routegate",) + PEERS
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

chart = []
if rows:
    print("| workload | routegate req/s | best peer | peer req/s | ratio | routegate p50 / p99 "
          "| peer p50 / p99 | syscalls / req | ctx switches / req | target met |")
    print("|---|---:|---|---:|---:|---:|---:|---:|---:|---|")
    for rid, text in rows:
        rg = summary(rid, "routegate")
        peers = [(p, summary(rid, p)) for p in PEERS if summary(rid, p)]
        if not peers:
            continue
        best_name, best = max(peers, key=lambda x: x[1]["rps"])
        like = rid in LIKE_FOR_LIKE
        label = f"**{text}**" if like else text
        if rg is None:
            print(f"| {label} | not answered | {best_name} | {best['rps']:,.0f} | - | - "
                  f"| {lat(best['p50'])} / {lat(best['p99'])} | | | {'NO' if like else ''} |")
            continue
        ratio = rg["rps"] / best["rps"]
        # When the load generator's cores were all busy, the ratio says only "at least this close".
        bound = max(rg["own"], best["own"]) >= 0.95
        # Other work on the machine that took a tenth or more of the servers' or the load generator's
        # cores in some round: the row may measure that work as much as the servers.
        shared = not bound and (max(rg["other"], best["other"]) >= 10 * srv_cores
                                or max(rg["wrk_other"], best["wrk_other"]) >= 10 * gen_cores)
        met = ""
        mark = " (wrk-bound)" if bound else " (cores shared)" if shared else ""
        if like:
            met = "yes" if ratio >= TARGET_RATIO and rg["p99"] <= best["p99"] and rg["err"] == 0 else "NO"
            if met == "yes" and (bound or shared):
                met = f"not shown{mark}"
        print(f"| {label} | {rg['rps']:,.0f} | {best_name} | {best['rps']:,.0f} | {ratio:.2f}{mark} "
              f"| {lat(rg['p50'])} / {lat(rg['p99'])} | {lat(best['p50'])} / {lat(best['p99'])} "
              f"| {num(rg['calls'])} / {num(best['calls'])} | {num(rg['cs'])} / {num(best['cs'])} | {met} |")
        chart.append((text, like, mark.strip(), {s: summary(rid, s)["rps"] / best["rps"]
                                           for s in SERVERS if summary(rid, s)}))
    print()
    print(f"**Bold** rows are like-for-like: every server works under the same rules there. Target on them: "
          f"req/s at least {TARGET_RATIO}x the best peer, p99 at most the best peer's, no errors, with the load"
          " generator not the limit. The other rows are reported beside them: h2o keeps recently opened files"
          " open (routegate opens every file afresh), and the peers' usual upstream pools keep more idle"
          " connections than routegate's 2.")
    print("Figures are the medians of the rounds. \"wrk-bound\": wrk kept the cores its threads run on busy"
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
        route = [summary(rid, s) for s in SERVERS] + [summary(direct_rid, "upstream")]
        if not route[3] or not any(route[:3]):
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


def draw(path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("table.py: no matplotlib (Debian's python3-matplotlib): no chart", file=sys.stderr)
        return
    colours = {"routegate": "#1f77b4", "nginx": "#2ca02c", "h2o": "#ff7f0e"}
    height = 0.26
    fig, ax = plt.subplots(figsize=(10, 0.95 * len(chart) + 1.6))
    for i, (text, like, mark, ratios) in enumerate(chart):
        for j, srv in enumerate(SERVERS):
            if srv not in ratios:
                continue
            y = i + (j - 1) * height
            ax.barh(y, ratios[srv], height, color=colours[srv], hatch="//" if mark else None,
                    edgecolor="white" if mark else None, label=srv if i == 0 else None)
            ax.text(ratios[srv] + 0.01, y, f"{ratios[srv]:.2f}", va="center", fontsize=7)
    labels = []
    for text, like, mark, _ in chart:
        labels.append("\n".join(textwrap.wrap(text, 38) + ([mark] if mark else [])))
    ax.set_yticks(range(len(chart)))
    ax.set_yticklabels(labels, fontsize=8)
    for tick, (_, like, _, _) in zip(ax.get_yticklabels(), chart):
        if like:
            tick.set_fontweight("bold")
    ax.invert_yaxis()
    ax.axvline(1.0, color="grey", linewidth=0.8)
    ax.axvline(TARGET_RATIO, color="red", linewidth=0.8, linestyle="--", label=f"target {TARGET_RATIO}x")
    ax.set_xlabel("req/s relative to the best peer of the row (median of the rounds)")
    ax.set_title("routegate beside nginx and h2o (bold rows: like-for-like; hatched: the load generator may be"
                 " the limit)", fontsize=10, pad=28)
    ax.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=4, fontsize=8, frameon=False)
    ax.set_xlim(0, max([1.3] + [max(r.values()) + 0.15 for _, _, _, r in chart]))
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


if chart:
    draw(os.path.join(out, "chart.png"))
