# SPDX-License-Identifier: MIT
# Sourced by the CI stages that need the real libuci: builds it into a prefix from the source
# archives in DEPS (by default ../shared/deps).
#   build_uci_prefix [--toolchain FILE] PREFIX
build_uci_prefix()
{
    local deps=${DEPS:-../shared/deps}
    # One archive of each; an unmatched pattern stays as it is and the build script names it.
    local libubox="$deps/libubox-*.tar.gz" uci="$deps/uci-*.tar.gz" found
    found=$(compgen -G "$libubox" | head -n 1) && [ -n "$found" ] && libubox=$found
    found=$(compgen -G "$uci" | head -n 1) && [ -n "$found" ] && uci=$found
    local options=()
    if [ "$1" = --toolchain ]; then
        options=(--toolchain "$2")
        shift 2
    fi
    scripts/build-uci-deps.sh "${options[@]}" "$1" "$libubox" "$uci"
}
