#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tempquery against the simulated controller, whose first report reads 85.00: the program
# asks once more and prints the second report. Uses the build of tempquery whose device is
# the link sim/"controller 'link'" in the build tree.
set -eu
build=$(cd "${1:-build}" && pwd)
scenario=${2:-requery-once}
. "$(dirname "$0")/controller.sh"

if [ "$scenario" = requery-once ]; then
    echo "===== tempquery asks the simulated controller for its temperature report; the first" \
        "reads 85.00 in column T2, so it asks once more"
else
    echo "===== tempquery asks the simulated controller (scenario $scenario) for its temperature report"
fi
start_controller "$build" "$scenario"
echo "--- tempquery prints:"
"$build/bin/tempquery_sim"
echo "--- the controller received:"
stop_controller
