#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when a copy of hexflash's upload transcript in its manual page is not, once the page's
# markup is removed, what the end-to-end tests hold the program's output to for the example
# image. A change of that output fails here until every copy follows it.
#   check_transcript.sh MAN_PAGE IMAGE PRINTER...
# PRINTER (after its emulator, in a cross build) prints that transcript for IMAGE.
set -eu
page=$1
image=$2
shift 2
expected=$("$@" "$image")

# Copy number $1: the lines after the command that starts the upload, up to the end of the
# block at .EE; its lines escape the hyphen and the backslash.
copy() {
    awk -v want="$1" '
        /^\$ [^ ]*hexflash / { n++; inside = n == want; next }
        inside && (/^\./ || /^\$ /) { exit }
        inside { print }' "$page" | sed -e 's/\\-/-/g' -e 's/\\e/\\/g' -e 's/\\&//g'
}

status=0
count=$(grep -c '^\$ [^ ]*hexflash ' "$page" || true)
if [ "$count" -eq 0 ]; then
    echo "$page: no upload transcript found" >&2
    status=1
fi
for ((n = 1; n <= count; n++)); do
    if ! diff -u --label "expected" --label "$page, transcript $n" \
        <(printf '%s\n' "$expected") <(copy "$n") >&2; then
        status=1
    fi
done
exit $status
