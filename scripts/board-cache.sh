# SPDX-License-Identifier: MIT
# Sourced by scripts/board-kernel.sh and scripts/board-busybox.sh: the cache that keeps what
# they build, keyed on everything that changes the result, the check that a build took every
# option of its fragment, and the step that publishes a build into the cache at once.

# The cache folder: $1 if given, else BOARD_CACHE, else the user's cache.
board_cache_dir() {
    printf '%s\n' "${1:-${BOARD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/boardtools-board}}"
}

# Sixteen hex digits over the lines given (versions of sources and compilers) and the files
# named after "--" (fragments); the calling script's own text and this file's always count.
board_cache_key() {
    local lines=() files=("$0" "${BASH_SOURCE[0]}")
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        lines+=("$1")
        shift
    done
    [ $# -eq 0 ] || { shift; files+=("$@"); }
    { printf '%s\n' "${lines[@]}"; cat "${files[@]}"; } | sha256sum | cut -c1-16
}

# Whether the folder $1 holds every file named after it.
board_cached() {
    local out=$1 file
    shift
    for file in "$@"; do
        [ -e "$out/$file" ] || return 1
    done
}

# Fails naming each CONFIG_ line of the fragment $2 that the configuration $3 did not take (a
# dependency missing): it would only show on the board. $1 names the build in the messages.
board_check_fragment() {
    local name=$1 fragment=$2 config=$3 line dropped=0
    while IFS= read -r line; do
        case $line in CONFIG_*=*) ;; *) continue ;; esac
        grep -qx "$line" "$config" || { echo "$name: not taken: $line" >&2; dropped=1; }
    done <"$fragment"
    return $dropped
}

# Copies the files named after $1 into the cache folder $1, which appears whole or not at all.
board_publish() {
    local out=$1
    shift
    rm -rf "$out.tmp"
    mkdir -p "$out.tmp"
    cp "$@" "$out.tmp/"
    rm -rf "$out"
    mv "$out.tmp" "$out"
}
