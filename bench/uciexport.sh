#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# uciexport with our store and with the real libuci, side by side: stripped sizes (the
# libraries' too), run-time needs, and the time of 1000 lookups in a 1 MiB config file, read and
# parsed once. The real library is built from its source archives in DEPS (by default
# ../shared/deps beside the project); without them only our store is measured.
# Usage: bench/uciexport.sh [build dir]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" 2>/dev/null && pwd || echo "$here/build")
work="$build/bench-uciexport"
confdir="$work/config"
mkdir -p "$confdir"
deps=${DEPS:-$here/../shared/deps}

# One build per store, both aimed at the same config dir.
build_variant() {
    cmake -S "$here" -B "$work/$1" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DUCI_CONFDIR="$confdir" "${@:2}" > "$work/$1-configure.log"
    cmake --build "$work/$1" --target uciexport -j "$(nproc)" > "$work/$1-build.log"
}
build_variant own -DWITH_SYSTEM_UCI=OFF
variants=(own)
libubox_archive=$(compgen -G "$deps/libubox-*.tar.gz" | head -n 1 || true)
uci_archive=$(compgen -G "$deps/uci-*.tar.gz" | head -n 1 || true)
if [ -n "$libubox_archive" ] && [ -n "$uci_archive" ]; then
    prefix="$work/uci-prefix"
    "$here/scripts/build-uci-deps.sh" "$prefix" "$libubox_archive" "$uci_archive" > /dev/null
    build_variant system -DWITH_SYSTEM_UCI=ON -DCMAKE_PREFIX_PATH="$prefix"
    variants+=(system)
else
    echo "no libuci archives in $deps: measuring our store only"
fi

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

# Runs alternate between the builds, so that load from elsewhere falls on both alike.
declare -A times
for variant in "${variants[@]}"; do
    "$work/$variant/bin/uciexport" "${pairs[@]}" > "$work/$variant-output.txt"
done
for _ in 1 2 3 4 5 6 7; do
    for variant in "${variants[@]}"; do
        start=$(date +%s%N)
        "$work/$variant/bin/uciexport" "${pairs[@]}" > /dev/null
        end=$(date +%s%N)
        times[$variant]+="$(( (end - start) / 1000 )) "
    done
done

echo "config file:        $file_size bytes, $sections sections"
for variant in "${variants[@]}"; do
    program="$work/$variant/bin/uciexport"
    lines=$(wc -l < "$work/$variant-output.txt")
    empty=$(grep -c '= "";$' "$work/$variant-output.txt" || true)
    sorted=$(tr ' ' '\n' <<<"${times[$variant]% }" | sort -n | tr '\n' ' ')
    strip -o "$work/$variant-uciexport.stripped" "$program"
    needs=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    echo "-- uciexport on $([ "$variant" = own ] && echo "our store" || echo "the real libuci")"
    echo "pairs:              1000 ($lines lines printed, $empty empty)"
    echo "whole run, 7 runs:  ${sorted}(microseconds, sorted)"
    echo "stripped binary:    $(stat -c %s "$work/$variant-uciexport.stripped") bytes (limit 49152)"
    echo "hardening:          $("$(dirname "$0")/../tests/check_hardening.sh" "$program" pie relro now \
        canary fortify 2>&1 | tr '\n' ' ')"
    echo "run-time needs:     $needs"
done
if [ -n "${prefix:-}" ]; then
    for library in libuci libubox; do
        strip -o "$work/$library.stripped" "$prefix/lib/$library.so"
        printf '%-19s %s bytes stripped\n' "$library.so:" "$(stat -c %s "$work/$library.stripped")"
    done
    if cmp -s "$work/own-output.txt" "$work/system-output.txt"; then
        echo "outputs:            identical"
    else
        echo "outputs:            DIFFER (diff $work/own-output.txt $work/system-output.txt)"
    fi
fi
