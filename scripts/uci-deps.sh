# SPDX-License-Identifier: MIT
# Sourced by the CI stages that need the real libuci: builds it into a prefix from the source
# archives in DEPS (by default ../shared/deps).
#   build_uci_prefix [--toolchain FILE] PREFIX

# Prints the one file that matches the pattern; fails naming what matched when not one does.
only_archive()
{
    local matches=()
    mapfile -t matches < <(compgen -G "$1")
    if [ ${#matches[@]} -eq 0 ]; then
        echo "error: no archive matches $1" >&2
        return 1
    fi
    if [ ${#matches[@]} -gt 1 ]; then
        echo "error: ${#matches[@]} archives match $1, one is needed:" >&2
        printf '    %s\n' "${matches[@]}" >&2
        return 1
    fi
    printf '%s\n' "${matches[0]}"
}

build_uci_prefix()
{
    local deps=${DEPS:-../shared/deps} libubox uci
    # One archive of each, or the build would depend on which of several came first.
    libubox=$(only_archive "$deps/libubox-*.tar.gz") || return 1
    uci=$(only_archive "$deps/uci-*.tar.gz") || return 1
    local options=()
    if [ "$1" = --toolchain ]; then
        options=(--toolchain "$2")
        shift 2
    fi
    scripts/build-uci-deps.sh "${options[@]}" "$1" "$libubox" "$uci"
}
