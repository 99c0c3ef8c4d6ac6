#!/bin/sh
# with_own_network.sh BINARY TEST: runs one gtest case of BINARY in a network namespace of its
# own (unshare -n, as root) with only its loopback up, so that a fixed port such as the default
# 8080 is free whatever else the machine runs. The test must find it free there: it fails
# instead of skipping. Not root: skipped (exit 77), except on CI (ROUTEGATE_CI set), where it
# fails.
set -eu
if [ "$(id -u)" != 0 ]; then
  echo "with_own_network: needs root for a network namespace"
  [ -n "${ROUTEGATE_CI:-}" ] && exit 1
  echo "with_own_network: skipped"
  exit 77
fi
unshare -n sh -c \
  'ip link set lo up && exec env ROUTEGATE_TEST_OWN_NETWORK=1 "$1" --gtest_filter="$2"' \
  sh "$1" "$2"
