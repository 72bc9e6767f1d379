#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: the whole suite on the board's store library. libuci and libubox are built from their
# source archives (DEPS, by default ../shared/deps) into a prefix in the build tree, and the
# project is configured with WITH_SYSTEM_UCI=ON against it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/uci-deps.sh
build=${BUILD:-build-system-uci}
scripts/install-deps.sh

mkdir -p "$build"
prefix=$(cd "$build" && pwd)/uci-prefix
build_uci_prefix "$prefix"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DWITH_SYSTEM_UCI=ON \
    -DCMAKE_PREFIX_PATH="$prefix" -DUCI_LIBRARY="$prefix/lib/libuci.so" \
    -DUCI_INCLUDE_DIR="$prefix/include" -DUBOX_LIBRARY="$prefix/lib/libubox.so"
cmake --build "$build" -j 2
# The program must use the built library, not one the system might also have.
ldd "$build/bin/uciexport" | grep -F "$prefix/lib/libuci.so"
ctest --test-dir "$build" -j 2 --output-on-failure
