#!/usr/bin/env bash
# Installs the Debian packages the cluster test needs beside the build's own: the balancer, the
# load, the faults (nftables for cuts, vde's wirefilter for delay, since the kernel may lack
# netem), nginx for the scale comparison, and curl/openssl for the TLS and HTTP/2 checks.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec scripts/install-deps.sh haproxy nftables wrk iproute2 vde-switch vde-wirefilter nginx-light \
  openssl curl socat python3 procps "$@"
