#!/usr/bin/env bash
# The deployment of deploy/ run as a small network of hosts on one machine, and broken.
#
#   tests/cluster/run.sh [path/to/routegate]       (as root; build/routegate by default)
#
# Each host is a network namespace with an address of its own on a bridge that lives in a
# namespace of its own too: nothing of it is in the machine's own network, and no packet leaves
# these namespaces. lb runs haproxy with deploy/haproxy.cfg, web1..web3 routegate over the same
# static tree, englb haproxy with deploy/haproxy-engines.cfg, eng1 and eng2 a scripted engine
# (engine.py) that tags its answers, client the load (checker.py and wrk).
#
# Scenarios (CLUSTER_SCENARIOS="1 2 3 4 5 6" by default): 1 steady load over HTTP/1.1 and HTTP/2,
# 2 a web host killed, 3 a rolling restart by the drain procedure, 4 an engine host cut off,
# 5 a slow network between web and engine hosts, 6 req/s with 1, 2, 3 web hosts beside nginx.
# 1 to 5 check what must hold and fail the run if it does not; 5 and 6 print figures without
# judging them. Everything made is removed on exit, also when interrupted. KEEP=1 keeps the
# run's directory (logs, records).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
routegate=$(realpath "${1:-$repo/build/routegate}")
scenarios=${CLUSTER_SCENARIOS:-1 2 3 4 5 6}
started=$(date +%s.%N)

