#!/usr/bin/env bash
# tempquery against the simulated controller, whose first report reads 85.00: the program
# asks once more and prints the second report. Uses the build of tempquery whose device is
# the link sim/"controller 'link'" in the build tree.
set -eu
build=$(cd "${1:-build}" && pwd)
link="$build/sim/controller 'link'"
scenario=${2:-requery-once}

coproc SIM { exec "$build/bin/sim_controller" "$link" "$scenario"; }
sim_pid=$SIM_PID
read -r -t 10 ready <&"${SIM[0]}" || ready=""
if [ "$ready" != "ready" ]; then
    echo "the simulated controller did not start" >&2
    kill "$sim_pid" 2>/dev/null || true
    exit 1
fi
echo "--- the controller's first report reads 85.00 in column T2, so tempquery asks once more"
echo "--- tempquery prints:"
"$build/bin/tempquery_sim"
echo "--- the controller received:"
exec {SIM[1]}>&- # the end of its input ends the controller
cat <&"${SIM[0]}"
wait "$sim_pid"
