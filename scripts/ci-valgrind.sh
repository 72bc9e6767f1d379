#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: the end-to-end runs of tempquery and uciexport under valgrind's memory checker; any
# leak or memory error makes the program's status 1, which fails its test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh valgrind
build=${BUILD:-build-valgrind}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Debug}"
cmake --build "$build" -j "${JOBS:-2}" --target tempquery_e2e_test uciexport_e2e_test
export E2E_WRAPPER="$(command -v valgrind) -q --leak-check=full --error-exitcode=1"
status=0
for test in tempquery_e2e_test uciexport_e2e_test; do
    if [ -x "$build/bin/$test" ]; then
        echo "== $test under valgrind"
        "$build/bin/$test" || status=1
    fi
done
exit $status
