#!/usr/bin/env bash
# The systemd unit: `systemd-analyze verify` finds nothing to say (ExecStart pointed at BINARY, the
# manual page of Documentation= found in dist/), and `systemd-analyze security` rates its sandbox
# at 2.0 or less.
#
#   tests/package/unit_check.sh BINARY WORKDIR
set -euo pipefail

die() { echo "unit check: FAIL: $*" >&2; exit 1; }
[ $# -eq 2 ] || die "usage: $0 BINARY WORKDIR"
binary=$(realpath "$1")
[ -x "$binary" ] || die "no binary at $1"
here=$(cd "$(dirname "$0")" && pwd)
dist=$here/../../dist
"$here/../../scripts/install-deps.sh" systemd man-db

work=$2
rm -rf "$work"
mkdir -p "$work/man/man8"
cp "$dist/routegate.8" "$work/man/man8/"
sed "s|^ExecStart=.*|ExecStart=$binary|" "$dist/routegate.service" >"$work/routegate.service"

out=$(MANPATH=$work/man systemd-analyze verify "$work/routegate.service" 2>&1) ||
  { echo "$out" >&2; die "systemd-analyze verify failed"; }
[ -z "$out" ] || { echo "$out" >&2; die "systemd-analyze verify has warnings"; }
echo "ok - systemd-analyze verify dist/routegate.service"

rc=0
out=$(systemd-analyze security --offline=true --threshold=20 "$work/routegate.service" 2>&1) || rc=$?
echo "$out" | grep -E '^(✗|→)' | sed 's/^/  /'
[ $rc -eq 0 ] || die "systemd-analyze security: exposure over 2.0"
echo "ok - systemd-analyze security: $(echo "$out" | sed -n 's/.*Overall exposure level for [^:]*: //p')"
echo "unit: 2 passed, 0 failed"
