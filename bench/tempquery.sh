#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tempquery's footprint: stripped size, run-time libraries, leaks on the complete-reply and
# re-query paths, and the CPU time spent over the 10 s wait on a hung-up device.
# Usage: bench/tempquery.sh [BUILD]  (a Release build with the tests' tools built)
set -eu
build=$(cd "${1:-build}" && pwd)
link="$build/sim/controller 'link'"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

strip -o "$work/tempquery" "$build/bin/tempquery"
echo "stripped size: $(stat -c %s "$work/tempquery") bytes (limit 32768)"
echo "hardening: $("$(dirname "$0")/../tests/check_hardening.sh" "$build/bin/tempquery" pie relro now canary \
    fortify 2>&1 | tr '\n' ' ')"
echo "needed: $(readelf -d "$build/bin/tempquery" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"

# Runs command... against the simulated controller playing scenario.
with_controller() {
    local scenario=$1
    shift
    coproc SIM { exec "$build/bin/sim_controller" "$link" "$scenario"; }
    local sim_pid=$SIM_PID ready=""
    read -r -t 10 ready <&"${SIM[0]}" || true
    [ "$ready" = "ready" ] || { echo "the simulated controller did not start" >&2; exit 1; }
    "$@"
    exec {SIM[1]}>&-
    cat <&"${SIM[0]}" >/dev/null
    wait "$sim_pid"
}

for scenario in complete requery-once; do
    with_controller "$scenario" valgrind --leak-check=full --error-exitcode=3 \
        --log-file="$work/valgrind.log" "$build/bin/tempquery_sim" >/dev/null
    echo "valgrind $scenario: $(grep -E 'ERROR SUMMARY' "$work/valgrind.log" | sed 's/^==[0-9]*== //')"
    grep -E 'definitely lost|indirectly lost|All heap blocks' "$work/valgrind.log" | sed 's/^==[0-9]*== /    /'
done

for scenario in hangup silent; do
    with_controller "$scenario" /usr/bin/time -f "%e s elapsed, %U s user, %S s system" \
        -o "$work/time" "$build/bin/tempquery_sim" >/dev/null
    echo "CPU over the 10 s wait ($scenario): $(cat "$work/time")"
done
