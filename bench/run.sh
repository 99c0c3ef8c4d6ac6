#!/usr/bin/env bash
# Benchmarks routegate beside nginx and h2o on the same cores, in one sitting, and prints one
# table of ratios. See bench/README.md. Every process it starts is stopped on the way out.
#
# Environment:
#   QUICK=1          smoke run: 1 round of 2 s per server and row, 1 s warm-up
#   ROUNDS=3         rounds per row, alternating the servers A B C A B C ...
#   DURATION=5       seconds per measured wrk run
#   WARMUP=1         seconds of unmeasured load before a server's first round of a row
#   CONNS=64         wrk connections; WRK_THREADS defaults to the load generator's core count
#   IDLE_CONNS=10000 idle keep-alive connections of workload 4
#   BULK_BYTES=1073741824  size of the uploads and downloads of workload 5
#   WORKLOADS="1 2 3 4 5 6"  which workloads to run
#   BURST_LIGHT=60 BURST_HEAVY=12 BURST_PACK=3  the burst row's light and heavy clients, and the
#                    seconds of light load alone before its first measured window
#   ROUTEGATE_B=PATH a second routegate binary, benched beside the first as "routegate-b"
#   SERVER_CPUS, WRK_CPUS, UPSTREAM_CPUS  override the CPU layout (taskset lists)
#   BUILD_DIR=build  where routegate is built (Release); SKIP_BUILD=1 uses what is there
#   SKIP_INSTALL=1   do not check the Debian packages
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
out=${BENCH_OUT:-$here/out}
fixture=$out/fixture

if [ "${QUICK:-0}" = 1 ]; then
  : "${ROUNDS:=1}" "${DURATION:=2}" "${WARMUP:=1}" # wrk takes whole seconds
fi
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
CONNS=${CONNS:-64}
IDLE_CONNS=${IDLE_CONNS:-10000}
BULK_BYTES=${BULK_BYTES:-1073741824}
WORKLOADS=${WORKLOADS:-"1 2 3 4 5 6"}
BURST_LIGHT=${BURST_LIGHT:-60}
BURST_HEAVY=${BURST_HEAVY:-12}
BURST_PACK=${BURST_PACK:-3}
ROUTEGATE_B=${ROUTEGATE_B:-}
if [ -n "$ROUTEGATE_B" ]; then
  [[ "$ROUTEGATE_B" == /* ]] || ROUTEGATE_B=$PWD/$ROUTEGATE_B
  [ -x "$ROUTEGATE_B" ] || { echo "bench: ROUTEGATE_B=$ROUTEGATE_B is not an executable" >&2; exit 1; }
fi
BUILD_DIR=${BUILD_DIR:-$top/build}
# Servers start in other directories: a relative BUILD_DIR is taken from where the script runs.
[[ "$BUILD_DIR" == /* ]] || BUILD_DIR=$PWD/$BUILD_DIR
routegate=$BUILD_DIR/routegate

log() { printf '%s\n' "$*" >&2; }
die() { log "bench: $*"; exit 1; }
wants() { [[ " $WORKLOADS " == *" $1 "* ]]; }

# ---- processes: each in a process group of its own, all stopped on the way out ----------------
pids=()

cleanup() {
  trap - EXIT INT TERM
  local p
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  pids=()
}
trap cleanup EXIT
trap 'log "bench: interrupted"; exit 130' INT TERM

# start NAME CPUS DIR CMD...: runs CMD in DIR pinned to CPUS, output to $out/NAME.log; sets $started.
start() {
  local name=$1 cpus=$2 dir=$3
  shift 3
  (cd "$dir" && exec setsid taskset -c "$cpus" "$@" >"$out/$name.log" 2>&1 </dev/null) &
  started=$!
  pids+=("$started")
}

# stop PID: ends the process group of PID and reaps it.
stop() {
  local p=$1 keep=() q
  kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  for q in "${pids[@]}"; do [ "$q" = "$p" ] || keep+=("$q"); done
  pids=("${keep[@]}")
}

freePort() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# waitHttp PORT PID: waits until something answers HTTP on PORT, or PID dies.
waitHttp() {
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/healthz" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The process and its children (nginx's workers).
tree() { echo "$1"; pgrep -P "$1" || true; }

# memKiB PID FIELD: FIELD (VmRSS, VmHWM) in KiB summed over PID and its children.
memKiB() {
  local sum=0 p v
  for p in $(tree "$1"); do
    v=$(awk -v f="$2:" '$1 == f { print $2 }' "/proc/$p/status" 2>/dev/null || true)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

# cpuTicks PID: user+system clock ticks used so far by PID and its children.
cpuTicks() {
  local sum=0 p
  for p in $(tree "$1"); do
    sum=$((sum + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$sum"
}

# cpuBusy "CPU LIST": busy, total and interrupt (hard and soft) clock ticks of those CPUs so far,
# from /proc/stat.
cpuBusy() {
  awk -v list="$1" '
    BEGIN { n = split(list, parts, ","); for (i = 1; i <= n; i++) { m = split(parts[i], ab, "-"); for (c = ab[1]; c <= ab[m]; c++) want["cpu" c] = 1 } }
    $1 in want { t = 0; for (i = 2; i <= NF; i++) t += $i; busy += t - $5 - $6; total += t; intr += $7 + $8 }
    END { print busy, total, intr }' /proc/stat
}

# ctxSwitches PID: voluntary and involuntary context switches so far, summed over every thread
# of PID and its children. The kernel keeps these counters anyway: reading them costs the
# measured run nothing.
ctxSwitches() {
  local p files=()
  for p in $(tree "$1"); do files+=(/proc/"$p"/task/*/status); done
  awk '$1 == "voluntary_ctxt_switches:" || $1 == "nonvoluntary_ctxt_switches:" { n += $2 } END { print n + 0 }' \
    "${files[@]}" 2>/dev/null || echo 0
}

