#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# hexflash's error lines held to its manual: every "error: " format in the sources has an
# entry under DIAGNOSTICS, and every entry there a format. Both sides are brought to one
# form: a printf conversion or an italic placeholder reads %, the manual's \- reads -.
#   tests/check_messages.sh SOURCE_DIR
set -eu
cd "$1"

# The literals, without their newline: a format split over two literals would show as missing.
from_sources() {
    grep -ho '"error: [^"]*"' hexflash/*.cpp |
        sed -e 's/^"//' -e 's/"$//' -e 's/\\n$//' -e 's/%[-0-9.]*[a-z]/%/g' | sort -u
}

# The entries' headings: a .B or .BI line right after .TP or .TQ, its arguments alternately
# bold and italic (.BI) or all bold (.B).
from_manual() {
    awk '/^\.SH /{ in_section = ($0 == ".SH DIAGNOSTICS") } in_section' man/hexflash.1 |
        awk 'heading && /^\.BI? "error: /{ print } { heading = /^\.T[PQ]$/ }' |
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

sources=$(from_sources)
manual=$(from_manual)
status=0
while IFS= read -r message; do
    echo "printed but not in the manual's DIAGNOSTICS: $message" >&2
    status=1
done < <(comm -23 <(printf '%s\n' "$sources") <(printf '%s\n' "$manual") | grep .)
while IFS= read -r message; do
    echo "in the manual's DIAGNOSTICS but never printed: $message" >&2
    status=1
done < <(comm -13 <(printf '%s\n' "$sources") <(printf '%s\n' "$manual") | grep .)
if [ -z "$sources" ] || [ -z "$manual" ]; then
    echo "no error lines found" >&2
    status=1
fi
exit $status
