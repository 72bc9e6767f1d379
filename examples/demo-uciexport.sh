#!/usr/bin/env bash
# uciexport on the example configuration folder: the lines a settings page would embed.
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
echo "\$ uciexport ${pairs[*]}"
"$program" "${pairs[@]}"