say() { echo "cluster: $*"; }
die() { echo "cluster: FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "needs root (network namespaces, nftables)"
[ -x "$routegate" ] || die "no routegate binary at $routegate (make build)"
for tool in ip nft haproxy wrk vde_switch wirefilter nginx curl socat openssl python3 ss taskset; do
  command -v "$tool" >/dev/null || die "$tool is missing: run tests/cluster/install-deps.sh"
done

# Names unique to this run, so that runs side by side cannot meet.
id=rgc$$
run=$(mktemp -d "/tmp/cluster.$id.XXXX")
namespaces=()
declare -A pid addr
addr=([lb]=10.77.0.2 [web1]=10.77.0.11 [web2]=10.77.0.12 [web3]=10.77.0.13
      [englb]=10.77.0.20 [eng1]=10.77.0.21 [eng2]=10.77.0.22 [client]=10.77.0.100)
hosts=(lb web1 web2 web3 englb eng1 eng2 client)
sw=$id-sw

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  # No "Killed" notice per process: they are ended on purpose.
  disown -a 2>/dev/null || true
  # Every process of the run lives in one of its namespaces: end them by their ids.
  local ns p
  # What the balancers refused, for the logs.
  for p in lb englb; do
    [ -S "$run/$p.sock" ] && hacmd "$p" "show errors" >"$run/$p.errors" 2>/dev/null || true
  done
  for ns in "${namespaces[@]}"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
  done
  wait 2>/dev/null || true
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  if [ "${KEEP:-0}" = 1 ]; then say "kept $run"; else rm -rf "$run"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "cluster: interrupted" >&2; exit 130' INT TERM

inns() { local h=$1; shift; ip netns exec "$id-$h" "$@"; }
now() { date +%s.%N; }
since() { python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$@"; }

# --- The network ---------------------------------------------------------------------------
ip netns add "$sw" || die "cannot make network namespaces"
namespaces+=("$sw")
ip -n "$sw" link set lo up
ip -n "$sw" link add br0 type bridge
ip -n "$sw" link set br0 up
for h in "${hosts[@]}"; do
  ip netns add "$id-$h"
  namespaces+=("$id-$h")
  ip -n "$id-$h" link set lo up
  ip link add eth0 netns "$id-$h" type veth peer name "v-$h" netns "$sw"
  ip -n "$sw" link set "v-$h" master br0 up
  ip -n "$id-$h" addr add "${addr[$h]}/24" dev eth0
  ip -n "$id-$h" link set eth0 up
done
inns client nft list tables >/dev/null || die "nftables does not work here"

# --- The site and the configurations -------------------------------------------------------
site=$run/site
mkdir -p "$site/static/data"
python3 - "$site/static" <<'EOF'
import os, random, sys
d = sys.argv[1]
random.seed(7)
open(os.path.join(d, "index.html"), "w").write("<!doctype html><title>routes</title><p>map</p>\n")
open(os.path.join(d, "style.css"), "w").write("body { margin: 0 }\n" * 40)
open(os.path.join(d, "app.js"), "w").write("".join("var v%d = %d;\n" % (i, i * i) for i in range(2000)))
open(os.path.join(d, "data", "big.bin"), "wb").write(bytes(random.getrandbits(8) for _ in range(200000)))
EOF

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=lb \
  -keyout "$run/lb.key" -out "$run/lb.crt" 2>/dev/null
cat "$run/lb.crt" "$run/lb.key" >"$run/lb.pem"

# The deployment's own files, with this network's addresses and the run's paths.
haproxy_for_test() {
  sed -E -e '/^\s*(user|group|chroot) /d' "$@"
}
haproxy_for_test -e "s#/run/haproxy/admin.sock#$run/lb.sock#" \
  -e "s#/etc/haproxy/certs/routegate.pem#$run/lb.pem#" \
  -e 's#10\.0\.0\.1([1-3]):8080#10.77.0.1\1:8080#' "$repo/deploy/haproxy.cfg" >"$run/lb.cfg"
# The same instances served by nginx, for the scale comparison.
cat >>"$run/lb.cfg" <<EOF

frontend www_nginx
    bind :81
    default_backend nginx

backend nginx
    balance leastconn
    option httpchk
    http-check send meth GET uri /healthz ver HTTP/1.1 hdr Host routegate
    default-server check inter 1s fall 2 rise 2
    server web1 10.77.0.11:8081
    server web2 10.77.0.12:8081
    server web3 10.77.0.13:8081
EOF
haproxy_for_test -e "s#/run/haproxy/engines.sock#$run/englb.sock#" \
  -e 's#10\.0\.1\.2([12]):8002#10.77.0.2\1:8002#' "$repo/deploy/haproxy-engines.cfg" >"$run/englb.cfg"
for f in lb englb; do
  ! grep -Eq '^\s*server .* 10\.0\.' "$run/$f.cfg" || die "$f.cfg still names an example address"
  haproxy -c -q -f "$run/$f.cfg" || die "haproxy refuses $f.cfg"
done

# Cores: on a machine with enough of them each part gets its own; on a small one they share.
cores=$(nproc)
declare -A cpus
if [ "$cores" -ge 14 ]; then
  cpus=([lb]=0-3 [client]=4-7 [web1]=8-9 [web2]=10-11 [web3]=12-13 [englb]=14- [eng1]=14- [eng2]=14-)
  cpus[englb]=14-$((cores - 1)); cpus[eng1]=${cpus[englb]}; cpus[eng2]=${cpus[englb]}
  web_workers=2
else
  for h in "${hosts[@]}"; do cpus[$h]=0-$((cores - 1)); done
  web_workers=$cores
fi
pinned() { local h=$1; shift; inns "$h" taskset -c "${cpus[$h]}" "$@"; }
# The same in the background, $! being the program itself. bg_in HOST LOG COMMAND...
bg_in() {
  local h=$1 log=$2; shift 2
  (exec ip netns exec "$id-$h" taskset -c "${cpus[$h]}" "$@" >"$log" 2>&1) &
}

# --- The processes -------------------------------------------------------------------------
hacmd() { echo "$2" | socat -t 5 stdio "UNIX-CONNECT:$run/$1.sock"; }
# A field of a server's line in `show stat`: hafield SOCK BACKEND SERVER FIELD
hafield() {
  hacmd "$1" "show stat" | awk -F, -v b="$2" -v s="$3" -v f="$4" '
    NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) if ($i == f) c = i; next }
    $1 == b && $2 == s { print $c }'
}
# waitfor SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
waitfor() {
  local end
  end=$(python3 -c "import time,sys; print(time.time() + float(sys.argv[1]))" "$1")
  shift
  while ! "$@" >/dev/null 2>&1; do
    python3 -c "import time,sys; sys.exit(time.time() > float(sys.argv[1]))" "$end" || return 1
    sleep 0.05
  done
}
status_is() { [ "$(hafield "$1" "$2" "$3" status)" = "$4" ]; }
serves() { inns lb curl -sf -o /dev/null --max-time 1 "http://${addr[$1]}:$2/healthz"; }

start_web() {
  local h=$1
  (cd "$site" && exec ip netns exec "$id-$h" taskset -c "${cpus[$h]}" env -i PATH="$PATH" \
    PORT=8080 VALHALLA_URL="http://${addr[englb]}:8002/route" "$routegate" >>"$run/$h.out" 2>&1) &
  pid[$h]=$!
}