# wrkRequests: the number of requests in wrk's output on stdin.
wrkRequests() { awk '/ requests in / { print $1; found = 1 } END { if (!found) print 0 }'; }

fill() { # fill TEMPLATE OUTPUT NAME=VALUE...
  local template=$1 output=$2 args=()
  shift 2
  local kv
  for kv in "$@"; do args+=(-e "s|@${kv%%=*}@|${kv#*=}|g"); done
  sed "${args[@]}" "$template" >"$output"
}

# ---- set-up -------------------------------------------------------------------------------------
if [ "${SKIP_INSTALL:-0}" != 1 ]; then
  # gnuplot-nox draws the chart: it installs beside the build's libboost1.81-dev (matplotlib pulls
  # in scipy and through it libboost-dev 1.74, which conflicts with it).
  "$top/scripts/install-deps.sh" nginx-light h2o wrk curl linux-perf gnuplot-nox
fi
for tool in nginx h2o wrk curl taskset setsid python3 cc; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
# System calls are counted with perf's syscall-entry tracepoint where this kernel lets us.
perfOk=0
if command -v perf >/dev/null && perf stat -x, -e raw_syscalls:sys_enter -o /dev/null true 2>/dev/null; then
  perfOk=1
else
  log "bench: perf cannot count system calls here: that column stays empty"
fi

