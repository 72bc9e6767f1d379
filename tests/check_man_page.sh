#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when groff warns about a manual page, at its strictest warning level.
set -eu
warnings=$(groff -ww -z -man "$1" 2>&1)
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings" >&2
    exit 1
fi
