#!/bin/sh
# with_own_network.sh BINARY TEST: runs one gtest case of BINARY in a network namespace of its
# own (unshare -n, as root) with only its loopback up, so that a fixed port such as the default
# 8080 is free whatever else the machine runs, and with IPv6 on that loopback (::1) where the
# machine has it turned off. The test must find what it needs there: it fails instead of
# skipping. Not root, the namespace belongs to a user namespace of its own (unshare -r), which
# Debian lets anyone make.
set -eu
own=-n
[ "$(id -u)" = 0 ] || own=-rn
# A kernel without IPv6 at all has no switch for it; a test that needs ::1 then fails.
unshare $own sh -c \
  'ip link set lo up &&
   { [ ! -e /proc/sys/net/ipv6/conf/lo/disable_ipv6 ] ||
     echo 0 >/proc/sys/net/ipv6/conf/lo/disable_ipv6; } &&
   exec "$1" --gtest_filter="$2"' \
  sh "$1" "$2"