mkdir -p "$out" "$out/nginx-tmp" "$out/upstream-tmp"
rm -f "$out"/check-* "$out"/wrk-*.txt "$out"/bulk-*.body
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  log "bench: building routegate (Release) in $BUILD_DIR"
  { cmake -S "$top" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$BUILD_DIR" --target routegate -j "$(($(nproc) < 8 ? $(nproc) : 8))"; } >"$out/build.log" 2>&1 ||
    { tail -20 "$out/build.log" >&2; die "building routegate failed (see $out/build.log)"; }
fi
[ -x "$routegate" ] || die "no routegate binary at $routegate"

cc -O2 -o "$out/idle_conns" "$here/idle_conns.c"
cc -O2 -o "$out/paced" "$here/paced.c"
c++ -O2 -std=c++20 -o "$out/floor" "$here/floor.cpp" -pthread

# The fixture: the front-end directory that every server serves.
if [ ! -f "$fixture/.complete" ]; then
  log "bench: creating the fixture in $fixture"
  rm -rf "$fixture"
  mkdir -p "$fixture/static/rot"
  python3 - "$fixture/static" <<'EOF'
import os, sys
d = sys.argv[1]
page = ("<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Route planner</title>\n<link rel=\"stylesheet\" href=\"/static/app.css\">\n"
        "</head>\n<body>\n<div id=\"map\"></div>\n<script src=\"/static/app.js\"></script>\n"
        "</body>\n</html>\n")
open(os.path.join(d, "index.html"), "w").write(page)
line = "console.log('route planner front-end, padding line');\n"
js = (line * (1000 // len(line) + 1))[:999] + "\n"
assert len(js) == 1000
open(os.path.join(d, "app.js"), "w").write(js)
EOF
  head -c 65536 /dev/urandom >"$fixture/static/big.bin"
  head -c 2097152 /dev/urandom >"$fixture/static/mid.bin"
  head -c 10485760 /dev/urandom >"$fixture/static/huge.bin"
  truncate -s "$BULK_BYTES" "$fixture/static/giga.bin"
  for i in $(seq 0 1023); do
    ln "$fixture/static/app.js" "$fixture/static/rot/app-$i.js"
    ln "$fixture/static/big.bin" "$fixture/static/rot/big-$i.bin"
  done
  touch "$fixture/.complete"
fi
# The burst row's 2 MiB file, in fixtures made before it.
[ -f "$fixture/static/mid.bin" ] || head -c 2097152 /dev/urandom >"$fixture/static/mid.bin"
[ "$(stat -c %s "$fixture/static/giga.bin")" = "$BULK_BYTES" ] || truncate -s "$BULK_BYTES" "$fixture/static/giga.bin"

# CPU layout.
read -r -a cpus <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
ncpu=${#cpus[@]}
join() { local IFS=,; echo "$*"; }
# The load generator gets three times the servers' cores where the machine has them, so that wrk
# is not what a row measures; CPUs 0 and 1 stay out of the way of interrupts and housekeeping
# when there are enough CPUs.
if [ "$ncpu" -ge 12 ]; then
  first=$((ncpu >= 14 ? 2 : 0))
  srvDefault=$(join "${cpus[@]:first:2}")
  wrkDefault=$(join "${cpus[@]:first+2:6}")
  upDefault=$(join "${cpus[@]:first+8:4}")
elif [ "$ncpu" -ge 8 ]; then
  srvDefault=$(join "${cpus[@]:2:2}")
  wrkDefault=$(join "${cpus[@]:4:2}")
  upDefault=$(join "${cpus[@]:6:4}")
elif [ "$ncpu" -ge 3 ]; then
  srvDefault=${cpus[0]}
  wrkDefault=${cpus[1]}
  upDefault=$(join "${cpus[@]:2}")
elif [ "$ncpu" -eq 2 ]; then
  srvDefault=${cpus[0]}
  wrkDefault=${cpus[1]}
  upDefault=${cpus[1]}
else
  srvDefault=${cpus[0]}
  wrkDefault=${cpus[0]}
  upDefault=${cpus[0]}
fi
SERVER_CPUS=${SERVER_CPUS:-$srvDefault}
WRK_CPUS=${WRK_CPUS:-$wrkDefault}
UPSTREAM_CPUS=${UPSTREAM_CPUS:-$upDefault}
countCpus() { python3 -c 'import sys
n=0
for part in sys.argv[1].split(","):
    a,_,b=part.partition("-"); n+=int(b or a)-int(a)+1
print(n)' "$1"; }
WRK_THREADS=${WRK_THREADS:-$(countCpus "$WRK_CPUS")}
upWorkers=$(countCpus "$UPSTREAM_CPUS")

# Room for the idle connections: the servers and the client each hold IDLE_CONNS descriptors.
ulimit -Hn 65536 2>/dev/null || true
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" -lt $((IDLE_CONNS + 256)) ]; then
  IDLE_CONNS=$(($(ulimit -n) - 256))
  log "bench: open-file limit $(ulimit -n): holding only $IDLE_CONNS idle connections"
fi

user=$(id -un)
results=$out/results.tsv
: >"$results"
: >"$out/syscalls.tsv"
: >"$out/rows.tsv"
: >"$out/memory.tsv"
model=$(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -1)

{
  echo "machine: $model, $ncpu CPUs; $(uname -sr)"
  echo "CPU layout: servers on CPUs $SERVER_CPUS; wrk ($WRK_THREADS threads, $CONNS connections) on $WRK_CPUS; upstream ($upWorkers nginx workers) on $UPSTREAM_CPUS"
  echo "rounds: $ROUNDS x ${DURATION}s per server and row, alternating servers; ${WARMUP}s warm-up"
  echo "peers: $(nginx -v 2>&1 | sed 's/.*: //'), $(h2o -v | head -1), routegate $(git -C "$top" describe --always --dirty 2>/dev/null || echo '?')"
  [ -z "$ROUTEGATE_B" ] || echo "routegate-b: $ROUTEGATE_B"
} >"$out/header.txt"
cat "$out/header.txt" >&2
# What table.py needs to judge the layout and the load generator's busy time.
printf 'server_cpus\t%s\nwrk_cpus\t%s\nconns\t%s\n' "$(countCpus "$SERVER_CPUS")" "$(countCpus "$WRK_CPUS")" "$CONNS" >"$out/layout.tsv"

# ---- the fixed-answer upstream --------------------------------------------------------------
uport=$(freePort)
fill "$here/upstream/nginx-upstream.conf.in" "$out/upstream.conf" \
  USER="$user" OUT="$out" UPORT="$uport" WORKERS="$upWorkers"
start upstream "$UPSTREAM_CPUS" "$out" nginx -e "$out/upstream-error.log" -c "$out/upstream.conf"
upstreamPid=$started
waitHttp "$uport" "$upstreamPid" || die "the upstream did not start (see $out/upstream.log)"

# ---- servers --------------------------------------------------------------------------------
declare -A port pid

startRoutegate() { # startRoutegate NAME VALHALLA_URL [BINARY]
  local p
  p=$(freePort)
  start "$1" "$SERVER_CPUS" "$fixture" env PORT="$p" VALHALLA_URL="$2" "${3:-$routegate}"
  port[$1]=$p
  pid[$1]=$started
  waitHttp "$p" "$started" || { log "bench: $1 did not start (see $out/$1.log)"; return 1; }
}

# The peers' upstream pools: "usual" as an operator deploys them, "pool2" under routegate's pool
# contract (at most 2 idle connections to the engine in all; see peers/).
startNginx() { # startNginx NAME [usual|pool2]
  local p keepalive=64
  [ "${2:-usual}" = pool2 ] && keepalive=1
  p=$(freePort)
  fill "$here/peers/nginx.conf.in" "$out/$1.conf" USER="$user" OUT="$out" PORT="$p" UPORT="$uport" ROOT="$fixture" \
    KEEPALIVE="$keepalive"
  start "$1" "$SERVER_CPUS" "$out" nginx -e "$out/$1-error.log" -c "$out/$1.conf"
  port[$1]=$p
  pid[$1]=$started
  waitHttp "$p" "$started" || die "$1 did not start (see $out/$1.log)"
}

startH2o() { # startH2o NAME [usual|pool2]
  local p pool=
  [ "${2:-usual}" = pool2 ] && pool="proxy.timeout.keepalive: 0"
  p=$(freePort)
  fill "$here/peers/h2o.conf.in" "$out/$1.conf" USER="$user" OUT="$out" NAME="$1" PORT="$p" UPORT="$uport" ROOT="$fixture" \
    PROXY_POOL="$pool"
  start "$1" "$SERVER_CPUS" "$out" h2o -c "$out/$1.conf"
  port[$1]=$p
  pid[$1]=$started
  waitHttp "$p" "$started" || die "$1 did not start (see $out/$1.log)"
}

# The floor (floor.cpp): no server, only the system calls a row needs, on the servers' cores.
startFloor() { # startFloor answer|relay
  local p
  p=$(freePort)
  if [ "$1" = relay ]; then
    start floor "$SERVER_CPUS" "$out" "$out/floor" relay "$p" "$(countCpus "$SERVER_CPUS")" "$uport"
  else
    start floor "$SERVER_CPUS" "$out" "$out/floor" answer "$p" "$(countCpus "$SERVER_CPUS")"
  fi
  port[floor]=$p
  pid[floor]=$started
  waitHttp "$p" "$started" || die "the floor did not start (see $out/floor.log)"
}

# check SERVER PATH SIZE [curl args]: the server answers PATH with 200 and SIZE body bytes.
check() {
  local s=$1 path=$2 size=$3 got
  shift 3
  got=$(curl -s -o /dev/null --max-time 30 -w '%{http_code} %{size_download}' "$@" "http://127.0.0.1:${port[$s]}$path" || true)
  [ "$got" = "200 $size" ] && return 0
  log "bench: $s answers $path with '$got' (status, bytes), not '200 $size': row skipped for it"
  echo "$got" >"$out/check-$s"
  return 1
}

# The connections of the current row (ROW_CONNS overrides CONNS for one row), and wrk's
# threads, never more than its connections.
rowConns() { echo "${ROW_CONNS:-$CONNS}"; }
wrkThreads() { local c; c=$(rowConns); echo $((WRK_THREADS < c ? WRK_THREADS : c)); }

# measure ROW SERVER ROUND URL_PORT PATH [wrk args]: one wrk run, one line of results.
measure() {
  local row=$1 s=$2 round=$3 p=$4 path=$5
  shift 5
  local before after text genBefore genAfter srvBefore srvAfter csBefore csAfter spid=${pid[$s]:-$upstreamPid}
  before=$(cpuTicks "$spid")
  csBefore=$(ctxSwitches "$spid")
  genBefore=$(cpuBusy "$WRK_CPUS")
  srvBefore=$(cpuBusy "$SERVER_CPUS")
  # `times` in the same subshell: the user and system time of wrk, which ran as its child.
  text=$(taskset -c "$WRK_CPUS" wrk -t"$(wrkThreads)" -c"$(rowConns)" -d"${DURATION}s" --latency "$@" "http://127.0.0.1:$p$path" 2>&1 || true; times)
  srvAfter=$(cpuBusy "$SERVER_CPUS")
  genAfter=$(cpuBusy "$WRK_CPUS")
  csAfter=$(ctxSwitches "$spid")
  after=$(cpuTicks "$spid")
  echo "$text" >"$out/wrk-$row-$s-$round.txt"
  # Two views of the load generator's cores: how busy they were with anything (other work on a
  # shared machine included), and how busy wrk kept them (its own time and the interrupt work on
  # its cores, where the kernel does much of the sending) out of what its threads can use.
  local gen own cap=$(($(wrkThreads) < $(countCpus "$WRK_CPUS") ? $(wrkThreads) : $(countCpus "$WRK_CPUS")))
  read -r gen own < <(awk -v a="$genBefore" -v b="$genAfter" -v n="$(countCpus "$WRK_CPUS")" -v hz="$(getconf CLK_TCK)" \
        -v t="$(tail -1 <<<"$text")" '
    function secs(v) { split(v, ms, "m"); return ms[1] * 60 + ms[2] }
    BEGIN { split(a, x, " "); split(b, y, " "); split(t, w, " ")
            if (y[2] <= x[2]) { print 0, 0; exit }
            wall = (y[2] - x[2]) / n / hz
            printf "%.0f %.0f\n", (y[1] - x[1]) * 100 * n / (y[2] - x[2]), (secs(w[1]) + secs(w[2]) + (y[3] - x[3]) / hz) * 100 / wall }')
  # Other work on the servers' cores: their busy time less the interrupt work and the server's
  # own time (the direct rows measure the upstream, which has cores of its own: nothing to take).
  local other ownTicks=0
  [ -n "${pid[$s]:-}" ] && ownTicks=$((after - before))
  other=$(awk -v a="$srvBefore" -v b="$srvAfter" -v n="$(countCpus "$SERVER_CPUS")" -v hz="$(getconf CLK_TCK)" \
          -v own="$ownTicks" '
    BEGIN { split(a, x, " "); split(b, y, " "); if (y[2] <= x[2]) { print 0; exit }
            wall = (y[2] - x[2]) / n / hz; v = (y[1] - x[1] - (y[3] - x[3]) - own) * 100 / hz / wall
            printf "%.0f\n", v < 0 ? 0 : v }')
  awk -v row="$row" -v srv="$s" -v round="$round" -v cpu=$(((after - before) * 100 / $(getconf CLK_TCK))) -v dur="$DURATION" -v gen="$gen" \
      -v cs=$((csAfter - csBefore)) -v own="$own" -v cap=$((cap * 100)) -v other="$other" '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /m$/) return v * 60e6; if (v ~ /s$/) return v * 1e6; return v }
    / requests in / { reqs = $1 }
    /Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = us($2) }
    $1 == "99%" { p99 = us($2) }
    /Non-2xx/ { err += $NF }
    /Socket errors/ { gsub(/,/, ""); err += $4 + $6 + $8 + $10 }
    END { printf "%s\t%s\t%s\t%.0f\t%.1f\t%.1f\t%d\t%.0f\t%s\t%d\t%d\t%s\t%s\t%s\n", row, srv, round, rps, p50, p99, err, cpu / dur, gen, reqs, cs, own, cap, other }
  ' <<<"$text" >>"$results"
}

# warmUp ROW SERVER PATH [wrk args]: the unmeasured load before a server's first round of a row,
# which is also where its system calls are counted (perf stat on the syscall-entry tracepoint).
# Counting there keeps the tracepoint out of the measured rounds: while it is on, every system
# call on the machine takes the slow entry path (about 0.2 us more each here), wrk's included.
warmUp() {
  local row=$1 s=$2 path=$3 spid counter= text calls
  shift 3
  spid=${pid[$s]:-$upstreamPid}
  if [ "$perfOk" = 1 ]; then
    perf stat -x, -e raw_syscalls:sys_enter -o "$out/perf-$row-$s.txt" -p "$(tree "$spid" | paste -sd,)" >/dev/null 2>&1 &
    counter=$!
    sleep 0.3 # perf attaches to every thread before wrk starts
  fi
  text=$(taskset -c "$WRK_CPUS" wrk -t"$(wrkThreads)" -c"$(rowConns)" -d"${WARMUP}s" "$@" "http://127.0.0.1:${port[$s]}$path" 2>&1) || true
  [ -n "$counter" ] || return 0
  kill -INT "$counter" 2>/dev/null || true
  wait "$counter" 2>/dev/null || true
  calls=$(awk -F, '$3 == "raw_syscalls:sys_enter" && $1 ~ /^[0-9]+$/ { print $1 }' "$out/perf-$row-$s.txt" 2>/dev/null)
  printf '%s\t%s\t%s\t%s\n' "$row" "$s" "$(wrkRequests <<<"$text")" "${calls:-0}" >>"$out/syscalls.tsv"
}

# row ID "LABEL" PATH SIZE "SERVERS" [wrk args]: alternating rounds over SERVERS for one row.
row() {
  local id=$1 text=$2 path=$3 size=$4 servers=$5
  shift 5
  printf '%s\t%s\n' "$id" "$text" >>"$out/rows.tsv"
  local ok=() s checkPath=$path curlArgs=()
  [ -n "${ROTATE_PREFIX:-}" ] && checkPath=$ROTATE_PREFIX"7"$ROTATE_SUFFIX
  [[ "$id" == route* ]] && curlArgs=(-X POST -H 'Content-Type: application/json' --data-binary "@$out/route-body.json")
  for s in $servers; do
    if check "$s" "$checkPath" "$size" "${curlArgs[@]}"; then
      ok+=("$s")
    else
      printf '%s\t%s\t-\t0\t0\t0\t-1\t0\t0\t0\t0\t0\t0\t0\n' "$id" "$s" >>"$results"
    fi
  done
  log "bench: $text: ${ok[*]:-nothing to measure}"
  local r
  for r in $(seq "$ROUNDS"); do
    for s in "${ok[@]}"; do
      if [ "$r" = 1 ] && [ "$WARMUP" != 0 ]; then
        warmUp "$id" "$s" "$path" "$@"
      fi
      measure "$id" "$s" "$r" "${port[$s]}" "$path" "$@"
    done
  done
}

sed -n "s/^wrk.body = '\(.*\)'$/\1/p" "$here/post_route.lua" | tr -d '\n' >"$out/route-body.json"
[ "$(stat -c %s "$out/route-body.json")" = 300 ] || die "the route body is not 300 bytes"

if wants 1 || wants 2 || wants 3; then
  startRoutegate routegate "http://127.0.0.1:$uport/route" || true
  startNginx nginx
  startH2o h2o
  peers="routegate nginx h2o"
  if [ -n "$ROUTEGATE_B" ] && startRoutegate routegate-b "http://127.0.0.1:$uport/route" "$ROUTEGATE_B"; then
    peers="routegate routegate-b nginx h2o"
  fi
  indexSize=$(stat -c %s "$fixture/static/index.html")
  if wants 1; then
    startFloor answer
    row healthz "GET /healthz" /healthz 2 "$peers floor"
    stop "${pid[floor]}"
  fi
  if wants 2; then
    row appjs "GET /static/app.js (1,000 B)" /static/app.js 1000 "$peers"
    row bigbin "GET /static/big.bin (64 KiB)" /static/big.bin 65536 "$peers"
    row hugebin "GET /static/huge.bin (10 MiB)" /static/huge.bin 10485760 "$peers"
    row index "GET / (index.html)" / "$indexSize" "$peers"
    export ROTATE_PREFIX=/static/rot/app- ROTATE_SUFFIX=.js
    row appjs-rot "GET /static/app.js, 1,024 names (no open-file cache)" /static/rot/app-0.js 1000 "$peers" -s "$here/rotate.lua"
    export ROTATE_PREFIX=/static/rot/big- ROTATE_SUFFIX=.bin
    row bigbin-rot "GET /static/big.bin, 1,024 names (no open-file cache)" /static/rot/big-0.bin 65536 "$peers" -s "$here/rotate.lua"
    unset ROTATE_PREFIX ROTATE_SUFFIX
  fi
  if wants 3; then
    port[upstream]=$uport
    row route "POST /route (300 B in, 1 KiB out), usual pools" /route 1024 "$peers upstream" -s "$here/post_route.lua"
    # Two connections, which the relay's idle pool (2 per host) keeps all reused: the relay's own
    # cost per exchange, apart from the dialling that the pool limit causes at 64.
    startFloor relay
    ROW_CONNS=2 row route-c2 "POST /route, 2 connections, usual pools" /route 1024 "$peers floor upstream" -s "$here/post_route.lua"
    # The same two loads with every server under routegate's pool contract: at most 2 idle
    # connections to the engine in all. These are the like-for-like relay rows; the rows above
    # compare with the peers' pools as usually deployed. routegate's pool is the same in both.
    stop "${pid[nginx]}"
    stop "${pid[h2o]}"
    startNginx nginx pool2
    startH2o h2o pool2
    row route-pool2 "POST /route, same pool (2 idle in all)" /route 1024 "$peers" -s "$here/post_route.lua"
    ROW_CONNS=2 row route-c2-pool2 "POST /route, 2 connections, same pool (2 idle in all)" /route 1024 "$peers floor" -s "$here/post_route.lua"
    stop "${pid[floor]}"
  fi
  for s in routegate routegate-b nginx h2o; do [ -n "${pid[$s]:-}" ] && stop "${pid[$s]}"; done
fi

# ---- workload 4: idle keep-alive connections --------------------------------------------------
# idleRun SERVER: resident memory before and with IDLE_CONNS idle connections.
idleRun() {
  local s=$1 before after client ready=
  curl -s -o /dev/null "http://127.0.0.1:${port[$s]}/healthz"
  sleep 0.5
  before=$(memKiB "${pid[$s]}" VmRSS)
  start "idle-$s" "$WRK_CPUS" "$out" "$out/idle_conns" 127.0.0.1 "${port[$s]}" "$IDLE_CONNS" /healthz
  client=$started
  for _ in $(seq 600); do
    grep -q '^ready' "$out/idle-$s.log" 2>/dev/null && { ready=1; break; }
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    log "bench: the idle client failed against $s: $(cat "$out/idle-$s.log")"
    printf 'idle\t%s\t%s\t-\t-\n' "$s" "$before" >>"$out/memory.tsv"
  else
    sleep 1
    after=$(memKiB "${pid[$s]}" VmRSS)
    printf 'idle\t%s\t%s\t%s\t%s\n' "$s" "$before" "$after" "$IDLE_CONNS" >>"$out/memory.tsv"
  fi
  stop "$client"
  stop "${pid[$s]}"
}

if wants 4; then
  log "bench: $IDLE_CONNS idle keep-alive connections"
  if startRoutegate routegate-idle "http://127.0.0.1:$uport/route"; then idleRun routegate-idle; fi
  if [ -n "$ROUTEGATE_B" ] && startRoutegate routegate-b-idle "http://127.0.0.1:$uport/route" "$ROUTEGATE_B"; then
    idleRun routegate-b-idle
  fi
  startNginx nginx-idle
  idleRun nginx-idle
fi

# ---- workload 5: peak memory while moving BULK_BYTES ----------------------------------------
# bulkRun WHAT VALHALLA_URL PATH BODY_FILE CURL_ARGS...: one transfer through a fresh routegate.
bulkRun() {
  local what=$1 url=$2 path=$3 body=$4 got
  shift 4
  startRoutegate "routegate-$what" "$url" || { printf 'bulk\t%s\t-\t-\n' "$what" >>"$out/memory.tsv"; return; }
  local s=routegate-$what start=$SECONDS
  local baseline
  baseline=$(memKiB "${pid[$s]}" VmHWM)
  got=$(taskset -c "$WRK_CPUS" curl -s --max-time 600 -w '%{http_code}\t%{size_download}\t%{size_upload}\t%{time_total}' "$@" \
        -o "$body" "http://127.0.0.1:${port[$s]}$path" || true)
  local answer=
  [ "$body" != /dev/null ] && answer=$(head -c 100 "$body")
  printf 'bulk\t%s\t%s\t%s\t%s\t%s\n' "$what" "$baseline" "$(memKiB "${pid[$s]}" VmHWM)" "$got" "$answer" >>"$out/memory.tsv"
  stop "${pid[$s]}"
}

if wants 5; then
  log "bench: moving $BULK_BYTES bytes through routegate"
  bport=$(freePort)
  start bulk-upstream "$UPSTREAM_CPUS" "$out" python3 "$here/upstream/bulk.py" "$bport" "$BULK_BYTES"
  bulkPid=$started
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$bport/upload" && break; sleep 0.1; done
  bulkRun upload "http://127.0.0.1:$bport/upload" /route "$out/bulk-upload.body" \
    -X POST -H 'Content-Type: application/octet-stream' -H 'Expect:' -T "$fixture/static/giga.bin"
  bulkRun download "http://127.0.0.1:$bport/download" /route /dev/null -X POST
  bulkRun static "http://127.0.0.1:$bport/download" /static/giga.bin /dev/null
  stop "$bulkPid"
fi

# ---- workload 6: light clients beside a burst of heavy ones --------------------------------------
# burstRun SERVER ROUND: BURST_LIGHT paced keep-alive clients (paced.c: GET /static/app.js every
# 100 ms each) on one set of connections throughout: BURST_PACK seconds alone unmeasured (the
# light phase in which a balancer may pack them), DURATION seconds alone measured, then
# DURATION seconds measured while BURST_HEAVY wrk connections pull the 2 MiB file and multipart
# range answers of it back to back (heavy.lua). One line per window in burst.tsv.
burstRun() {
  local s=$1 round=$2 ctl=$out/burst.ctl client heavy fd ready= res
  res=$out/burst-$s-$round.txt
  rm -f "$ctl"
  mkfifo "$ctl"
  (exec setsid taskset -c "$WRK_CPUS" "$out/paced" 127.0.0.1 "${port[$s]}" "$BURST_LIGHT" 100 /static/app.js \
     $((BURST_PACK + 2 * DURATION + 30)) <"$ctl" >"$res" 2>"$out/burst-$s-$round.log") &
  client=$!
  pids+=("$client")
  exec {fd}>"$ctl"
  for _ in $(seq 100); do
    grep -q '^ready' "$res" 2>/dev/null && { ready=1; break; }
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    log "bench: the light clients failed against $s: $(cat "$out/burst-$s-$round.log")"
    exec {fd}>&-
    stop "$client"
    return
  fi
  sleep "$BURST_PACK"
  echo "mark alone" >&"$fd"
  sleep "$DURATION"
  echo stop >&"$fd"
  local heavyThreads=$((WRK_THREADS < BURST_HEAVY ? WRK_THREADS : BURST_HEAVY))
  (exec setsid taskset -c "$WRK_CPUS" wrk -t"$heavyThreads" -c"$BURST_HEAVY" -d"$((DURATION + 2))s" --latency \
     -s "$here/heavy.lua" "http://127.0.0.1:${port[$s]}/static/mid.bin" >"$out/wrk-burst-heavy-$s-$round.txt" 2>&1) &
  heavy=$!
  pids+=("$heavy")
  sleep 1 # the heavy connections are open and busy before the window opens
  echo "mark beside" >&"$fd"
  sleep "$DURATION"
  echo end >&"$fd"
  exec {fd}>&-
  for _ in $(seq 100); do kill -0 "$client" 2>/dev/null || break; sleep 0.1; done
  stop "$client"
  for _ in $(seq 100); do kill -0 "$heavy" 2>/dev/null || break; sleep 0.1; done
  stop "$heavy"
  rm -f "$ctl"
  local heavyRps
  heavyRps=$(awk '/Requests\/sec:/ { print $2 }' "$out/wrk-burst-heavy-$s-$round.txt")
  awk -v s="$s" -v r="$round" -v h="${heavyRps:-0}" '$1 == "window" {
        printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", s, r, $2, $4, $6, $8, $10, $12, ($2 == "beside" ? h : "-") }' \
    "$res" >>"$out/burst.tsv"
}

# checkRange SERVER: the server answers the heavy clients' multipart range request with 206.
checkRange() {
  local got
  got=$(curl -s -o /dev/null --max-time 30 -w '%{http_code} %{content_type}' \
    -H "Range: $(sed -n 's/^local ranges = "\(.*\)"$/\1/p; s/^  \.\. "\(.*\)"$/\1/p' "$here/heavy.lua" | tr -d '\n')" \
    "http://127.0.0.1:${port[$1]}/static/mid.bin" || true)
  [[ "$got" == "206 multipart/byteranges"* ]] && return 0
  log "bench: $1 answers the multipart range request with '$got', not 206 multipart/byteranges: burst row skipped for it"
  return 1
}

if wants 6; then
  log "bench: $BURST_LIGHT light clients every 100 ms, alone and beside $BURST_HEAVY heavy ones"
  : >"$out/burst.tsv"
  burstServers="routegate nginx h2o"
  [ -n "$ROUTEGATE_B" ] && burstServers="routegate routegate-b nginx h2o"
  for r in $(seq "$ROUNDS"); do
    for s in $burstServers; do
      # A fresh process each round: the light phase, not an earlier row, is what placed the clients.
      case $s in
        routegate) startRoutegate "$s" "http://127.0.0.1:$uport/route" || continue ;;
        routegate-b) startRoutegate "$s" "http://127.0.0.1:$uport/route" "$ROUTEGATE_B" || continue ;;
        nginx) startNginx "$s" ;;
        h2o) startH2o "$s" ;;
      esac
      if check "$s" /static/mid.bin 2097152 && checkRange "$s"; then
        burstRun "$s" "$r"
      fi
      stop "${pid[$s]}"
    done
  done
fi

stop "$upstreamPid"
python3 "$here/table.py" "$out" | tee "$out/table.md"
