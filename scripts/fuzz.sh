#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a given time, several at once.
#
# Usage: scripts/fuzz.sh [--merge] [seconds] [target...]
#   seconds   time per target (default: $FUZZ_SECONDS, else 120)
#   target    e.g. request_parser (or request_parser_fuzz); default: every target
#   --merge   afterwards, add the new inputs that reach new code to the committed corpora
#             (tests/fuzz/corpus/<target>/), minimised by libFuzzer's merge
# FUZZ_JOBS: targets run at once (default: half the cores, at most the number of targets).
#
# Each target starts from its committed corpus and writes what it finds to build-fuzz/corpus/;
# a failing input lands in build-fuzz/artifacts/<target>/ and makes the script fail. Logs are in
# build-fuzz/logs/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
all=(request_parser_fuzz response_parser_fuzz ranges_fuzz path_fuzz http_date_fuzz env_file_fuzz
     connection_fuzz)

merge=0
seconds=${FUZZ_SECONDS:-120}
targets=()
for arg in "$@"; do
  case "$arg" in
  --merge) merge=1 ;;
  -h | --help) sed -n '2,14p' "$0"; exit 0 ;;
  *[!0-9]*) targets+=("${arg%_fuzz}_fuzz") ;;
  *) seconds=$arg ;;
  esac
done
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
for t in "${targets[@]}"; do
  [ -d "$root/tests/fuzz/corpus/$t" ] || { echo "fuzz: no target $t" >&2; exit 2; }
done

# Longest input per target: enough for the shapes each one reads.
max_len() {
  case "$1" in
  request_parser_fuzz | response_parser_fuzz | env_file_fuzz | connection_fuzz) echo 4096 ;;
  path_fuzz) echo 1024 ;;
  ranges_fuzz) echo 512 ;;
  http_date_fuzz) echo 64 ;;
  esac
}
dict() {
  case "$1" in
  request_parser_fuzz | response_parser_fuzz | connection_fuzz) echo "-dict=$root/tests/fuzz/http.dict" ;;
  esac
}

"$root/scripts/install-deps.sh" clang-14 libclang-rt-14-dev
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DROUTEGATE_FUZZ=ON \
      -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))"

jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 ))}
[ "$jobs" -lt 1 ] && jobs=1
[ "$jobs" -gt ${#targets[@]} ] && jobs=${#targets[@]}
mkdir -p "$build/logs"

run() {
  local t=$1
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  # shellcheck disable=SC2046
  "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$t")" \
    $(dict "$t") -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
    "$build/corpus/$t" "$root/tests/fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1
}

echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
declare -A status
pids=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run "$t" &
  pids+=("$!:$t")
done
for p in "${pids[@]}"; do
  if wait "${p%%:*}"; then status[${p#*:}]=ok; else status[${p#*:}]=failed; fi
done

failed=0
printf '%-22s %-7s %14s %8s\n' target result executions seconds
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  printf '%-22s %-7s %14s %8s\n' "$t" "${status[$t]}" "${execs:-?}" "${took:-?}"
  if [ "${status[$t]}" != ok ]; then
    failed=1
    grep -E 'fuzz check failed|ERROR: |SUMMARY: |Assertion' "$log" | head -3 | sed 's/^/    /'
    ls "$build/artifacts/$t" | sed "s|^|    $build/artifacts/$t/|"
  fi
done

if [ "$merge" -eq 1 ]; then
  for t in "${targets[@]}"; do
    before=$(ls "$root/tests/fuzz/corpus/$t" | wc -l)
    "$build/$t" -merge=1 -max_len="$(max_len "$t")" "$root/tests/fuzz/corpus/$t" "$build/corpus/$t" \
      >"$build/logs/$t.merge.log" 2>&1
    echo "fuzz: $t: $(( $(ls "$root/tests/fuzz/corpus/$t" | wc -l) - before )) inputs merged into tests/fuzz/corpus/$t"
  done
fi
exit "$failed"
