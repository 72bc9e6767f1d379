#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figures for the board's build, static big-endian MIPS with musl: the stripped size of each
# program; with --cold-cache, how long zig's first build for the target takes (it compiles musl
# and the C++ runtime into its cache); with --ci-stage, how long scripts/ci-mips-musl.sh takes.
# Usage: bench/mips-musl.sh [--cold-cache] [--ci-stage] [BUILD_DIR...]
# (default build-mips-musl and, where built, build-mips-musl-uci, the real libuci's build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cold_cache=0
ci_stage=0
builds=()
for argument in "$@"; do
    case $argument in
    --cold-cache) cold_cache=1 ;;
    --ci-stage) ci_stage=1 ;;
    *) builds+=("$(cd "$argument" && pwd)") ;;
    esac
done
if [ ${#builds[@]} -eq 0 ]; then
    builds=("$root/build-mips-musl")
    [ ! -x "$root/build-mips-musl-uci/bin/uciexport" ] || builds+=("$root/build-mips-musl-uci")
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ $cold_cache -eq 1 ]; then
    zig=$("$root/scripts/install-zig.sh")
    printf '#include <cstdio>\nint main() { std::puts("x"); }\n' >"$work/first.cpp"
    start=$(date +%s.%N)
    ZIG_GLOBAL_CACHE_DIR=$work/cache "$zig" c++ -target mips-linux-musl -Os "$work/first.cpp" \
        -o "$work/first"
    echo "zig first run for mips-linux-musl (empty cache): $(echo "$(date +%s.%N) - $start" | bc) s"
fi

if [ $ci_stage -eq 1 ]; then
    start=$SECONDS
    "$root/scripts/ci-mips-musl.sh" >"$work/ci.log" 2>&1 || { cat "$work/ci.log" >&2; exit 1; }
    echo "scripts/ci-mips-musl.sh: $((SECONDS - start)) s"
fi

strip=$(command -v llvm-strip || command -v llvm-strip-14)
for build in "${builds[@]}"; do
    [ -x "$build/bin/hexflash" ] || cmake --build "$build" -j 2 >/dev/null
    store=$(sed -n 's/^WITH_SYSTEM_UCI:STRING=//p' "$build/CMakeCache.txt")
    echo "stripped sizes in bytes, $(basename "$build") (WITH_SYSTEM_UCI=$store):"
    for program in hexflash tempquery uciexport; do
        "$strip" -o "$work/$program" "$build/bin/$program"
        linked=static
        readelf -l "$work/$program" | grep -q INTERP && linked=dynamic
        printf '  %-10s %7d  %s\n' "$program" "$(stat -c %s "$work/$program")" "$linked"
    done
done
