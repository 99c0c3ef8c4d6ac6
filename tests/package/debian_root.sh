# shellcheck shell=bash
# Sourced by the package tests: fresh_root DIR WORK unpacks a pristine minimal Debian 12 into DIR,
# debootstrapped once from the mirror this machine's apt uses and cached as WORK/cache/*.tar, with
# the packages earlier runs downloaded (WORK/archives) and fresh package lists. save_archives DIR
# WORK keeps what DIR's apt downloaded for the next run. Needs die() of the caller.

fresh_root() {
  local root=$1 work=$2 mirror=http://deb.debian.org/debian
  local host_sources=/etc/apt/sources.list.d/debian.sources
  if [ -f "$host_sources" ]; then
    mirror=$(awk '/^URIs:/ { print $2; exit }' "$host_sources")
  elif [ -f /etc/apt/sources.list ]; then
    mirror=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; exit } }' \
      /etc/apt/sources.list)
  fi
  [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
  local cache=$work/cache/bookworm-minbase.tar
  if [ ! -f "$cache" ]; then
    echo "package test: debootstrap --variant=minbase bookworm from $mirror (once; cached in $cache)"
    rm -rf --one-file-system "$work/cache/root"
    mkdir -p "$work/cache"
    debootstrap --variant=minbase bookworm "$work/cache/root" "$mirror" >"$work/cache/debootstrap.log" 2>&1 ||
      { tail -20 "$work/cache/debootstrap.log" >&2; die "debootstrap failed"; }
    if [ -f "$host_sources" ]; then
      # Updates and security too, as on this machine.
      cp "$host_sources" "$work/cache/root/etc/apt/sources.list.d/debian.sources"
      rm -f "$work/cache/root/etc/apt/sources.list"
    fi
    rm -f "$work/cache/root/var/cache/apt/archives/"*.deb
    tar -C "$work/cache/root" -cf "$cache.partial" . && mv "$cache.partial" "$cache"
    rm -rf --one-file-system "$work/cache/root"
  fi
  mkdir "$root"
  tar -C "$root" -xf "$cache"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # No service may start while packages install.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  mkdir -p "$work/archives"
  cp "$work/archives/"*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin apt-get update -qq \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; die "apt-get update in the root"; }
}

save_archives() {
  cp "$1/var/cache/apt/archives/"*.deb "$2/archives/" 2>/dev/null || true
}
