#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the browser test binary with Chromium, or skips (status 77) where none is installed,
# unless REQUIRE_BROWSER=1, which CI sets so that the test cannot pass unrun.
browser=$(command -v chromium)
if [ -z "$browser" ]; then
    if [ "${REQUIRE_BROWSER:-0}" = 1 ]; then
        echo "error: chromium not found, and REQUIRE_BROWSER=1 requires the browser test"
        exit 1
    fi
    echo "skipped: chromium not found (scripts/install-deps.sh chromium installs it)"
    exit 77
fi
CHROMIUM=$browser exec "$@"
