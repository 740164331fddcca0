#!/usr/bin/env bash
# Unpacks Debian's Boost 1.81 headers into build/boost-1.81 (never installed
# over the system's Boost), for the boost181 preset.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=$root/build/boost-1.81
if [[ -f $target/usr/include/boost/version.hpp ]]; then
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
download() { (cd "$work" && apt-get download libboost1.81-dev >/dev/null 2>&1); }
if ! download; then
    sudo=()
    ((EUID == 0)) || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    download
fi
mkdir -p "$target"
dpkg -x "$work"/libboost1.81-dev_*.deb "$target"
