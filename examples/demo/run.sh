#!/usr/bin/env bash
# Runs the demo: the toy routing engine on port 8002 and routegate in front of it, serving this
# directory's static/. Ctrl-C stops both.
#
#   examples/demo/run.sh path/to/routegate      (make run does this)
#
# PORT sets routegate's port (8080), ENGINE_PORT the demo engine's (8002). When something already
# listens on the engine's port, it is taken to be a routing engine and used instead of the demo's.
# VALHALLA_URL, when set, points routegate at that engine and no demo engine is started.
set -euo pipefail

routegate=$(realpath "${1:?usage: $0 path/to/routegate}")
cd "$(dirname "$0")"
port=${PORT:-8080}
engine_port=${ENGINE_PORT:-8002}
leaflet=/usr/share/javascript/leaflet

if [ ! -f "$leaflet/leaflet.js" ]; then
  echo "run: Leaflet is missing ($leaflet); install Debian's libjs-leaflet (make deps does)." >&2
  exit 1
fi
# The page loads Leaflet from /static/leaflet/: a link to the Debian package, never a copy in git.
ln -sfn "$leaflet" static/leaflet

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

pids=()
declare -A names # pid -> what the demo calls that process
stop() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'echo; echo "run: stopping"; exit 0' INT TERM

if [ -n "${VALHALLA_URL:-}" ]; then
  echo "run: routing requests go to VALHALLA_URL=$VALHALLA_URL"
elif listening "$engine_port"; then
  echo "run: port $engine_port is taken; taking it for a routing engine and using it"
  export VALHALLA_URL="http://127.0.0.1:$engine_port/route"
else
  python3 engine/server.py --port "$engine_port" &
  pids+=($!)
  names[$!]="the demo engine"
  export VALHALLA_URL="http://127.0.0.1:$engine_port/route"
  for _ in $(seq 100); do listening "$engine_port" && break; sleep 0.05; done
  listening "$engine_port" || { echo "run: the demo engine did not start" >&2; exit 1; }
fi

if listening "$port"; then
  echo "run: port $port is taken; choose another one: PORT=8081 make run" >&2
  exit 1
fi
PORT="$port" "$routegate" &
pids+=($!)
names[$!]=routegate
for _ in $(seq 100); do listening "$port" && break; sleep 0.05; done
listening "$port" || { echo "run: routegate did not start" >&2; exit 1; }
echo
echo "    Open http://localhost:$port/ and click a start and a destination. Ctrl-C stops."
echo
# Either process ending ends the demo. `wait -n` returns that process's status, which must not
# end this script before it says which process it was.
status=0
wait -n -p ended "${pids[@]}" || status=$?
if [ "$status" -gt 128 ] && signal=$(kill -l "$status" 2>/dev/null); then
  how="killed by signal $signal"
else
  how="exit status $status"
fi
echo "run: ${names[$ended]} ($ended) ended, $how; stopping the demo" >&2
exit 1
