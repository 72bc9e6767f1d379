#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: builds the libFuzzer targets and runs each for a bounded time from its committed seeds.
# A crash, a leak, undefined behaviour or a broken property fails the stage; the finding is
# kept under <build>/fuzz-findings/. The committed seeds are copied, never written.
set -euo pipefail
cd "$(dirname "$0")/.."
# Debian's default clang, and libclang-rt-dev for its libFuzzer and sanitizer runtimes.
scripts/install-deps.sh clang libclang-rt-dev
build=${BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S . -B "$build" -DENABLE_FUZZING=ON -DCMAKE_BUILD_TYPE=Release
mapfile -t targets < <(cmake --build "$build" --target help | grep -oE '\b[a-z_]+_fuzz\b' | sort -u)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets configured" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

mkdir -p "$build/fuzz-findings" "$build/fuzz-logs"
passed=0
failed=()
for target in "${targets[@]}"; do
    name=${target%_fuzz}
    corpus=$build/fuzz-corpus/$name
    mkdir -p "$corpus"
    cp -R "tests/fuzz/corpus/$name/." "$corpus/"
    options=(-max_total_time="$seconds" -timeout=25 -print_final_stats=1
        -artifact_prefix="$build/fuzz-findings/$name-")
    case $name in
        uci_store | lookup_path) dict=tests/fuzz/uci.dict ;;
        *) dict=tests/fuzz/$name.dict ;;
    esac
    [ -f "$dict" ] && options+=(-dict="$dict")
    log=$build/fuzz-logs/$name.log
    echo "== $target: ${seconds}s from $(ls "tests/fuzz/corpus/$name" | wc -l) seeds"
    if "$build/bin/$target" "${options[@]}" "$corpus" > "$log" 2>&1; then
        grep -E '^#[0-9]+.*cov:' "$log" | tail -n 1 || true
        grep -E '^stat::(number_of_executed_units|new_units_added)' "$log" || true
        passed=$((passed + 1))
    else
        tail -n 60 "$log"
        failed+=("$target")
    fi
done
[ ${#failed[@]} -eq 0 ] || echo "findings in: ${failed[*]} (inputs in $build/fuzz-findings/)"
echo "fuzz: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
