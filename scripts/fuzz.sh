#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs the .env parser fuzzer.
# Usage: scripts/fuzz.sh [seconds]   (default 120)
set -euo pipefail

seconds=${1:-120}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"

"$root/scripts/install-deps.sh" clang-14 libclang-rt-14-dev

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DROUTEGATE_FUZZ=ON \
      -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" --target env_file_fuzz -j "$(nproc)"

corpus="$build/corpus/env_file"
mkdir -p "$corpus"
# A few seeds so that the fuzzer starts from the syntax instead of from nothing.
printf 'export PORT=8081 # local\n' > "$corpus/export"
printf 'A="x\\ny \\"q\\"" B=2\n' > "$corpus/double"
printf "A='\$B' C=\${A}\$\$D\\\\\$E\n" > "$corpus/refs"
printf '# c\r\nMY VAR : http://h:1/p#f # x\r\n' > "$corpus/crlf"

cd "$build"
./env_file_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -print_final_stats=1 "$corpus"
