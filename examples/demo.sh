#!/usr/bin/env bash
# The demo: each program against its simulated peer or example data, from the build tree.
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
for part in hexflash tempquery uciexport status-page; do
    if [ -x "$here/demo-$part.sh" ]; then
        echo "===== $part"
        "$here/demo-$part.sh" "$build"
        echo
    fi
done
