#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: the end-to-end runs of tempquery and uciexport under valgrind's memory checker; any
# leak or memory error makes the program's status 1, which fails its test. A test binary that
# is missing, or that runs no program under valgrind, fails the stage too.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh valgrind
build=${BUILD:-build-valgrind}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Debug}"
tests=(tempquery_report_test tempquery_turns_test tempquery_handed_down_test
    tempquery_device_test uciexport_e2e_test)
cmake --build "$build" -j "${JOBS:-2}" --target "${tests[@]}"
# Each run leaves a log, empty when clean: the count shows that the programs ran under it.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
valgrind=$(command -v valgrind)
export E2E_WRAPPER="$valgrind -q --leak-check=full --error-exitcode=1 --log-file=$logs/%p.log"
status=0
for test in "${tests[@]}"; do
    if [ ! -x "$build/bin/$test" ]; then
        echo "error: $build/bin/$test was not built, so it ran nothing under valgrind" >&2
        status=1
        continue
    fi
    echo "== $test under valgrind"
    rm -f "$logs"/*.log
    "$build/bin/$test" || status=1
    runs=$(find "$logs" -name '*.log' | wc -l)
    echo "$runs runs under valgrind"
    if [ "$runs" -eq 0 ]; then
        echo "error: $test ran no program under valgrind" >&2
        status=1
    fi
    for log in "$logs"/*.log; do
        if [ -s "$log" ]; then
            cat "$log"
        fi
    done
done
exit $status
