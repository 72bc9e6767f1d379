#!/usr/bin/env bash
# uciexport with our store: stripped size, run-time needs, and the time of 1000 lookups in a
# 1 MiB config file, read and parsed once. Usage: bench/uciexport.sh [build dir]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" 2>/dev/null && pwd || echo "$here/build")
work="$build/bench-uciexport"
confdir="$work/config"
mkdir -p "$confdir"

cmake -S "$here" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DWITH_SYSTEM_UCI=OFF \
    -DUCI_CONFDIR="$confdir" -DBUILD_TESTING=OFF > "$work/configure.log"
cmake --build "$work/build" --target uciexport -j "$(nproc)" > "$work/build.log"
program="$work/build/bin/uciexport"

# Named hosts of six options and a list each, every fourth section anonymous, up to 1 MiB.
awk 'BEGIN {
    size = 0
    for (i = 0; size < 1048576; i++) {
        head = (i % 4 == 3) ? "config host\n" : sprintf("config host \x27h%d\x27\n", i)
        body = sprintf("\toption name \x27host-%d\x27\n\toption ip \x2710.%d.%d.%d\x27\n" \
            "\toption mac \x2700:11:22:%02x:%02x:%02x\x27\n\toption note \x27said \"hi\" \\ <b>%d</b>\x27\n" \
            "\toption lease \x2712h\x27\n\toption enabled \x271\x27\n" \
            "\tlist tag \x27a%d\x27\n\tlist tag \x27\x27\n\tlist tag \x27b\x27\n\n",
            i, i % 250, (i / 250) % 250, i % 200, i % 256, (i / 256) % 256, i % 256, i, i, i)
        printf "%s%s", head, body
        size += length(head) + length(body)
    }
    print size > "/dev/stderr"
}' > "$confdir/bench" 2> "$work/sections.log"
file_size=$(stat -c %s "$confdir/bench")
sections=$(grep -c '^config' "$confdir/bench")

# 1000 pairs spread over the file: by name, by type index from either end, lists, misses.
pairs=()
for ((k = 0; k < 1000; k++)); do
    i=$(( (k * 7919) % sections ))
    case $((k % 5)) in
        0) pairs+=("bench.h$(( i - i % 4 )).ip" "v$k") ;;
        1) pairs+=("bench.@host[$i].note" "v$k") ;;
        2) pairs+=("bench.@host[-$(( i + 1 ))].tag" "v$k") ;;
        3) pairs+=("bench.h$(( i - i % 4 )).missing" "v$k") ;;
        4) pairs+=("bench.@host[$i].mac" "v$k") ;;
    esac
done

"$program" "${pairs[@]}" > "$work/output.txt"
lines=$(wc -l < "$work/output.txt")
empty=$(grep -c '= "";$' "$work/output.txt" || true)
times=()
for run in 1 2 3 4 5 6 7; do
    start=$(date +%s%N)
    "$program" "${pairs[@]}" > /dev/null
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000 )))
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n | tr '\n' ' ')

strip -o "$work/uciexport.stripped" "$program"
needs=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "config file:        $file_size bytes, $sections sections"
echo "pairs:              1000 ($lines lines printed, $empty empty)"
echo "whole run, 7 runs:  ${sorted}(microseconds, sorted)"
echo "stripped binary:    $(stat -c %s "$work/uciexport.stripped") bytes (limit 49152)"
echo "hardening:          $("$(dirname "$0")/../tests/check_hardening.sh" "$program" pie relro now canary \
    fortify 2>&1 | tr '\n' ' ')"
echo "run-time needs:     $needs"
