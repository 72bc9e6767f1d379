#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: the programs on the emulated board (qemu-system-mips, malta): our kernel with its real
# 8250 UART driver, busybox, the static MIPS musl programs with their built-in paths, the real
# libuci and uci tool, busybox httpd serving the status page. tests/board/board.py boots it,
# attaches the simulated peers to its UARTs and runs the scripted cases; it prints the boot
# time and each program's wall time in the guest. The first build (kernel, busybox) is kept
# in the cache that scripts/board-kernel.sh and scripts/board-busybox.sh name.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
scripts/install-deps.sh qemu-system-mips python3 chromium

# The host's peers, and the host's hexflash whose upload the board's must equal: a build of
# this stage's own, configured here every time with the options it needs, never a build/ that
# another command left configured otherwise (sanitizers, another device, a cross compiler).
build=build-board/host
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_TOOLS=ON \
    -DENABLE_SANITIZERS=OFF -DENABLE_FUZZING=OFF -DTEMPQUERY_DEVICE=/dev/ttyATH0 >/dev/null
cmake --build "$build" -j 2 --target sim_target sim_controller hexflash >/dev/null

image=build-board/image
scripts/board-image.sh "$image"
echo "board image ready at $((SECONDS - started))s"
python3 tests/board/board.py --image "$image" --bin "$build/bin" scenario
echo "board stage: $((SECONDS - started))s"
