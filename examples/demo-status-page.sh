#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The status page CGI on the example configuration folder, as the board's web server would
# serve it, with tempquery's test build asking the simulated controller (the link
# sim/"controller 'link'" in the build tree) for the report; the page is saved in the build
# tree for a browser to open.
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/controller.sh"
program="$build/bin/uciexport_demo"
if [ ! -x "$program" ]; then
    # Built against the system's libuci, which reads the board's own /etc/config.
    program="$build/bin/uciexport"
fi
page="$build/status-page.html"
echo "===== the status page: a CGI script puts uciexport's declarations in a web page's script," \
    "and tempquery's report beside them as text"
start_controller "$build" requery-once
# The web server strips the CGI header; so does the demo, keeping what a browser receives.
UCIEXPORT="$program" TEMPQUERY="$build/bin/tempquery_sim" "$here/status-page/status.cgi" \
    | sed '1,/^\r$/d' >"$page"
stop_controller >/dev/null
echo "--- the page's declarations:"
sed -n '/^var /p' "$page"
echo "--- the page's report ($(sed -n 's/^<section id="temperature" class="\(.*\)">$/\1/p' "$page")):"
sed -n '/^<pre id="report">$/,/^<\/pre>$/{/^<\/*pre/d;p}' "$page"
echo "--- saved as $page"
