#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo: each program against its simulated peer or example data, from the build tree.
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
# Each part begins with a line saying what it shows.
for part in hexflash tempquery uciexport status-page; do
    if [ -x "$here/demo-$part.sh" ]; then
        "$here/demo-$part.sh" "$build"
        echo
    fi
done
