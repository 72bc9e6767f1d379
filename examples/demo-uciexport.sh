#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# uciexport on the example configuration folder: the lines a settings page would embed. A
# change not yet committed (examples/uciexport-save/wireless) sets the channel from 11 to 6,
# and the page shows the pending value.
set -eu
build=${1:-build}
program="$build/bin/uciexport_demo"
if [ ! -x "$program" ]; then
    # Built against the system's libuci, which reads the board's own /etc/config.
    program="$build/bin/uciexport"
fi
pairs=(system.@system[0].hostname hostname system.ntp.server ntp_servers
    system.@system[0].description description wireless.guest.ssid guest_ssid
    wireless.@wifi-device[-1].channel channel system.nowhere.value missing)
echo "===== uciexport prints example configuration values as script declarations, a pending" \
    "change applied"
echo "\$ uciexport ${pairs[*]}"
"$program" "${pairs[@]}"
