#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tempquery against the simulated controller, whose first report reads 85.00: the program
# asks once more and prints the second report. Uses the build of tempquery whose device is
# the link sim/"controller 'link'" in the build tree.
set -eu
build=$(cd "${1:-build}" && pwd)
link="$build/sim/controller 'link'"
scenario=${2:-requery-once}

if [ "$scenario" = requery-once ]; then
    echo "===== tempquery asks the simulated controller for its temperature report; the first" \
        "reads 85.00 in column T2, so it asks once more"
else
    echo "===== tempquery asks the simulated controller (scenario $scenario) for its temperature report"
fi
coproc SIM { exec "$build/bin/sim_controller" "$link" "$scenario"; }
sim_pid=$SIM_PID
# Our own copies: bash drops SIM once the controller has ended.
exec {to_sim}>&"${SIM[1]}" {from_sim}<&"${SIM[0]}"
read -r -t 10 ready <&"$from_sim" || ready=""
if [ "$ready" != "ready" ]; then
    echo "the simulated controller did not start" >&2
    kill "$sim_pid" 2>/dev/null || true
    exit 1
fi
echo "--- tempquery prints:"
"$build/bin/tempquery_sim"
echo "--- the controller received:"
# The end of its input ends the controller.
exec {to_sim}>&-
if [ -n "${SIM[1]:-}" ]; then exec {SIM[1]}>&-; fi
cat <&"$from_sim"
wait "$sim_pid" || true
