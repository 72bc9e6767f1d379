#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: the three programs for big-endian MIPS with glibc (Debian's cross compilers), built with
# the project's release flags on our store and with the OpenWrt package's flags on the real
# libuci cross-built from the source archives (DEPS, by default ../shared/deps). Each program
# must need the C library alone (and libuci, uciexport on the real one) and show every
# hardening fact. Builds only: nothing runs under emulation.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
. scripts/uci-deps.sh
. scripts/mips-glibc.sh
scripts/install-deps.sh gcc-mips-linux-gnu g++-mips-linux-gnu
toolchain=cmake/toolchains/mips-linux-gnu.cmake
programs=(hexflash tempquery uciexport)

configure_mips_glibc . build-mips-glibc project
mkdir -p build-mips-glibc-uci
uci_prefix=$(cd build-mips-glibc-uci && pwd)/uci-prefix
build_uci_prefix --toolchain "$toolchain" "$uci_prefix"
# The prefix alone: the toolchain file must find the library there.
configure_mips_glibc . build-mips-glibc-openwrt openwrt -DCMAKE_PREFIX_PATH="$uci_prefix"

failed=0
for build in build-mips-glibc build-mips-glibc-openwrt; do
    cmake --build "$build" -j 2 --target "${programs[@]}"
    # The release flags promise every fact; OpenWrt's regular protector and first fortify
    # level guard only what needs it, so there the facts are those the build promises.
    facts=(pie relro now canary fortify)
    if [ "$build" = build-mips-glibc-openwrt ]; then
        read -r -a facts < <(sed -n 's/^-- Hardening of the programs: //p' "$build/configure.log" \
            | tr ';' ' ')
    fi
    for program in "${programs[@]}"; do
        echo "== $build: $program"
        tests/check_runtime_deps.sh "$build/bin/$program" || failed=1
        tests/check_hardening.sh "$build/bin/$program" "${facts[@]}" || failed=1
    done
done
# The package's uciexport links the real library, not our store.
readelf -d build-mips-glibc-openwrt/bin/uciexport | grep -q '(NEEDED).*\[libuci\.so' || {
    echo "build-mips-glibc-openwrt: uciexport does not link libuci" >&2
    failed=1
}
echo "MIPS glibc stage: $((SECONDS - started))s"
exit $failed
