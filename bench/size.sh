#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What each program costs a board, as size(1) reads its text in bytes (the program alone, its
# shared libraries not counted), built four ways: on x86-64; for big-endian MIPS with glibc
# with the project's own release flags (our store); the same with the OpenWrt package's flags
# (MIPS16, the regular stack protector, the real libuci cross-built from DEPS); and static for
# MIPS with musl through zig (the C library inside). Beside them, what the programs of the same
# kind that a board carries take installed. Prints figures, asserts nothing.
# Usage: bench/size.sh [SOURCE_DIR]   (default this tree; builds in SIZE_BUILD, default
# build-size/ here)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source=$(cd "${1:-$root}" && pwd)
out=${SIZE_BUILD:-$root/build-size}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$root"
. scripts/uci-deps.sh
. scripts/mips-glibc.sh
scripts/install-deps.sh gcc-mips-linux-gnu g++-mips-linux-gnu llvm-14 >&2
zig=$(scripts/install-zig.sh)
programs=(hexflash tempquery uciexport)

build() { # $1 build dir: the three programs
    cmake --build "$1" -j 2 --target "${programs[@]}" >"$1/build.log" 2>&1 \
        || { cat "$1/build.log" >&2; exit 1; }
}

echo "building in $out from $source" >&2
rm -rf "$out/x86-64"
mkdir -p "$out/x86-64"
cmake -S "$source" -B "$out/x86-64" -DCMAKE_BUILD_TYPE=Release -DWITH_SYSTEM_UCI=OFF \
    -DBUILD_TESTING=OFF -DBUILD_TOOLS=OFF >"$out/x86-64/configure.log"
build "$out/x86-64"

configure_mips_glibc "$source" "$out/mips-glibc" project
build "$out/mips-glibc"

uci_prefix=$out/uci-prefix-mips-glibc
build_uci_prefix --toolchain cmake/toolchains/mips-linux-gnu.cmake "$uci_prefix" >&2
# The library named outright as well, so that trees whose toolchain file missed the prefix
# measure too.
configure_mips_glibc "$source" "$out/mips-openwrt" openwrt -DCMAKE_PREFIX_PATH="$uci_prefix" \
    -DUCI_INCLUDE_DIR="$uci_prefix/include" -DUCI_LIBRARY="$uci_prefix/lib/libuci.so" \
    -DUBOX_LIBRARY="$uci_prefix/lib/libubox.so"
build "$out/mips-openwrt"

# zig on PATH as well: a try-compile of a tree that did not pass ZIG on finds it there.
rm -rf "$out/mips-musl"
mkdir -p "$out/mips-musl"
PATH=$(dirname "$zig"):$PATH cmake -S "$source" -B "$out/mips-musl" \
    -DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchains/mips-linux-musl.cmake" -DZIG="$zig" \
    -DCMAKE_BUILD_TYPE=Release -DWITH_SYSTEM_UCI=OFF -DBUILD_TESTING=OFF -DBUILD_TOOLS=OFF \
    >"$out/mips-musl/configure.log"
build "$out/mips-musl"

text() { # $1 size command, $2 program
    "$1" "$2" | awk 'NR == 2 { print $1 }'
}
declare -A peer=(
    [hexflash]="15000  the smallest uploader for a serial bootloader"
    [tempquery]="19000  a serial terminal program"
    [uciexport]=" 7000  the uci tool, beside its library"
)
echo "text in bytes (size), the program alone; peers: installed size on a board, about"
printf '%-10s %8s %12s %12s %12s   %s\n' program x86-64 "MIPS glibc" "MIPS glibc" "MIPS musl" \
    peer
printf '%-10s %8s %12s %12s %12s\n' "" "" "own flags" "OpenWrt's" "static"
for program in "${programs[@]}"; do
    printf '%-10s %8d %12d %12d %12d   %s\n' "$program" \
        "$(text size "$out/x86-64/bin/$program")" \
        "$(text mips-linux-gnu-size "$out/mips-glibc/bin/$program")" \
        "$(text mips-linux-gnu-size "$out/mips-openwrt/bin/$program")" \
        "$(text mips-linux-gnu-size "$out/mips-musl/bin/$program")" "${peer[$program]}"
done
echo "uciexport: our store on x86-64, MIPS glibc with the own flags and MIPS musl; the real" \
    "libuci with OpenWrt's flags"
