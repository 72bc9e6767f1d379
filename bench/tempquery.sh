#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tempquery's footprint: stripped size, run-time libraries, leaks on the complete-reply and
# re-query paths, the CPU time spent over the 10 s wait on a hung-up device, and callers at
# once: their wall time against one caller's, and their whole reports.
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

# Callers at once against the numbered controller, which answers every command with a whole
# report of its own: the wall time of K callers over K times one caller's (near 1 when they
# take turns on the line, the target at most 1.2), and how many of them printed a whole report
# of a number no other caller got (the target: all). Each time is the middle one of three
# rounds: a run takes a tenth of a second, which one busy moment of the machine may double.
now_ns() { date +%s%N; }
numbered_report() {
    printf 'Port 1: up\nPort 2: up\nPort 3: up\nPort 4: up\nReadings %s\nT1 T2 T3\n-- -- --\n' "$1"
    printf '%s.01 %s.02 %s.03\n' "$1" "$1" "$1"
}
callers_at_once() { # $1 callers; prints their wall time in ns, their outputs in $work/caller.K
    local k pids=() started
    started=$(now_ns)
    for ((k = 1; k <= $1; k++)); do
        "$build/bin/tempquery_sim" >"$work/caller.$k" &
        pids+=($!)
    done
    wait "${pids[@]}"
    echo $(($(now_ns) - started))
}
median_of_three() { # $1 callers: the middle wall time of three rounds, in ns
    local runs=()
    for _ in 1 2 3; do
        with_controller numbered callers_at_once "$1" >"$work/time"
        runs+=("$(cat "$work/time")")
    done
    printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p
}
whole_reports() { # $1 callers, of the last round: how many printed a whole report of their own
    local k n whole=0 seen=" "
    for ((k = 1; k <= $1; k++)); do
        n=$(sed -n 's/^Readings \([0-9]*\)$/\1/p' "$work/caller.$k" | head -1)
        [ -n "$n" ] && [ "${seen#* "$n" }" = "$seen" ] || continue
        if [ "$(cat "$work/caller.$k")" = "$(numbered_report "$n")" ]; then
            whole=$((whole + 1))
            seen="$seen$n "
        fi
    done
    echo "$whole"
}
one=$(median_of_three 1)
for callers in 1 2 4 8; do
    all=$(median_of_three "$callers")
    printf 'callers at once %d: %.3f s, one caller %.3f s, ratio %.2f (target at most 1.2),' \
        "$callers" "$(bc -l <<<"$all / 10^9")" "$(bc -l <<<"$one / 10^9")" \
        "$(bc -l <<<"$all / ($callers * $one)")"
    echo " whole reports $(whole_reports "$callers") of $callers (target: all)"
done
