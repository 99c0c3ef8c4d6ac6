#!/usr/bin/env bash
# The Debian package's life on a fresh Debian 12, in a throwaway root (never on this machine):
# install, deploy a front-end, an unattended upgrade to a build whose placeholder changed, the
# upgraded binary serving, purge; then the upgrade from 0.1.0, whose page in /srv was a conffile.
# Also lintian on the package (an error fails).
#
#   tests/package/run.sh DEB WORKDIR
#
# WORKDIR keeps a pristine debootstrapped root (cache/) and the downloaded packages between runs;
# each run unpacks a fresh root from it and removes it at the end, also when interrupted. Root
# only; installs debootstrap and lintian if missing. Fails, never passes, when it cannot run.
set -euo pipefail

die() { echo "package test: FAIL: $*" >&2; exit 1; }
[ $# -eq 2 ] || die "usage: $0 DEB WORKDIR"
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot, mount)"
deb=$(realpath "$1")
[ -f "$deb" ] || die "no package at $1"
mkdir -p "$2"
work=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../scripts/install-deps.sh" debootstrap lintian dpkg-dev python3

passed=0
pass() { passed=$((passed + 1)); echo "ok - $*"; }
started=$SECONDS

root=$work/root
server_pid=
cleanup() {
  set +e
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  if mountpoint -q "$root/proc"; then umount "$root/proc" || umount -l "$root/proc"; fi
  if grep -q " ${root}[/ ]" /proc/self/mounts; then
    echo "package test: something is still mounted under $root; left in place" >&2
    return
  fi
  # --one-file-system: never into a mount that survived.
  rm -rf --one-file-system "$root" "$work/upgrade" "$work/legacy"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
(cleanup) # a root left by a run that was killed hard

# --- lintian -----------------------------------------------------------------------------------
lintian_out=$(lintian --fail-on error "$deb" 2>&1) || {
  echo "$lintian_out" >&2
  die "lintian reports errors"
}
[ -n "$lintian_out" ] && echo "$lintian_out" | sed 's/^/lintian: /'
pass "lintian: no error"

# --- the upgrade: this build with a changed placeholder, a higher version and another binary ---
version=$(dpkg-deb -f "$deb" Version)
new_version=$version+upgradetest1
dpkg-deb -R "$deb" "$work/upgrade"
echo "<!-- the placeholder of $new_version -->" >>"$work/upgrade/usr/share/routegate/static/index.html"
# Bytes past the end of the ELF image: the binary runs the same and is told apart by its hash.
echo "routegate upgrade test $new_version" >>"$work/upgrade/usr/bin/routegate"
sed -i "s/^Version: .*/Version: $new_version/" "$work/upgrade/DEBIAN/control"
(cd "$work/upgrade" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
new_deb=$work/routegate_${new_version}_upgrade.deb
dpkg-deb --root-owner-group -b "$work/upgrade" "$new_deb" >/dev/null

# --- a fresh Debian 12 root ----------------------------------------------------------------------
. "$here/debian_root.sh"
fresh_root "$root" "$work"
mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/old.deb"
cp "$new_deb" "$root/tmp/new.deb"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

site=$root/srv/routegate/static
# The web root and .env, one line per file: its path and its hash.
snapshot() { (cd "$root/srv/routegate" && find . -mindepth 1 -printf '%y %m %p\n' | sort &&
                find . -type f -print0 | sort -z | xargs -0 sha256sum); }

# --- 1. install ----------------------------------------------------------------------------------
in_root apt-get install -y --no-install-recommends /tmp/old.deb </dev/null >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; die "apt-get install of $version"; }
save_archives "$root" "$work"
pass "installs $version"
[ "$(ls -A "$site")" = index.html ] || die "the fresh web root holds $(ls -A "$site"), not the placeholder"
cmp -s "$site/index.html" "$root/usr/share/routegate/static/index.html" ||
  die "the web root's index.html is not the placeholder"
pass "the placeholder fills the empty web root"
dpkg-query --admindir="$root/var/lib/dpkg" -L routegate | grep -q '^/srv' &&
  die "the package owns files in /srv"
[ -z "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}' routegate)" ] ||
  die "the package has conffiles"
pass "the package owns nothing in /srv and has no conffile"
zcat "$root/usr/share/man/man8/routegate.8.gz" | grep -q '^\.SH EXIT STATUS' || die "no manual page"
pass "routegate(8) is installed"

# --- 2. the operator deploys a front-end ---------------------------------------------------------
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '<!doctype html><title>the route planner</title>\n' >"$site/index.html"
mkdir -p "$site/assets"
printf 'console.log("planner");\n' >"$site/assets/app.js"
printf 'body { margin: 0 }\n' >"$site/assets/app.css"
printf '# the operator'\''s settings\nPORT=%s\nVALHALLA_URL=http://127.0.0.1:9/route\n' "$port" \
  >"$root/srv/routegate/.env"
before=$(snapshot)

# --- 3. the unattended upgrade -------------------------------------------------------------------
rc=0
in_root apt-get install -y /tmp/new.deb </dev/null >"$work/upgrade.log" 2>&1 || rc=$?
[ $rc -eq 0 ] || { cat "$work/upgrade.log" >&2; die "apt-get install -y ./new.deb </dev/null exited $rc"; }
pass "the unattended upgrade to $new_version exits 0"
status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' routegate)
[ "$status" = "install ok installed $new_version" ] || die "after the upgrade: $status"
pass "the upgraded package is configured"

# --- 4. what the upgrade left ---------------------------------------------------------------------
after=$(snapshot)
[ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after") >&2 || true; die "the upgrade changed /srv/routegate"; }
pass "the deployed front-end and .env are untouched, nothing stray in the web root"
stray=$(find "$root/srv" "$root/usr/share/routegate" -name '*.dpkg-*' -o -name '*.ucf-*' -o -name '*.routegate-keep')
[ -z "$stray" ] || die "stray files: $stray"
cmp -s "$root/usr/share/routegate/static/index.html" "$work/upgrade/usr/share/routegate/static/index.html" ||
  die "the shipped placeholder is not the upgrade's"
pass "the upgrade's placeholder lands in /usr/share/routegate only"

# The service, started by hand as an unprivileged user in its working directory (no systemd in a
# chroot); the port and engine come from the operator's .env.
chroot --userspec=nobody:nogroup "$root" /usr/bin/env -i PATH=/usr/bin:/bin \
  /bin/sh -c 'cd /srv/routegate && exec /usr/bin/routegate' 2>"$work/service.log" &
server_pid=$!
http_get() { # PATH -> the whole answer
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' "$1" >&3
  cat <&3
  exec 3<&-
}
answer=
for _ in $(seq 1 100); do
  answer=$(http_get /healthz 2>/dev/null) && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[[ "$answer" == "HTTP/1.1 200 "* ]] && [[ "$answer" == *$'\r\n\r\nok' ]] ||
  { cat "$work/service.log" >&2; die "/healthz on port $port answered: ${answer:-nothing}"; }
cmp -s "/proc/$server_pid/exe" "$work/upgrade/usr/bin/routegate" ||
  die "the process serving is not the upgraded binary"
pass "the upgraded binary answers /healthz on 127.0.0.1:$port"
grep -q "Listening on :$port" "$work/service.log" || die "no start line: $(cat "$work/service.log")"
page=$(http_get /)
[[ "$page" == *"<title>the route planner</title>"* ]] || die "/ is not the operator's page: $page"
pass "it serves the operator's page at /"
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=

# --- 5. purge -------------------------------------------------------------------------------------
in_root apt-get purge -y routegate </dev/null >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; die "apt-get purge"; }
[ -z "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' routegate 2>/dev/null)" ] ||
  [ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Status}' routegate)" = not-installed ] ||
  die "routegate is still known to dpkg after purge"
[ ! -e "$root/usr/bin/routegate" ] && [ ! -e "$root/usr/share/routegate" ] || die "purge left the package's files"
after_purge=$(snapshot)
[ "$before" = "$after_purge" ] ||
  { diff <(echo "$before") <(echo "$after_purge") >&2 || true; die "purge changed /srv/routegate"; }
pass "purge removes the package and leaves the operator's files"

# --- 6. from a package of 0.1.0, which shipped the page in /srv as a conffile ----------------------
# Rebuilt from this one: the placeholder back in /srv/routegate/static as a conffile, no scripts
# that know better.
legacy=$work/legacy
dpkg-deb -R "$deb" "$legacy"
mkdir -p "$legacy/srv/routegate/static"
mv "$legacy/usr/share/routegate/static/index.html" "$legacy/srv/routegate/static/index.html"
rm -rf "$legacy/usr/share/routegate" "$legacy/DEBIAN/preinst"
printf '#!/bin/sh\nexit 0\n' >"$legacy/DEBIAN/postinst"
echo /srv/routegate/static/index.html >"$legacy/DEBIAN/conffiles"
sed -i 's/^Version: .*/Version: 0.1.0/' "$legacy/DEBIAN/control"
(cd "$legacy" && find usr srv -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$legacy" "$root/tmp/legacy.deb" >/dev/null
rm -r "$root/srv/routegate"
in_root apt-get install -y --no-install-recommends /tmp/legacy.deb </dev/null >"$work/legacy.log" 2>&1 ||
  { cat "$work/legacy.log" >&2; die "apt-get install of the 0.1.0 package"; }
printf '<!doctype html><title>the route planner</title>\n' >"$site/index.html"
printf 'console.log("planner");\n' >"$site/app.js"
before=$(snapshot)
rc=0
in_root apt-get install -y /tmp/old.deb </dev/null >"$work/upgrade-legacy.log" 2>&1 || rc=$?
[ $rc -eq 0 ] || { cat "$work/upgrade-legacy.log" >&2; die "the upgrade from 0.1.0 exited $rc"; }
after=$(snapshot)
[ "$before" = "$after" ] ||
  { diff <(echo "$before") <(echo "$after") >&2 || true; die "the upgrade from 0.1.0 changed /srv/routegate"; }
[ -z "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}' routegate)" ] ||
  die "dpkg still tracks the old conffile: $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}' routegate)"
pass "the unattended upgrade from 0.1.0 keeps the operator's page, and dpkg forgets the old conffile"
in_root apt-get purge -y routegate </dev/null >"$work/purge-legacy.log" 2>&1 ||
  { cat "$work/purge-legacy.log" >&2; die "apt-get purge after the upgrade from 0.1.0"; }
after_purge=$(snapshot)
[ "$before" = "$after_purge" ] ||
  { diff <(echo "$before") <(echo "$after_purge") >&2 || true; die "purge after the upgrade from 0.1.0 changed /srv/routegate"; }
pass "purge after the upgrade from 0.1.0 leaves the operator's page"

echo "package test: $((SECONDS - started)) s"
echo "package: $passed passed, 0 failed"
