#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running routegate and its demo need,
# plus any packages named as arguments (make test adds the browser test's).
# Idempotent: does nothing when everything is present. Works as root, or through sudo.
set -euo pipefail

packages=(build-essential cmake g++ make pkg-config ccache
          libboost1.81-dev libboost-url1.81-dev zlib1g-dev libssl-dev libnghttp2-dev
          libgtest-dev googletest ca-certificates openssl python3 libjs-leaflet)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "install-deps: these packages are missing: ${missing[*]}" >&2
  echo "install-deps: run this script as root, or install sudo, or install them yourself with apt-get." >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