for e in eng1 eng2; do
  bg_in "$e" "$run/$e.out" python3 "$here/engine.py" "$e" 8002 "$run/$e.log"
  pid[$e]=$!
done
bg_in englb "$run/englb.out" haproxy -db -f "$run/englb.cfg"
pid[englb]=$!
for h in web1 web2 web3; do start_web "$h"; done
bg_in lb "$run/lb.out" haproxy -db -f "$run/lb.cfg"
pid[lb]=$!

for h in web1 web2 web3; do waitfor 10 serves "$h" 8080 || die "$h: routegate does not serve"; done
for s in eng1 eng2; do waitfor 10 status_is englb valhalla "$s" UP || die "englb: $s is not UP"; done
for s in web1 web2 web3; do waitfor 10 status_is lb routegate "$s" UP || die "lb: $s is not UP"; done
say "network $id up in $(since "$started" "$(now)") s: ${#hosts[@]} hosts, $cores cores, routegate $routegate"

# --- Load and records ----------------------------------------------------------------------
lb=http://${addr[lb]}
checker() { pinned client python3 "$here/checker.py" "$@"; }
summary() { checker summary "$@"; }
# A field of a summary: sget JSON KIND FIELD
sget() {
  python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(d.get(sys.argv[2], {}).get(sys.argv[3], 0))' "$@"
}
# A checked load in the background until stop_load NAME; its records go to NAME.jsonl.
start_load() { # NAME THREADS DELAY_MS
  rm -f "$run/$1.stop"
  checker load "$lb" "$site/static" "$run/$1.jsonl" --threads "$2" --delay-ms "$3" \
    --stop "$run/$1.stop" --max-seconds 120 &
  pid[load_$1]=$!
}
stop_load() { touch "$run/$1.stop"; wait "${pid[load_$1]}"; }
# wrk NAME ARGS...: wrk from the client, its output kept in NAME.wrk
wrk_run() {
  local name=$1; shift
  pinned client wrk --latency "$@" >"$run/$name.wrk" 2>&1
}
# The same in the background, $! being wrk itself (SIGINT ends it with its figures).
wrk_bg() {
  local name=$1; shift
  (exec ip netns exec "$id-client" taskset -c "${cpus[client]}" wrk --latency "$@" \
    >"$run/$name.wrk" 2>&1) &
}
wrk_errors() { # non-2xx answers plus socket errors in a wrk output
  awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(",", ""); n += $4 + $6 + $8 + $10 }
       END { print n + 0 }' "$run/$1.wrk"
}
wrk_rate() { awk '/Requests\/sec/ { print $2 }' "$run/$1.wrk"; }
wrk_pct() { awk -v p="$2" '$1 == p { print $2 }' "$run/$1.wrk"; }

passed=0
failed=0
check() { # DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); say "  ok: $what"
  else failed=$((failed + 1)); echo "cluster:   NOT OK: $what" >&2; fi
}
eq() { [ "$1" = "$2" ]; }
le() { python3 -c "import sys; sys.exit(not float(sys.argv[1]) <= float(sys.argv[2]))" "$1" "$2"; }
gt() { python3 -c "import sys; sys.exit(not float(sys.argv[1]) > float(sys.argv[2]))" "$1" "$2"; }

