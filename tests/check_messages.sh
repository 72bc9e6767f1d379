#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A program's messages held to its manual: every "error: " and "info: " line that the program
# can print has an entry under DIAGNOSTICS, and every entry there is printed. What it can
# print is every such literal in the tree's code (its own folder, line/, util/, uci/, headers
# included) that its built binary holds: the linker takes only the parts the program uses,
# so a message of a part it does not link is not its message. Both sides are brought to one
# form: a printf conversion or an italic placeholder reads %, the manual's \- reads -.
#   tests/check_messages.sh SOURCE_DIR PROGRAM BINARY
set -eu
cd "$1"
program=$2
binary=$3

# The literals outside comments, without their newline; a message split over two literals
# would show as missing. Each counts once its text, escapes undone, is in the binary.
from_sources() {
    find . \( -path ./tests -o -path ./tools -o -path './build*' -o -path ./.git \) -prune \
        -o \( -name '*.cpp' -o -name '*.h' \) -print |
        xargs sed -E 's@(^|[[:space:]])//.*@@' |
        grep -oE '"(error|info): ([^"\\]|\\.)*"' |
        sed -e 's/^"//' -e 's/"$//' -e 's/\\n$//' | sort -u |
        while IFS= read -r literal; do
            text=$(printf '%s' "$literal" | sed -e 's/\\"/"/g' -e 's/\\\\/\\/g')
            if LC_ALL=C grep -qaF -- "$text" "$binary"; then
                printf '%s\n' "$literal" | sed 's/%[-0-9.]*[a-z]/%/g'
            fi
        done | sort -u
}

# The entries' headings: a .B or .BI line right after .TP or .TQ, its arguments alternately
# bold and italic (.BI) or all bold (.B).
from_manual() {
    awk '/^\.SH /{ in_section = ($0 == ".SH DIAGNOSTICS") } in_section' "man/$program.1" |
        awk 'heading && /^\.BI? "(error|info): /{ print } { heading = /^\.T[PQ]$/ }' |
        while IFS= read -r line; do
            macro=${line%% *}
            rest=${line#* }
            text=""
            italic=0
            while [[ $rest =~ ^[[:space:]]*(\"([^\"]*)\"|([^[:space:]]+))(.*)$ ]]; do
                word=${BASH_REMATCH[2]}${BASH_REMATCH[3]}
                rest=${BASH_REMATCH[4]}
                if [ "$macro" = .BI ] && [ $italic = 1 ]; then word=%; fi
                text+=$word
                italic=$((1 - italic))
            done
            printf '%s\n' "${text//\\-/-}"
        done | sort -u
}

[ -f "$binary" ] || { echo "no binary at $binary" >&2; exit 1; }
sources=$(from_sources)
manual=$(from_manual)
status=0
while IFS= read -r message; do
    echo "$program prints it, its manual's DIAGNOSTICS lacks it: $message" >&2
    status=1
done < <(comm -23 <(printf '%s\n' "$sources") <(printf '%s\n' "$manual") | grep .)
while IFS= read -r message; do
    echo "in $program's manual's DIAGNOSTICS, never printed: $message" >&2
    status=1
done < <(comm -13 <(printf '%s\n' "$sources") <(printf '%s\n' "$manual") | grep .)
if [ -z "$sources$manual" ]; then
    echo "no messages found for $program" >&2
    status=1
fi
exit $status
