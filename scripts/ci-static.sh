#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Static checks of the shipped code: formatting of every C++ file, clang-tidy and cppcheck on
# the programs and their libraries. Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang-format clang-tidy cppcheck

build=build-static
mapfile -t all_sources < <(git ls-files '*.cpp' '*.h')
mapfile -t shipped < <(git ls-files 'hexflash/*.cpp' 'tempquery/*.cpp' 'uciexport/*.cpp' \
    'util/*.cpp' 'line/*.cpp' 'uci/*.cpp')

echo "== clang-format"
clang-format --dry-run --Werror "${all_sources[@]}"

echo "== clang-tidy"
# Without link-time optimisation: clang-tidy takes no gcc LTO flags.
cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF \
    -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF >/dev/null
cmake --build "$build" --target tempquery_parts >/dev/null # generates the device header
clang-tidy -p "$build" --quiet "${shipped[@]}" 2> >(grep -v 'warnings generated' >&2)

echo "== cppcheck"
includes=(-I hexflash -I tempquery -I uciexport -I util -I line -I uci
    -I "$build/tempquery/tempquery_parts_device")
cppcheck --quiet --error-exitcode=1 --inline-suppr --std=c++20 --language=c++ \
    --enable=warning,style,performance,portability \
    --suppress=missingIncludeSystem --suppress=useStlAlgorithm \
    "${includes[@]}" "${shipped[@]}"
echo "static checks: no finding"
