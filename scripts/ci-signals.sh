#!/usr/bin/env bash
# CI: hexflash under signal storms, traced by strace, and against a misbehaving line.
# HEXFLASH_SIGNAL_RUNS (default here 16) and HEXFLASH_SIGNAL_SEED choose the storm.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh strace
build=${BUILD:-build-signals}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DENABLE_SANITIZERS="${SANITIZE:-ON}"
cmake --build "$build" -j "${JOBS:-2}" --target hexflash_signals_test hexflash_line_faults_test
export REQUIRE_STRACE=1
export HEXFLASH_SIGNAL_RUNS=${HEXFLASH_SIGNAL_RUNS:-16}
export HEXFLASH_SIGNAL_SEED=${HEXFLASH_SIGNAL_SEED:-$(date +%s)}
echo "signal storm: $HEXFLASH_SIGNAL_RUNS runs, seed $HEXFLASH_SIGNAL_SEED"
"$build/bin/hexflash_signals_test"
"$build/bin/hexflash_line_faults_test"