# --- 1. Steady -----------------------------------------------------------------------------
scenario1() {
  say "1. steady: mixed load through lb, HTTP/1.1 (checker, wrk) and HTTP/2 over TLS (curl)"
  start_load s1 8 5
  wrk_run s1 -t 2 -c 16 -d 5s "$lb/static/app.js"
  stop_load s1
  local s
  s=$(summary "$run/s1.jsonl")
  say "  HTTP/1.1 records: $s"
  say "  wrk GET /static/app.js: $(wrk_rate s1) req/s, p99 $(wrk_pct s1 99%), errors $(wrk_errors s1)"
  for k in static healthz route; do
    check "HTTP/1.1 $k: $(sget "$s" "$k" sent) sent, every answer right" \
      eq "$(sget "$s" "$k" failed)" 0
  done
  check "HTTP/1.1 route answers came through every web host and engine" python3 -c '
import json, sys
d = json.loads(sys.argv[1])["route"]
sys.exit(not (len(d["webs"]) == 3 and len(d["engines"]) == 2))' "$s"
  check "wrk: no error" eq "$(wrk_errors s1)" 0
  # The balancer's own metrics: the stats page and the Prometheus endpoint, per instance.
  local metrics
  metrics=$(inns lb curl -sf "http://127.0.0.1:8404/metrics" || true)
  check "lb's Prometheus endpoint counts each instance's answers" python3 -c '
import re, sys
m = sys.argv[1]
sys.exit(not all(re.search(r"^haproxy_server_http_responses_total\{proxy=\"routegate\",server=\"%s\",code=\"2xx\"\} [1-9]" % w, m, re.M)
                 for w in ("web1", "web2", "web3")))' "$metrics"
  check "lb's stats page answers" inns lb curl -sf -o /dev/null "http://127.0.0.1:8404/stats"
  local h2
  h2=$(checker h2 "https://${addr[lb]}" "$site/static" "$run/h2" 300) || true
  say "  HTTP/2 over TLS: $h2"
  check "HTTP/2 over TLS: every answer right, all over HTTP/2" \
    python3 -c 'import json,sys; d=json.loads(sys.argv[1]); sys.exit(not (d["failed"] == 0 and d["http_versions"] == {"2": d["sent"]}))' "$h2"
}

# --- 2. A web host dies --------------------------------------------------------------------
scenario2() {
  say "2. web1 killed with SIGKILL under load, started again 2 s later"
  start_load s2 12 30
  wrk_bg s2 -t 2 -c 16 -d 8s "$lb/static/style.css"
  local wrkpid=$! inflight t_kill t_listen t_up
  sleep 2
  inflight=$(hafield lb routegate web1 scur)
  t_kill=$(now)
  disown "${pid[web1]}"
  kill -9 "${pid[web1]}"
  while kill -0 "${pid[web1]}" 2>/dev/null; do sleep 0.01; done
  sleep 2
  start_web web1
  waitfor 10 serves web1 8080 || true
  t_listen=$(now)
  waitfor 15 status_is lb routegate web1 UP || true
  t_up=$(now)
  local lbtot_before lbtot_after
  lbtot_before=$(hafield lb routegate web1 lbtot)
  sleep 1
  lbtot_after=$(hafield lb routegate web1 lbtot)
  stop_load s2
  wait "$wrkpid" || true
  local s
  s=$(summary "$run/s2.jsonl")
  say "  records: $s"
  say "  in flight on web1 at the kill (lb's current sessions): $inflight"
  say "  failed POST /route: $(sget "$s" route failed), statuses $(sget "$s" route statuses)"
  say "  web1 listening again $(since "$t_kill" "$t_listen") s after the kill (2 s of it down by" \
    "design), back in lb's rotation after $(since "$t_kill" "$t_up") s"
  say "  wrk GET /static/style.css: $(wrk_rate s2) req/s, errors $(wrk_errors s2)"
  # A GET whose answer had begun (a large file on its way) when web1 died is cut short: no
  # balancer can try that again. Every other GET must have been answered, by a retry if need be.
  local gets
  gets=$(python3 - "$run/s2.jsonl" "$t_kill" <<'EOF2'
import json, sys
kill = float(sys.argv[2])
bad = [r for r in map(json.loads, open(sys.argv[1])) if r["kind"] != "route" and r["err"]]
cut = [r for r in bad if r.get("cut") and r["t0"] <= kill + 0.2 and r["t1"] >= kill]
print(len(bad) - len(cut), len(cut), " ".join(sorted({r.get("path", "/healthz") for r in bad})))
EOF2
)
  say "  GETs unanswered: ${gets%% *}; GET answers cut by the kill: $(echo "$gets" | cut -d" " -f2) $(echo "$gets" | cut -d" " -f3-)"
  check "failed GETs: 0 (checker), but for answers already on their way at the kill" eq "${gets%% *}" 0
  check "failed GETs: 0 (wrk)" eq "$(wrk_errors s2)" 0
  # A POST can fail only when it was on web1 as it died: begun before the kill, ended after it.
  check "every failed POST was in flight at the kill" python3 - "$run/s2.jsonl" "$t_kill" <<'EOF2'
import json, sys
kill = float(sys.argv[2])
bad = [r for r in map(json.loads, open(sys.argv[1])) if r["kind"] == "route" and r["err"]]
sys.exit(any(r["t0"] > kill + 0.2 or r["t1"] < kill for r in bad))
EOF2
  check "web1 back in rotation within 10 s of its start" le "$(since "$t_kill" "$t_up")" 12
  check "web1 serves through lb again ($((lbtot_after - lbtot_before)) requests after it was UP)" \
    gt "$((lbtot_after - lbtot_before))" 0
}

