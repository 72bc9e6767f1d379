# SPDX-License-Identifier: MIT
# Sourced by the demos that ask the simulated controller: starts it on the build tree's
# controller link, and ends it, printing what it received.

# start_controller BUILD SCENARIO: the controller plays SCENARIO; from_sim, to_sim and sim_pid
# are set for stop_controller. Ends the demo when it does not start.
start_controller() {
    coproc SIM { exec "$1/bin/sim_controller" "$1/sim/controller 'link'" "$2"; }
    sim_pid=$SIM_PID
    # Our own copies: bash drops SIM once the controller has ended.
    exec {to_sim}>&"${SIM[1]}" {from_sim}<&"${SIM[0]}"
    local ready=""
    read -r -t 10 ready <&"$from_sim" || ready=""
    if [ "$ready" != "ready" ]; then
        echo "the simulated controller did not start" >&2
        kill "$sim_pid" 2>/dev/null || true
        exit 1
    fi
}

# stop_controller: the end of its input ends the controller; prints what it received.
stop_controller() {
    exec {to_sim}>&-
    if [ -n "${SIM[1]:-}" ]; then exec {SIM[1]}>&-; fi
    cat <&"$from_sim"
    wait "$sim_pid" || true
}
