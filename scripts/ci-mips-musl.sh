#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: the board's own stack, static big-endian MIPS binaries with musl built by zig, the whole
# suite under qemu-mips: once with our store layer, once with the real libuci cross-built from
# the source archives. Prints the stripped programs' sizes and the stage's time.
# DEPS (by default ../shared/deps) holds the libubox and uci source archives.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
. scripts/uci-deps.sh
scripts/install-deps.sh qemu-user googletest llvm-14
zig=$(scripts/install-zig.sh)
toolchain=cmake/toolchains/mips-linux-musl.cmake

# Left out under emulation, for reasons that have nothing to do with the CPU or the C library:
excluded=(
    # qemu-user keeps RLIMIT_AS to itself, so the emulated program never runs out of memory.
    'StringListDeathTest\.EndsTheProgramWhenMemoryRunsOut'
    # qemu-user delivers signals at points of its own, and these trace the host's system calls.
    'HexflashSignals\.'
)
run_suite() { # $1 build dir, then cmake options
    local build=$1
    shift
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZIG="$zig" \
        -DCMAKE_BUILD_TYPE=Release "$@"
    cmake --build "$build" -j 2
    ctest --test-dir "$build" -j 2 --output-on-failure -E "$(IFS='|' && echo "${excluded[*]}")"
}

# Our layer. zig's clang makes char signed on MIPS, as the host's compiler does: unsigned
# here, so that one run shows that nothing depends on its signedness.
run_suite build-mips-musl -DWITH_SYSTEM_UCI=OFF \
    -DCMAKE_C_FLAGS=-funsigned-char -DCMAKE_CXX_FLAGS=-funsigned-char

# The real library, cross-built as archives that the programs link statically.
mkdir -p build-mips-musl-uci
uci_prefix=$(cd build-mips-musl-uci && pwd)/uci-prefix
build_uci_prefix --toolchain "$toolchain" "$uci_prefix"
run_suite build-mips-musl-uci -DWITH_SYSTEM_UCI=ON -DCMAKE_PREFIX_PATH="$uci_prefix" \
    -DUCI_INCLUDE_DIR="$uci_prefix/include" -DUCI_LIBRARY="$uci_prefix/lib/libuci.a" \
    -DUBOX_LIBRARY="$uci_prefix/lib/libubox.a"

# The board gets static programs: no loader, no shared library to carry along.
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
echo "stripped static sizes on big-endian MIPS with musl, in bytes:"
for build in build-mips-musl build-mips-musl-uci; do
    cmake --install "$build" --prefix "$prefix/$build" --strip >/dev/null
    for program in hexflash tempquery uciexport; do
        if readelf -l "$prefix/$build/bin/$program" | grep -q INTERP; then
            echo "$build: $program is linked dynamically" >&2
            exit 1
        fi
        printf '%-20s %-10s %7d\n' "$build" "$program" "$(stat -c %s "$prefix/$build/bin/$program")"
    done
done
echo "MIPS musl stage: $((SECONDS - started))s"
