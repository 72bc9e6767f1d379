#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when a program needs more at run time than the C library (libc and, where the target's
# glibc has the program name it, its loader) and libuci where linked.
set -eu
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "$1 needs: $(echo $needed)"
allowed='^(libc\.so\.[0-9]+|ld(-[^ ]*)?\.so(\.[0-9]+)*|libuci\.so(\.[0-9]+)*)$'
bad=$(printf '%s\n' "$needed" | grep -v -E "$allowed" | grep . || true)
if [ -n "$bad" ]; then
    echo "unexpected run-time dependencies: $(echo $bad)" >&2
    nm -C --undefined-only "$1" | grep -v -E ' (U|w) (__libc|_ITM|__gmon|__cxa_finalize)' >&2 || true
    exit 1
fi
