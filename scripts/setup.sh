#!/usr/bin/env bash
# Installs what a fresh Debian or Ubuntu machine lacks to build and test the
# library: Boost headers, OpenSSL's development files, GoogleTest and ninja,
# and for the network-fault tests iproute2, nftables, vde-switch and
# vde-wirefilter. With --ci it also installs
# what the CI builds use: clang with its sanitizer and libFuzzer runtimes,
# and valgrind.
# Does nothing when everything is present.
set -euo pipefail

packages=()
need() { # need <package> <test command...>
    local package=$1
    shift
    if ! "$@" >/dev/null 2>&1; then
        packages+=("$package")
    fi
}

need g++ command -v g++
need cmake command -v cmake
need ninja-build command -v ninja
need libboost-dev test -f /usr/include/boost/asio.hpp
need libssl-dev test -f /usr/include/openssl/ssl.h
# The command-line programs parse their arguments with CLI11 (header-only).
need libcli11-dev test -f /usr/share/cmake/CLI11/CLI11Config.cmake
# The TLS walk-through test makes its certificates with the openssl command line.
need openssl command -v openssl
need libgtest-dev test -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake -o -f /usr/lib/cmake/GTest/GTestConfig.cmake
# The network-fault tests (run as root) build two hosts in network namespaces.
need iproute2 command -v ip
need nftables command -v nft
need vde-switch command -v vde_switch
need vde-wirefilter command -v wirefilter
# The tests of a name private to the test process look it up from outside.
need util-linux command -v nsenter
if [[ ${1:-} == --ci ]]; then
    need clang command -v clang++
    # The sanitizer runtimes, with libFuzzer's for the fuzz preset.
    need libclang-rt-dev sh -c 'ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.tsan-x86_64.a &&
                                ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a'
    need valgrind command -v valgrind
fi

if ((${#packages[@]} == 0)); then
    exit 0
fi

sudo=()
if ((EUID != 0)); then
    sudo=(sudo)
fi
echo "setup: installing ${packages[*]}"
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${packages[@]}"