# --- 3. A rolling restart ------------------------------------------------------------------
# The procedure of deploy/README.md: drain, wait for no request in flight, stop, start, ready.
restart_drained() {
  local h=$1 t0
  t0=$(now)
  hacmd lb "set server routegate/$h state drain" >/dev/null
  waitfor 20 drained "$h" || { echo "cluster: $h did not drain" >&2; return 1; }
  hacmd lb "set server routegate/$h state maint" >/dev/null
  kill "${pid[$h]}"
  wait "${pid[$h]}" 2>/dev/null || true
  start_web "$h"
  waitfor 10 serves "$h" 8080 || { echo "cluster: $h did not start" >&2; return 1; }
  hacmd lb "set server routegate/$h state ready" >/dev/null
  waitfor 15 status_is lb routegate "$h" UP || { echo "cluster: $h not UP" >&2; return 1; }
  say "  $h restarted in $(since "$t0" "$(now)") s"
}
# As deploy/README.md has it: nothing in flight (scur, field 5) or queued (qcur, field 3).
drained() {
  hacmd lb "show stat" |
    awk -F, -v s="$1" '$1 == "routegate" && $2 == s { found = 1; n = $3 + $5 } END { exit !(found && n == 0) }'
}

scenario3() {
  say "3. rolling restart of web1..web3 by the drain procedure, under load"
  start_load s3 12 30
  wrk_bg s3 -t 2 -c 16 -d 60s "$lb/static/style.css"
  local wrkpid=$! ok=1
  sleep 1
  for h in web1 web2 web3; do restart_drained "$h" || ok=0; done
  sleep 1
  stop_load s3
  kill -INT "$wrkpid" 2>/dev/null || true
  wait "$wrkpid" || true
  local s
  s=$(summary "$run/s3.jsonl")
  say "  records: $s"
  say "  wrk GET /static/style.css: $(wrk_rate s3) req/s, errors $(wrk_errors s3)"
  check "every host went through the procedure" eq "$ok" 1
  for k in static healthz route; do
    check "failed $k: 0 of $(sget "$s" "$k" sent)" eq "$(sget "$s" "$k" failed)" 0
  done
  check "wrk: no error" eq "$(wrk_errors s3)" 0
}

