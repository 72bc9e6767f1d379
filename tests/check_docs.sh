#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the README and the documents in docs/ say of the project's own scripts, held to the
# scripts: the message a missing source archive gives, and the tests the MIPS suite leaves out
# under emulation; and the lock folder the docs name, held to the build's default. Each fact
# is looked for in all of them, so it is held wherever its text moves.
#   tests/check_docs.sh SOURCE_DIR
set -eu
cd "$1"
status=0
docs=(README.md docs/*.md)

# The deps helper's own words for a folder without the archive.
. scripts/uci-deps.sh
empty=$(mktemp -d)
trap 'rm -rf "$empty"' EXIT
message=$(only_archive "$empty/libubox-*.tar.gz" 2>&1 >/dev/null || true)
quoted=${message/$empty/<dir>}
if ! grep -qF "\`$quoted\`" "${docs[@]}"; then
    echo "no document quotes the missing archive's message: $quoted" >&2
    status=1
fi

# The MIPS stage's exclusions, as the documented command for the same suite gives them.
excluded=$(sed -n "/^excluded=(/,/^)/{s/^    '\(.*\)'\$/\1/p}" scripts/ci-mips-musl.sh | paste -sd '|')
if [ -z "$excluded" ] || ! grep -qF -- "-E '$excluded'" "${docs[@]}"; then
    echo "no documented MIPS test command leaves out what the CI stage does: $excluded" >&2
    status=1
fi

# The lock folder's default as the build sets it, wherever the documents and the manuals name it:
# beside LINE_LOCK_DIR, as the folder of the lock files, and in the paths of their examples.
folder=$(sed -n 's/^set(LINE_LOCK_DIR "\([^"]*\)".*/\1/p' CMakeLists.txt)
named=$({
    sed -n 's/^| `LINE_LOCK_DIR` | `\([^`]*\)`.*/\1/p; s/.*(`\([^`]*\)`, the build variable$/\1/p' "${docs[@]}"
    sed -n '/in the lock folder,$/{n;s/^\.I //p}' man/hexflash.1 man/tempquery.1
    grep -ho '[^ `(]*/LCK\.\.' "${docs[@]}" man/hexflash.1 man/tempquery.1 | sed 's|/LCK\.\.$||'
} | sort -u)
if [ -z "$folder" ] || [ "$named" != "$folder" ]; then
    echo "the docs name the lock folder as $(echo $named), the build's default is $folder" >&2
    status=1
fi
exit $status
