#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The status page CGI on the example configuration folder, as the board's web server would
# serve it, with tempquery's test build asking the simulated controller (the link
# sim/"controller 'link'" in the build tree) for the report; the page is saved in the build
# tree for a browser to open.
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
program="$build/bin/uciexport_demo"
if [ ! -x "$program" ]; then
    # Built against the system's libuci, which reads the board's own /etc/config.
    program="$build/bin/uciexport"
fi
page="$build/status-page.html"
echo "===== the status page: a CGI script puts uciexport's declarations in a web page's script," \
    "and tempquery's report beside them as text"
coproc SIM { exec "$build/bin/sim_controller" "$build/sim/controller 'link'" requery-once; }
sim_pid=$SIM_PID
exec {to_sim}>&"${SIM[1]}" {from_sim}<&"${SIM[0]}"
read -r -t 10 ready <&"$from_sim" || ready=""
if [ "$ready" != "ready" ]; then
    echo "the simulated controller did not start" >&2
    kill "$sim_pid" 2>/dev/null || true
    exit 1
fi
# The web server strips the CGI header; so does the demo, keeping what a browser receives.
UCIEXPORT="$program" TEMPQUERY="$build/bin/tempquery_sim" "$here/status-page/status.cgi" \
    | sed '1,/^\r$/d' >"$page"
# The end of its input ends the controller.
exec {to_sim}>&-
if [ -n "${SIM[1]:-}" ]; then exec {SIM[1]}>&-; fi
cat <&"$from_sim" >/dev/null
wait "$sim_pid" || true
echo "--- the page's declarations:"
sed -n '/^var /p' "$page"
echo "--- the page's report ($(sed -n 's/^<section id="temperature" class="\(.*\)">$/\1/p' "$page")):"
sed -n '/^<pre id="report">$/,/^<\/pre>$/{/^<\/*pre/d;p}' "$page"
echo "--- saved as $page"