# --- 4. An engine host is cut off ----------------------------------------------------------
slow_arrived() { [ "$(cat "$run/eng1.log" "$run/eng2.log" | grep -c ' slow-')" -ge "$1" ]; }
scenario4() {
  say "4. eng1 cut off by nftables under load, then healed"
  start_load s4 8 20
  sleep 1
  checker slow "$lb" "$run/s4-slow.jsonl" 8 4000 &
  local slowpid=$! t_cut t_down t_heal t_up
  # The cut comes once every slow relay is at an engine (each waits there 4 s).
  waitfor 3 slow_arrived 8 || say "  (not every slow relay had reached an engine at the cut)"
  t_cut=$(now)
  inns eng1 nft -f - <<'EOF'
table inet cut {
  chain in { type filter hook input priority 0; policy drop; }
  chain out { type filter hook output priority 0; policy drop; }
}
EOF
  waitfor 10 status_is englb valhalla eng1 DOWN || true
  t_down=$(now)
  sleep 3
  t_heal=$(now)
  inns eng1 nft delete table inet cut
  waitfor 10 status_is englb valhalla eng1 UP || true
  t_up=$(now)
  sleep 2
  stop_load s4
  wait "$slowpid" || true
  local s verdict
  s=$(summary "$run/s4.jsonl")
  say "  records: $s"
  say "  eng1 marked down $(since "$t_cut" "$t_down") s after the cut, up $(since "$t_heal" "$t_up") s after the heal"
  verdict=$(python3 - "$run/s4.jsonl" "$run/s4-slow.jsonl" "$run/eng1.log" "$t_cut" "$t_down" "$t_heal" "$t_up" <<'EOF'
import json, sys
load = [json.loads(l) for l in open(sys.argv[1])]
slow = [json.loads(l) for l in open(sys.argv[2])]
on_eng1 = {l.split()[1] for l in open(sys.argv[3])}
cut, down, heal, up = map(float, sys.argv[4:8])
rep = {}
s1 = [r for r in slow if r["id"] in on_eng1]
rep["slow_on_eng1"] = len(s1)
rep["slow_on_eng1_statuses"] = sorted({r["status"] for r in s1})
rep["slow_on_eng1_max_s"] = round(max([r["t1"] - r["t0"] for r in s1] or [0]), 2)
rep["slow_others_ok"] = sum(1 for r in slow if r["id"] not in on_eng1 and not r["err"])
rep["slow_others"] = len(slow) - len(s1)
routes = [r for r in load if r["kind"] == "route"]
bad = [r for r in routes if r["err"]]
rep["failed_relays"] = len(bad)
rep["failed_relay_statuses"] = sorted({r["status"] for r in bad if not r.get("cut")})
rep["failed_relay_cut"] = sum(1 for r in bad if r.get("cut"))
rep["failed_relay_other"] = sum(1 for r in bad if not r.get("cut") and r["status"] != 502)
rep["failed_relay_max_s"] = round(max([r["t1"] - r["t0"] for r in bad] or [0]), 2)
rep["failed_relay_started_after_down"] = sum(1 for r in bad if r["t0"] > down + 0.2)
while_cut = [r for r in routes if down + 0.2 < r["t0"] and r["t1"] < heal]
rep["relays_while_cut"] = len(while_cut)
rep["relays_while_cut_on_eng1"] = sum(1 for r in while_cut if r.get("eng") == "eng1")
rep["relays_after_heal_on_eng1"] = sum(1 for r in routes if r["t0"] > up and r.get("eng") == "eng1")
rep["gets_failed"] = sum(1 for r in load if r["kind"] != "route" and r["err"])
print(json.dumps(rep))
EOF
)
  say "  $verdict"
  v() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$verdict" "$1"; }
  check "a slow relay was in flight on eng1 at the cut ($(v slow_on_eng1))" gt "$(v slow_on_eng1)" 0
  check "relays in flight on eng1 ended with 502 ($(v slow_on_eng1_statuses))" eq "$(v slow_on_eng1_statuses)" "[502]"
  check "within the 15 s limit ($(v slow_on_eng1_max_s) s)" le "$(v slow_on_eng1_max_s)" 15.5
  check "slow relays on eng2 answered ($(v slow_others_ok) of $(v slow_others))" eq "$(v slow_others_ok)" "$(v slow_others)"
  # A relay whose answer head had left eng1 before the cut cannot become a 502: its answer is
  # cut short, and the browser sees it cut (never as a whole answer).
  say "  relays under load that failed: $(v failed_relays), of them 502: $(( $(v failed_relays) - $(v failed_relay_cut) - $(v failed_relay_other) )), answers cut after their head: $(v failed_relay_cut), other: $(v failed_relay_other)"
  check "failed relays under load are 502s or cut answers, within the limit ($(v failed_relay_max_s) s)" \
    python3 -c 'import json,sys; d=json.loads(sys.argv[1]); sys.exit(not (d["failed_relay_other"] == 0 and d["failed_relay_max_s"] <= 15.5))' "$verdict"
  check "no relay started after eng1 was down failed" eq "$(v failed_relay_started_after_down)" 0
  check "while eng1 was cut, relays went to eng2 ($(v relays_while_cut) relays, $(v relays_while_cut_on_eng1) on eng1)" \
    python3 -c 'import json,sys; d=json.loads(sys.argv[1]); sys.exit(not (d["relays_while_cut"] > 0 and d["relays_while_cut_on_eng1"] == 0))' "$verdict"
  check "after the heal, relays reach eng1 again ($(v relays_after_heal_on_eng1))" gt "$(v relays_after_heal_on_eng1)" 0
  check "no GET failed" eq "$(v gets_failed)" 0
}

