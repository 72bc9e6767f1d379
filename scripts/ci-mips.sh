#!/usr/bin/env bash
# CI: everything cross-built for big-endian 32-bit MIPS, the board's CPU, with our store layer;
# the unit and end-to-end tests run under qemu-mips; prints the stripped programs' sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh gcc-mips-linux-gnu g++-mips-linux-gnu qemu-user googletest
build=build-mips
# MIPS compilers make char signed, as the host's does: unsigned here, so that this run also
# shows that nothing depends on its signedness, as the host run does for the byte order.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips-linux-gnu.cmake \
    -DCMAKE_BUILD_TYPE=Release -DWITH_SYSTEM_UCI=OFF \
    -DCMAKE_C_FLAGS=-funsigned-char -DCMAKE_CXX_FLAGS=-funsigned-char
cmake --build "$build" -j 2
# Left out under emulation, for reasons that have nothing to do with the CPU:
excluded=(
    # qemu-user keeps RLIMIT_AS to itself, so the emulated program never runs out of memory.
    'StringListDeathTest\.EndsTheProgramWhenMemoryRunsOut'
    # qemu-user delivers signals at points of its own, and these trace the host's system calls.
    'HexflashSignals\.'
)
ctest --test-dir "$build" -j 2 --output-on-failure -E "$(IFS='|' && echo "${excluded[*]}")"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --strip >/dev/null
echo "stripped sizes on big-endian MIPS, in bytes:"
for program in hexflash tempquery uciexport; do
    printf '%-10s %7d\n' "$program" "$(stat -c %s "$prefix/bin/$program")"
done
