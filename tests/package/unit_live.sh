#!/usr/bin/env bash
# The packaged unit, sandbox and all, run by a real systemd: a throwaway Debian 12 root with
# systemd and the package, booted with systemd-nspawn on this machine's network. The service
# serves, relays to an engine on loopback, sends a large file, reads a private .env handed in as a
# credential (the README's recipe), and runs confined.
#
#   tests/package/unit_live.sh DEB WORKDIR
#
# WORKDIR is the package test's (its cached root). Root only; installs systemd-container if
# missing. Fails, never passes, when it cannot run.
set -euo pipefail

die() { echo "unit live test: FAIL: $*" >&2; exit 1; }
[ $# -eq 2 ] || die "usage: $0 DEB WORKDIR"
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, systemd-nspawn)"
deb=$(realpath "$1")
[ -f "$deb" ] || die "no package at $1"
mkdir -p "$2"
work=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../scripts/install-deps.sh" debootstrap systemd-container python3 util-linux

passed=0
pass() { passed=$((passed + 1)); echo "ok - $*"; }
started=$SECONDS

root=$work/live
nspawn_pid=
engine_pid=
cleanup() {
  set +e
  if [ -n "$engine_pid" ]; then kill "$engine_pid" 2>/dev/null; wait "$engine_pid" 2>/dev/null; fi
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" # nspawn asks the container's systemd to power off
    for _ in $(seq 1 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  if grep -q " ${root}[/ ]" /proc/self/mounts; then
    echo "unit live test: something is still mounted under $root; left in place" >&2
    return
  fi
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
(cleanup)

. "$here/debian_root.sh"
fresh_root "$root" "$work"
cp "$deb" "$root/tmp/routegate.deb"
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends systemd systemd-sysv /tmp/routegate.deb </dev/null \
  >"$work/live-install.log" 2>&1 || { cat "$work/live-install.log" >&2; die "installing systemd and the package"; }
save_archives "$root" "$work"
rm -f "$root/usr/sbin/policy-rc.d"
echo "127.0.0.1 localhost" >"$root/etc/hosts"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
engine_port=$(free_port)

# An engine on loopback that answers every POST with the same route.
python3 -c '
import http.server, sys
class Engine(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = b"{\"trip\":{\"status\":0}}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Engine).serve_forever()
' "$engine_port" &
engine_pid=$!

# The site, and the settings as the README has them: root-only in /etc/routegate/env, handed in
# by LoadCredential=, .env a link to the credential.
site=$root/srv/routegate/static
head -c 3000000 /dev/urandom >"$site/big.bin"
chmod 644 "$site/big.bin"
install -d -m 0700 "$root/etc/routegate"
printf 'PORT=%s\nVALHALLA_URL=http://127.0.0.1:%s/route\n' "$port" "$engine_port" >"$root/etc/routegate/env"
chmod 600 "$root/etc/routegate/env"
ln -sfn /run/credentials/routegate.service/env "$root/srv/routegate/.env"
mkdir -p "$root/etc/systemd/system/routegate.service.d"
printf '[Service]\nLoadCredential=env:/etc/routegate/env\n' >"$root/etc/systemd/system/routegate.service.d/env.conf"

# Boot. Without a systemd on this machine nspawn can neither register nor make a scope.
setsid systemd-nspawn -q --register=no --keep-unit -D "$root" -b --console=read-only \
  >"$work/live-boot.log" 2>&1 &
nspawn_pid=$!
leader=
for _ in $(seq 1 300); do
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$work/live-boot.log" >&2; die "systemd-nspawn exited"; }
  leader=$(pgrep -P "$nspawn_pid" -x systemd || true)
  if [ -n "$leader" ]; then
    state=$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null || true)
    case $state in running | degraded) break ;; esac
  fi
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/live-boot.log" >&2; die "the container's systemd did not start"; }
in_box() { nsenter -t "$leader" -a "$@"; }
pass "the root boots under systemd-nspawn ($(in_box systemctl is-system-running || true))"

in_box systemctl start routegate.service || die "systemctl start routegate: $(in_box systemctl status routegate --no-pager)"
http() { # METHOD PATH -> the whole answer
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf '%s %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}' "$1" "$2" >&3
  cat <&3
  exec 3<&-
}
answer=
for _ in $(seq 1 100); do
  answer=$(http GET /healthz 2>/dev/null) && break
  sleep 0.1
done
journal() { in_box journalctl -u routegate --no-pager -o cat; }
[[ "$answer" == "HTTP/1.1 200 "* ]] && [[ "$answer" == *$'\r\n\r\nok' ]] ||
  { journal >&2; die "/healthz on port $port answered: ${answer:-nothing}"; }
pass "the unit answers /healthz on the port of its credential .env"

route=$(http POST /route)
[[ "$route" == "HTTP/1.1 200 "* ]] && [[ "$route" == *'{"trip":{"status":0}}' ]] ||
  { journal >&2; die "/route answered: $route"; }
pass "it relays /route to the engine on loopback"

exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&3
got=$(sed '1,/^\r$/d' <&3 | sha256sum)
exec 3<&-
[ "$got" = "$(sha256sum <"$site/big.bin")" ] || { journal >&2; die "/big.bin came back different"; }
pass "it sends a 3 MB file whole"

pid=$(in_box systemctl show -p MainPID --value routegate.service)
status=$(in_box cat "/proc/$pid/status")
field() { echo "$status" | awk -v f="$1:" '$1 == f { print $2 }'; }
[ "$(field Uid)" != 0 ] && [ "$(field NoNewPrivs)" = 1 ] && [ "$(field Seccomp)" = 2 ] &&
  [ "$(field CapEff)" = 0000000000000000 ] || die "not confined: $status"
[ "$(in_box systemctl show -p NRestarts --value routegate.service)" = 0 ] || { journal >&2; die "it restarted"; }
pass "it runs as a dynamic user without capabilities, under a system call filter, never restarted"
exposure=$(in_box systemd-analyze security routegate.service --no-pager 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: //p')
echo "  systemd-analyze security in the container: $exposure"

echo "unit live test: $((SECONDS - started)) s"
echo "unit live: $passed passed, 0 failed"