# --- 5. A slow network between web and engine hosts ----------------------------------------
# englb's link goes through a vde hub and wirefilter, which delays both directions: every
# packet between a web host and the engines' balancer waits 50 ms +- 10 ms each way.
delay_engines() {
  ip -n "$sw" link add br1 type bridge
  ip -n "$sw" link set br1 up
  ip -n "$sw" link set v-englb nomaster
  ip -n "$sw" link set v-englb master br1
  ip -n "$sw" tuntap add tapa mode tap
  ip -n "$sw" tuntap add tapb mode tap
  ip -n "$sw" link set tapa master br1 up
  ip -n "$sw" link set tapb master br0 up
  ip netns exec "$sw" vde_switch --daemon --hub --tap tapa --sock "$run/vde" </dev/null >"$run/vde.log" 2>&1
  ip netns exec "$sw" setsid -f sh -c "sleep infinity | wirefilter -v $run/vde:tap://tapb -d 50+10" \
    </dev/null >"$run/wirefilter.log" 2>&1
}
undelay_engines() {
  local p
  for p in $(ip netns pids "$sw"); do kill -9 "$p" 2>/dev/null || true; done
  ip -n "$sw" link set v-englb nomaster
  ip -n "$sw" link set v-englb master br0
  ip -n "$sw" link del tapa 2>/dev/null || true
  ip -n "$sw" link del tapb 2>/dev/null || true
  ip -n "$sw" link del br1
}
tcp_counter() { # HOST NAME: a Tcp counter of /proc/net/snmp in HOST's namespace
  inns "$1" awk -v f="$2" '$1 == "Tcp:" && !n { for (i = 2; i <= NF; i++) c[$i] = i; n = 1; next }
                           $1 == "Tcp:" { print $c[f] }' /proc/net/snmp
}
# web1's sockets in TIME-WAIT towards the engines' balancer.
engine_time_wait() { inns web1 ss -Htan state time-wait dst "${addr[englb]}" | wc -l; }
rtt() { # the TCP handshake from HOST to englb, in ms
  inns "$1" curl -s -o /dev/null --max-time 5 -w '%{time_connect}' "http://${addr[englb]}:8002/status" |
    awk '{ printf "%.0f", $1 * 1000 }'
}

scenario5() {
  say "5. 50 ms +- 10 ms each way between web hosts and englb, 64 concurrent relays"
  delay_engines
  local r
  for _ in 1 2 3; do r="${r:-} $(rtt web1)"; done
  say "  round trip web1 -> englb (TCP handshake), idle: $r ms"
  waitfor 10 status_is englb valhalla eng1 UP || true
  local open0 open1 t0 t1 tw0 tw dur
  open0=$(tcp_counter web1 ActiveOpens)
  tw0=$(engine_time_wait)
  t0=$(now)
  start_load s5 2 0
  wrk_run s5 -t 2 -c 64 -d 10s --timeout 16s -s "$here/route_unique.lua" "$lb"
  tw=$(engine_time_wait)
  t1=$(now)
  open1=$(tcp_counter web1 ActiveOpens)
  stop_load s5
  undelay_engines
  dur=$(since "$t0" "$t1")
  local rate s range reuse
  rate=$(python3 -c "import sys; print('%.0f' % ((int(sys.argv[2]) - int(sys.argv[1])) / float(sys.argv[3])))" "$open0" "$open1" "$dur")
  range=$(inns web1 cat /proc/sys/net/ipv4/ip_local_port_range | awk '{ print $2 - $1 + 1 }')
  reuse=$(inns web1 cat /proc/sys/net/ipv4/tcp_tw_reuse)
  s=$(summary "$run/s5.jsonl")
  say "  relays: $(wrk_rate s5) req/s through lb, p50 $(wrk_pct s5 50%), p99 $(wrk_pct s5 99%), errors $(wrk_errors s5)"
  say "  web1: $rate new engine connections/s, $tw sockets in TIME-WAIT towards englb after $dur s ($tw0 before)"
  say "  web1: the ports of one destination ($range, tcp_tw_reuse=$reuse) last $(python3 -c "import sys; r=float(sys.argv[2]); print('%.0f s' % (float(sys.argv[1]) / r) if r else 'for ever')" "$range" "$rate") at this rate;" \
    "TIME-WAIT holds a port 60 s, so the ports run out past $((range / 60)) new connections/s"
  say "  checked relays beside it: $s"
  check "checked answers right under the delay" \
    eq "$(( $(sget "$s" route failed) + $(sget "$s" static failed) + $(sget "$s" healthz failed) ))" 0
}

