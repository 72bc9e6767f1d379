#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the README says of the project's own scripts, held to the scripts: the message a
# missing source archive gives, and the tests the MIPS suite leaves out under emulation.
#   tests/check_docs.sh SOURCE_DIR
set -eu
cd "$1"
status=0

# The deps helper's own words for a folder without the archive.
. scripts/uci-deps.sh
empty=$(mktemp -d)
trap 'rm -rf "$empty"' EXIT
message=$(only_archive "$empty/libubox-*.tar.gz" 2>&1 >/dev/null || true)
quoted=${message/$empty/<dir>}
if ! grep -qF "\`$quoted\`" README.md; then
    echo "README does not quote the missing archive's message: $quoted" >&2
    status=1
fi

# The MIPS stage's exclusions, as the README's command for the same suite gives them.
excluded=$(sed -n "/^excluded=(/,/^)/{s/^    '\(.*\)'\$/\1/p}" scripts/ci-mips-musl.sh | paste -sd '|')
if [ -z "$excluded" ] || ! grep -qF -- "-E '$excluded'" README.md; then
    echo "README's MIPS test command does not leave out what the CI stage does: $excluded" >&2
    status=1
fi
exit $status
