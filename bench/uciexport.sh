#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# uciexport with our store and with the real libuci, side by side: stripped sizes (the
# libraries' too), run-time needs, and the time of 1000 lookups in a 1 MiB config file, read and
# parsed once. Then inputs at scale, each at growing sizes, our uciexport beside the real
# library's uci tool on the same files in the same run: time, peak memory, their ratio and the
# growth from one size to the next (a doubling costs about 2x when linear, 4x when quadratic):
#   - one list option of many items, looked up and joined;
#   - pending changes renaming N sections to one name, then removing that name N times;
#   - pending changes moving each of N sections to the middle.
# The real library is built from its source archives in DEPS (by default ../shared/deps beside
# the project); without them only our store is measured. Prints figures, asserts nothing.
# Usage: bench/uciexport.sh [build dir]
# Settings (environment): LIST_SIZES (20000 40000 80000 160000), DELTA_SIZES (10000 20000
# 40000), BENCH_RUNS (3: the best of that many runs, one for a run past 10 s).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" 2>/dev/null && pwd || echo "$here/build")
work="$build/bench-uciexport"
confdir="$work/config"
savedir="$work/save"
mkdir -p "$confdir" "$savedir"
deps=${DEPS:-$here/../shared/deps}
read -ra list_sizes <<<"${LIST_SIZES:-20000 40000 80000 160000}"
read -ra delta_sizes <<<"${DELTA_SIZES:-10000 20000 40000}"
runs=${BENCH_RUNS:-3}

# One build per store, both aimed at the same config and save dirs.
build_variant() {
    cmake -S "$here" -B "$work/$1" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DUCI_CONFDIR="$confdir" -DUCI_SAVEDIR="$savedir" "${@:2}" > "$work/$1-configure.log"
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

# Inputs at scale. measure NAME COMMAND... runs the command (output to NAME.out) and sets
# seconds and kib to the best time and the largest peak resident size of its runs.
measure() {
    local name=$1 best="" peak=0 run start end kib_now
    shift
    for ((run = 0; run < runs; run++)); do
        start=$(date +%s%N)
        /usr/bin/time -f %M -o "$work/$name.rss" "$@" > "$work/$name.out" 2> /dev/null || true
        end=$(date +%s%N)
        kib_now=$(tail -n 1 "$work/$name.rss")
        [ "$kib_now" -gt "$peak" ] && peak=$kib_now
        if [ -z "$best" ] || [ $((end - start)) -lt "$best" ]; then best=$((end - start)); fi
        [ $((end - start)) -lt 10000000000 ] || break
    done
    seconds=$(awk -v n="$best" 'BEGIN { printf "%.3f", n / 1e9 }')
    kib=$peak
}

# table TITLE PACKAGE PATH SIZE_LABEL MAKE_FILES SIZES...: MAKE_FILES SIZE writes the package's
# config and pending changes; each size is measured with both and printed as a row.
table() {
    local title=$1 package=$2 path=$3 label=$4 make_files=$5 size
    shift 5
    local previous_own="" previous_real="" own_s own_kib real_s real_kib
    echo "-- $title"
    printf '%8s %10s %10s %10s %10s %10s %10s %12s %12s\n' "$label" "ours s" "ours KiB" \
        "real s" "real KiB" "time o/r" "mem o/r" "growth ours" "growth real"
    for size in "$@"; do
        "$make_files" "$size"
        measure "$package-own" "$work/own/bin/uciexport" "$path" v
        own_s=$seconds own_kib=$kib
        real_s=- real_kib=-
        if [ -n "${prefix:-}" ]; then
            measure "$package-real" "$prefix/bin/uci" -c "$confdir" -P "$savedir" get "$path"
            real_s=$seconds real_kib=$kib
        fi
        awk -v size="$size" -v os="$own_s" -v ok="$own_kib" -v rs="$real_s" -v rk="$real_kib" \
            -v po="$previous_own" -v pr="$previous_real" 'function ratio(a, b) {
                return (b == "-" || b == "" || b + 0 == 0) ? "-" : sprintf("%.2f", a / b) }
            BEGIN { printf "%8d %10s %10s %10s %10s %10s %10s %12s %12s\n", size, os, ok, rs, rk,
                ratio(os, rs), ratio(ok, rk), ratio(os, po), ratio(rs, pr) }'
        previous_own=$own_s previous_real=$real_s
    done
    rm -f "$confdir/$package" "$savedir/$package"
}

# Block-list entries, as a firewall's list of hosts holds them.
make_list() {
    awk -v n="$1" 'BEGIN { print "config filter s"
        for (i = 0; i < n; i++) printf "\tlist host \x27ads-%d.tracker.example\x27\n", i }' \
        > "$confdir/biglist"
}

make_renames() {
    awk -v n="$1" 'BEGIN { print "config t keep\n\toption o kept"
        for (i = 0; i < n; i++) printf "config t s%d\n\toption o %d\n", i, i }' \
        > "$confdir/renamed"
    awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) printf "@renamed.s%d=\x27x\x27\n", i
        for (i = 0; i < n; i++) print "-renamed.x" }' > "$savedir/renamed"
}

make_moves() {
    awk -v n="$1" 'BEGIN { print "config t keep\n\toption o kept"
        for (i = 0; i < n; i++) printf "config t s%d\n\toption o %d\n", i, i }' \
        > "$confdir/moved"
    awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) printf "^moved.s%d=\x27%d\x27\n", i, n / 2 }' \
        > "$savedir/moved"
}

echo
table "one list option of N items: uciexport biglist.s.host v, uci get biglist.s.host" \
    biglist biglist.s.host items make_list "${list_sizes[@]}"
table "N sections renamed to one name, then N removals of it: uciexport renamed.keep.o v" \
    renamed renamed.keep.o N make_renames "${delta_sizes[@]}"
table "N sections each moved to the middle: uciexport moved.@t[-1].o v" \
    moved 'moved.@t[-1].o' N make_moves "${delta_sizes[@]}"