# --- 6. Scale ------------------------------------------------------------------------------
nginx_conf() {
  cat <<EOF
# The run's directory is root's alone.
user root;
worker_processes $web_workers;
pid $run/nginx-\$H.pid;
error_log $run/nginx-\$H.err;
events { worker_connections 4096; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  sendfile on;
  keepalive_requests 100000;
  server {
    listen 8081;
    root $site/static;
    location = /healthz { return 200 "ok"; }
    location = / { try_files /index.html =404; }
    location /static/ { alias $site/static/; autoindex on; }
  }
}
EOF
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# The CPU time of every process in the given hosts' namespaces, in ticks.
hosts_ticks() {
  local h p t=0 n
  for h in "$@"; do
    for p in $(ip netns pids "$id-$h"); do
      n=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null) && t=$((t + n))
    done
  done
  echo "$t"
}
percent() { # TICKS0 TICKS1 T0 T1: CPU time over wall time, in % of one core
  python3 -c "import sys; print('%.0f' % ((int(sys.argv[2]) - int(sys.argv[1])) / (float(sys.argv[4]) - float(sys.argv[3]))))" "$@"
}

scenario6() {
  say "6. req/s through lb with 1, 2, 3 web hosts: routegate, and nginx in its place"
  local h
  for h in web1 web2 web3; do
    nginx_conf | sed "s/\\\$H/$h/g" >"$run/nginx-$h.conf"
    bg_in "$h" "$run/nginx-$h.out" nginx -c "$run/nginx-$h.conf" -g 'daemon off;'
    pid[nginx_$h]=$!
  done
  for h in web1 web2 web3; do waitfor 10 status_is lb nginx "$h" UP || die "lb: nginx on $h not UP"; done
  local secs=5 table="" be port n r c0 c1 w0 w1 k0 k1 t0 t1 webs
  [ "$cores" -ge 14 ] || secs=3
  for be in routegate nginx; do
    port=80; [ "$be" = nginx ] && port=81
    for n in 1 2 3; do
      for h in web1 web2 web3; do
        if [ "${h#web}" -le "$n" ]; then hacmd lb "set server $be/$h state ready" >/dev/null
        else hacmd lb "set server $be/$h state maint" >/dev/null; fi
      done
      for h in web1 web2 web3; do
        [ "${h#web}" -le "$n" ] && { waitfor 10 status_is lb "$be" "$h" UP || true; }
      done
      webs=$(seq -f 'web%g' 1 "$n")
      # shellcheck disable=SC2086
      c0=$(cpu_ticks "${pid[lb]}"); w0=$(hosts_ticks $webs); t0=$(now)
      # wrk's own CPU time, from the shell's accounting of the child.
      k0=$( { TIMEFORMAT='%U %S'; time wrk_run "s6-$be-$n" -t 4 -c 128 -d "${secs}s" \
        "http://${addr[lb]}:$port/static/style.css"; } 2>&1 | awk '{ printf "%d", ($1 + $2) * 100 }')
      k1=0
      # shellcheck disable=SC2086
      c1=$(cpu_ticks "${pid[lb]}"); w1=$(hosts_ticks $webs); t1=$(now)
      table+=$(printf '\n%-10s %d   %10s   %8s   %5s%%   %5s%%   %5s%%   %s' "$be" "$n" \
        "$(wrk_rate "s6-$be-$n")" "$(wrk_pct "s6-$be-$n" 99%)" "$(percent "$c0" "$c1" "$t0" "$t1")" \
        "$(percent "$w0" "$w1" "$t0" "$t1")" "$(percent "$k1" "$k0" "$t0" "$t1")" \
        "$(wrk_errors "s6-$be-$n")")
    done
    for h in web1 web2 web3; do hacmd lb "set server $be/$h state ready" >/dev/null; done
  done
  for be in routegate nginx; do
    for n in 1 2 3; do
      check "$be, $n hosts: no error" eq "$(wrk_errors "s6-$be-$n")" 0
    done
  done
  say "  GET /static/style.css (800 bytes), wrk -t 4 -c 128 for $secs s; CPU in % of one core:"
  say "  haproxy's, the web hosts' together (routegate or nginx), the client's (wrk)"
  printf '%s\n' "cluster:   server     hosts   req/s        p99     haproxy    webs     wrk   errors$table" | sed '2,$s/^/cluster:   /'
}

for n in $scenarios; do
  t=$(now)
  "scenario$n"
  say "scenario $n took $(since "$t" "$(now)") s"
done

# A sanitizer build reports a memory fault in the instance's log and ends it.
check "no sanitizer report from any routegate" \
  eval '! grep -l -E "^(==[0-9]+==ERROR|SUMMARY): " "$run"/web*.out'
say "all done in $(since "$started" "$(now)") s (load average $(cut -d" " -f1-3 /proc/loadavg))"
echo "cluster: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
