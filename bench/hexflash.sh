#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Figures for hexflash: stripped size, run-time dependencies, and the page phase of a 64 KiB
# upload against the simulated target answering at once (bytes per second from "SOK" to the
# final reply, its ratio to a 38400-baud line, the pause after each byte, CPU time per KiB,
# peak memory for a 64 KiB and a 1 MiB image), and how often a failure keeps what it sent: a
# chatty target whose connect reply fails one step later, RUNS times (default 50) with both
# cores busy, counting the runs whose target received the four length bytes written before.
# Usage: [RUNS=50] bench/hexflash.sh [BUILD_DIR]   (needs strace and /usr/bin/time)
set -eu
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

strip -o "$work/hexflash" "$build/bin/hexflash"
echo "stripped size: $(stat -c %s "$work/hexflash") bytes (limit 32768)"
echo "hardening: $("$(dirname "$0")/../tests/check_hardening.sh" "$build/bin/hexflash" pie relro now canary \
    fortify 2>&1 | tr '\n' ' ')"
echo "needs: $(readelf -d "$build/bin/hexflash" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"

make_image() { # $1 data bytes
    { printf '\002 $A0000,\n'; head -c "$1" /dev/urandom | od -A n -v -t x1; printf '\003\n'; } >"$2"
}
make_image 65536 "$work/64k.hex"
make_image 1048576 "$work/1m.hex"

# One upload; prints "<page-phase seconds> <user+sys seconds> <max RSS KiB>".
upload() { # $1 image, $2 extra command prefix
    coproc SIM { exec "$build/bin/sim_target" --times "$work/times" --timeout 600; }
    local pid=$SIM_PID port
    read -r -t 10 port <&"${SIM[0]}"
    /usr/bin/time -f '%U %S %M' -o "$work/usage" "$build/bin/hexflash" "$1" "$port" >/dev/null
    wait "$pid" || true
    local sok final
    sok=$(awk '$1 == "length" { print $2 }' "$work/times")
    final=$(awk '$1 == "final" { print $2 }' "$work/times")
    read -r user sys rss <"$work/usage"
    echo "$(echo "$final - $sok" | bc -l) $(echo "$user + $sys" | bc -l) $rss"
}

read -r phase cpu rss64 < <(upload "$work/64k.hex")
rate=$(echo "65536 / $phase" | bc -l)
printf 'page phase, 64 KiB: %.3f s, %.0f bytes/s, %.1f times a 38400-baud line (3840 bytes/s)\n' \
    "$phase" "$rate" "$(echo "$rate / 3840" | bc -l)"
printf 'CPU time (whole run): %.3f s, %.2f ms per KiB\n' "$cpu" "$(echo "$cpu * 1000 / 64" | bc -l)"

# The pause after each page byte, as the kernel served it (strace's own overhead lies outside).
coproc SIM { exec "$build/bin/sim_target" --timeout 600; }
sim_pid=$SIM_PID
read -r -t 10 port <&"${SIM[0]}"
strace -qq -T -e trace=nanosleep,clock_nanosleep -o "$work/trace" \
    "$build/bin/hexflash" "$work/64k.hex" "$port" >/dev/null
wait "$sim_pid" || true
sed -n 's/.*tv_nsec=10000}.*<\([0-9.]*\)>$/\1/p' "$work/trace" | sort -n >"$work/pauses"
count=$(wc -l <"$work/pauses")
printf '10 us pauses: %d, median %.1f us, 90th percentile %.1f us\n' "$count" \
    "$(sed -n "$((count / 2 + 1))p" "$work/pauses" | awk '{ print $1 * 1e6 }')" \
    "$(sed -n "$((count * 9 / 10 + 1))p" "$work/pauses" | awk '{ print $1 * 1e6 }')"

read -r _ _ rss1m < <(upload "$work/1m.hex")
echo "peak memory: ${rss64} KiB with a 64 KiB image, ${rss1m} KiB with a 1 MiB image"

# A failure right after writes: the rest of the connect reply fails as the length reply.
runs=${RUNS:-50}
busy=()
for _ in 1 2; do
    sh -c 'while :; do :; done' &
    busy+=($!)
done
make_image 256 "$work/page.hex"
kept=0
for _ in $(seq "$runs"); do
    coproc SIM { exec "$build/bin/sim_target" --record "$work/record" --timeout 60 \
        --reply-at connect 'RDY bootloader v2\n'; }
    sim_pid=$SIM_PID
    read -r -t 10 port <&"${SIM[0]}"
    "$build/bin/hexflash" "$work/page.hex" "$port" >/dev/null 2>&1 || true
    wait "$sim_pid" || true
    grep -qx 'length 00 01 00 00' "$work/record" && kept=$((kept + 1))
done
kill "${busy[@]}"
echo "failure after the length bytes, both cores busy: the target received them in $kept of $runs runs"
