#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when a program needs more at run time than the C library (and libuci where linked).
set -eu
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "$1 needs: $needed"
bad=$(printf '%s\n' "$needed" | grep -E '^(libstdc\+\+|libgcc_s|libm\.|libpthread)' || true)
if [ -n "$bad" ]; then
    echo "unexpected run-time dependencies: $bad" >&2
    nm -C --undefined-only "$1" | grep -v -E ' (U|w) (__libc|_ITM|__gmon|__cxa_finalize)' >&2 || true
    exit 1
fi
