#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build into a scratch prefix: exactly the three programs, stripped, and their
# manual pages, tempquery's naming the device and uciexport's the store's dirs the build
# compiled in. Nothing of the tests.
set -eu
cmake=$1
build=$2
device=$3
confdir=$4
savedir=$5
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" --strip >/dev/null
expected="bin/hexflash
bin/tempquery
bin/uciexport
share/man/man1/hexflash.1
share/man/man1/tempquery.1
share/man/man1/uciexport.1"
actual=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
    echo "installed files differ from the expected (<) layout:" >&2
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    exit 1
fi
for program in hexflash tempquery uciexport; do
    if readelf -S "$prefix/bin/$program" | grep -q '\.symtab'; then
        echo "$program is installed with its symbol table: not stripped" >&2
        exit 1
    fi
done
grep -qF -- "$device" "$prefix/share/man/man1/tempquery.1" \
    || { echo "tempquery.1 does not name $device" >&2; exit 1; }
for dir in "$confdir" "$savedir"; do
    grep -qF -- "$dir/" "$prefix/share/man/man1/uciexport.1" \
        || { echo "uciexport.1 does not name $dir" >&2; exit 1; }
done
