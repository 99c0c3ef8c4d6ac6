#!/bin/sh
# with_debian_hosts.sh BINARY TEST: runs one gtest case of BINARY with the hosts file that the
# Debian installer writes, which names the host on a line of its own, "127.0.1.1 <hostname>".
# The file is bind-mounted over /etc/hosts in a private mount namespace (unshare -m; not root,
# one that belongs to a user namespace of its own, unshare -r, which Debian lets anyone make),
# so the machine's own /etc/hosts stays as it is and nothing is left behind. The test must find
# the alias there: it fails instead of skipping.
set -eu
binary=$1
test=$2
own=-m
[ "$(id -u)" = 0 ] || own=-rm
# The host's own name as the installer would write it; a generic one where the host has none
# that a hosts file line could carry.
name=$(hostname | tr 'A-Z' 'a-z')
case $name in
  '' | localhost | *[!a-z0-9.-]*) name=debian ;;
esac
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
cat >"$hosts" <<HOSTS
127.0.0.1	localhost
127.0.1.1	$name

# The following lines are desirable for IPv6 capable hosts
::1     localhost ip6-localhost ip6-loopback
ff02::1 ip6-allnodes
ff02::2 ip6-allrouters
HOSTS
chmod 644 "$hosts"
echo "with_debian_hosts: /etc/hosts names the host \"$name\" at 127.0.1.1"
unshare $own --propagation private sh -c \
  'mount --bind "$1" /etc/hosts && exec "$2" --gtest_filter="$3"' \
  sh "$hosts" "$binary" "$test"
