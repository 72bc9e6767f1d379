#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when a copy of hexflash's upload transcript in the README or the manual page is not,
# once its format's markup is removed, what the end-to-end tests hold the program's output to
# for the example image. A change of that output fails here until every copy follows it.
#   check_transcript.sh README MAN_PAGE IMAGE PRINTER...
# PRINTER (after its emulator, in a cross build) prints that transcript for IMAGE.
set -eu
readme=$1
page=$2
image=$3
shift 3
expected=$("$@" "$image")

# Copy number $3 in file $2: the lines after the command that starts the upload, up to the
# end of the block. The README indents its blocks by four blanks; the page's ends at .EE, and
# its lines escape the hyphen and the backslash.
copy() {
    case $1 in
    markdown)
        awk -v want="$3" '
            /^    \$ [^ ]*hexflash / { n++; inside = n == want; next }
            inside && (!/^    / || /^    \$ /) { exit }
            inside { print substr($0, 5) }' "$2"
        ;;
    man)
        awk -v want="$3" '
            /^\$ [^ ]*hexflash / { n++; inside = n == want; next }
            inside && (/^\./ || /^\$ /) { exit }
            inside { print }' "$2" | sed -e 's/\\-/-/g' -e 's/\\e/\\/g' -e 's/\\&//g'
        ;;
    esac
}

status=0
for source in "markdown $readme" "man $page"; do
    format=${source%% *}
    file=${source#* }
    if [ "$format" = markdown ]; then
        count=$(grep -c '^    \$ [^ ]*hexflash ' "$file" || true)
    else
        count=$(grep -c '^\$ [^ ]*hexflash ' "$file" || true)
    fi
    if [ "$count" -eq 0 ]; then
        echo "$file: no upload transcript found" >&2
        status=1
    fi
    for ((n = 1; n <= count; n++)); do
        if ! diff -u --label "expected" --label "$file, transcript $n" \
            <(printf '%s\n' "$expected") <(copy "$format" "$file" "$n") >&2; then
            status=1
        fi
    done
done
exit $status
