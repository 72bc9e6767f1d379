#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: our store layer held to the real library. Builds uciexport twice, on our layer and on
# the real libuci built from the source archives, both reading the same scratch config and
# save dirs in the build tree; then compares what both print, byte for byte, for fixed cases,
# every option of the fixture files, and cases drawn from a seed. The known departures are in
# tests/compare/departures.tsv.
#
# Settings (environment): DEPS (the archives' dir, ../shared/deps), UCI_PREFIX (where the
# library is built, shared with the other real-library stages), BUILD (build-uci-compare),
# COMPARE_SEED (the time), COMPARE_CASES (1500), COMPARE_SECONDS (120). A mismatch prints the
# seed that repeats it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/uci-deps.sh
build=$(mkdir -p "${BUILD:-build-uci-compare}" && cd "${BUILD:-build-uci-compare}" && pwd)
seed=${COMPARE_SEED:-$(date +%s)}
started=$SECONDS

scripts/install-deps.sh
mkdir -p "${UCI_PREFIX:=build-system-uci/uci-prefix}"
prefix=$(cd "$UCI_PREFIX" && pwd)
# Quick when the prefix holds a build of the same archives already.
build_uci_prefix "$prefix"

# One store for both builds; emptied so that no earlier run's files take part.
store=$build/store
rm -rf "$store"
mkdir -p "$store/config" "$store/save"
dirs=(-DUCI_CONFDIR="$store/config" -DUCI_SAVEDIR="$store/save")
cmake -S . -B "$build/own" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DWITH_SYSTEM_UCI=OFF "${dirs[@]}" >/dev/null
cmake -S . -B "$build/real" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DWITH_SYSTEM_UCI=ON -DCMAKE_PREFIX_PATH="$prefix" "${dirs[@]}" >/dev/null
cmake -S tests/compare -B "$build/tool" -DCMAKE_BUILD_TYPE=Release >/dev/null
for tree in own real tool; do
    cmake --build "$build/$tree" -j 2 --target "$([ $tree = tool ] && echo uci_compare || echo uciexport)" >/dev/null
done
echo "builds ready in $((SECONDS - started))s"

# The library's own tool lists the fixtures' options; it finds libubox through the path.
LD_LIBRARY_PATH="$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$build/tool/uci_compare" \
    --own "$build/own/bin/uciexport" --real "$build/real/bin/uciexport" \
    --uci "$prefix/bin/uci" --config "$store/config" --save "$store/save" \
    --departures tests/compare/departures.tsv --fixtures tests/fixtures/uci \
    --seed "$seed" --cases "${COMPARE_CASES:-1500}" --seconds "${COMPARE_SECONDS:-120}"
echo "comparison stage took $((SECONDS - started))s"
