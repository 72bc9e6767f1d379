#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails unless the program shows each hardening fact named after it, as readelf reads them:
#   pie      a position-independent executable
#   relro    relocations made read-only after loading
#   now      every symbol bound at load, so the whole relocation table can be read-only
#   canary   functions with buffers check a stack canary
#   fortify  libc calls with a known buffer size go through their checked variants
set -eu
program=$1
shift
header=$(readelf -hW "$program")
segments=$(readelf -lW "$program")
dynamic=$(readelf -dW "$program")
symbols=$(readelf -sW "$program")
failed=0
for fact in "$@"; do
    case $fact in
    pie) grep -q 'Type: *DYN' <<<"$header" && grep -q 'INTERP' <<<"$segments" ;;
    relro) grep -q 'GNU_RELRO' <<<"$segments" ;;
    now) grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" ;;
    canary) grep -q '__stack_chk_fail' <<<"$symbols" ;;
    fortify) grep -Eq ' __[a-z0-9_]+_chk(@|$)' <<<"$(grep -v __stack_chk <<<"$symbols")" ;;
    *)
        echo "unknown fact: $fact" >&2
        false
        ;;
    esac && echo "$fact: yes" || {
        echo "$fact: missing" >&2
        failed=1
    }
done
exit $failed
