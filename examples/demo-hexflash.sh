#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# hexflash uploads examples/blink.hex (300 data bytes, two pages) to the simulated target;
# prints its whole transcript and what the target received. Extra arguments go to
# sim_target, e.g. --pnok 2 or --final 'CHK\n'.
set -eu
build=$(cd "${1:-build}" && pwd)
shift || true
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "===== hexflash uploads a firmware image of two pages to the simulated target, step by step"
coproc SIM { exec "$build/bin/sim_target" --record "$work/record" --data "$work/data" "$@"; }
sim_pid=$SIM_PID
# Our own copy of its input: bash drops SIM once the target has ended.
exec {to_sim}>&"${SIM[1]}"
read -r -t 10 port <&"${SIM[0]}" || port=""
if [ -z "$port" ]; then
    echo "the simulated target did not start" >&2
    kill "$sim_pid" 2>/dev/null || true
    exit 1
fi
echo "--- hexflash $here/blink.hex $port"
status=0
"$build/bin/hexflash" "$here/blink.hex" "$port" || status=$?
echo "--- exit status $status"
# The target ends by itself once hexflash has closed the port; the end of its input tells it
# when hexflash never opened the port at all.
exec {to_sim}>&-
if [ -n "${SIM[1]:-}" ]; then exec {SIM[1]}>&-; fi
wait "$sim_pid" || true
echo "--- the target recorded (pages shortened):"
sed -E 's/^(page [0-9]+ .{32}).*/\1.../' "$work/record"
echo "--- the accepted pages, $(wc -c <"$work/data") bytes:"
od -A d -t x1 "$work/data" | sed -n '1,4p;$p'
