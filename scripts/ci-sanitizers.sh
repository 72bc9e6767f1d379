#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: the whole test suite with AddressSanitizer and UBSan built into programs, peers and
# tests alike, so that the end-to-end tests run sanitized binaries.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build-sanitizers}
jobs=$(nproc)
# Debug: unoptimised code keeps the sanitizers' stack traces whole.
cmake -S . -B "$build" -DENABLE_SANITIZERS=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
