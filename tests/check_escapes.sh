#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# uciexport's escapes as the README and its manual list them, held to the table the code
# escapes by: the same replacements, none missing, none extra.
#   tests/check_escapes.sh SOURCE_DIR
set -eu
cd "$1"

# The replacements of the table, a C literal each: "\\u003C" reads \u003C.
from_code() {
    sed -n '/^constexpr std::array<Escape, [0-9]*> escapes/,/^} };/p' uciexport/exporter.cpp |
        sed -n 's/^ *{ "\(\([^"\\]\|\\.\)*\)", "\(\([^"\\]\|\\.\)*\)" },$/\3/p' |
        sed -e 's/\\\\/\x01/g' -e 's/\\"/"/g' -e 's/\x01/\\/g' | sort -u
}

# The manual's paragraph on escaping: each bold word that begins with a backslash (\e).
from_manual() {
    awk '/^The value is escaped/{ inside = 1 } inside && /^\.(PP|SH)/{ exit } inside' \
        man/uciexport.1 | sed -n 's/^\.BR\? \(\\e[^ ]*\).*/\1/p' | sed 's/\\e/\\/g' | sort -u
}

# The README's uciexport section: each code span that begins with a backslash.
from_readme() {
    awk '/^## /{ inside = ($0 == "## uciexport") } inside' README.md |
        grep -o '`\\[^`]*`' | tr -d '`' | sort -u
}

code=$(from_code)
status=0
if [ -z "$code" ]; then
    echo "no escapes found in uciexport/exporter.cpp" >&2
    status=1
fi
for doc in manual readme; do
    listed=$("from_$doc")
    if [ "$listed" != "$code" ]; then
        echo "the $doc lists other escapes than the code's table (< code, > $doc):" >&2
        diff <(printf '%s\n' "$code") <(printf '%s\n' "$listed") >&2 || true
        status=1
    fi
done
exit $status
