#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (when run as root),
# or says which are missing (when not).
set -euo pipefail

need=(cmake g++ make pkg-config libncurses-dev libgtest-dev googletest libgmock-dev
      libbenchmark-dev libsqlite3-dev tmux clang libclang-rt-14-dev
      python3 python3-dbf python3-dbfread gdal-bin ccache clang-format clang-tidy strace dpkg-dev
      man-db
      cups-daemon cups-client cups-filters printer-driver-cups-pdf ghostscript poppler-utils
      libreoffice-calc-nogui sqlite3)
# Building only the program (./run) needs no test libraries.
[ "${1:-}" = "--runtime" ] && need=(cmake g++ make pkg-config libncurses-dev)

missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
else
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
