#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs Debian packages when missing. "--demo" alone: what the demo needs to build and run
# (compiler, CMake). Otherwise what the build and the tests need, plus any packages named as
# arguments (the extra tools of one CI stage). "--sources" instead adds apt's source entries
# (deb-src) beside its binary ones, where there are none, for apt-get source: the one place
# where the project changes the machine's apt sources, and it says so.
set -eu
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
if [ "${1:-}" = --sources ]; then
    # Debian's images list binary packages only; the source entries mirror them.
    list=/etc/apt/sources.list.d/debian-src.sources
    if [ ! -e "$list" ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
            | $sudo tee "$list" >/dev/null
    elif [ ! -e "$list" ] && [ -f /etc/apt/sources.list ]; then
        list=/etc/apt/sources.list.d/debian-src.list
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $sudo tee "$list" >/dev/null
    fi
    echo "install-deps: apt's source entries are in $list (added to the machine's apt sources)"
    $sudo apt-get update -q
    exit 0
fi
packages=(cmake make g++ binutils coreutils)
if [ "${1:-}" = --demo ]; then
    shift
else
    # strace: the signal tests watch every close; groff: the manual pages are checked.
    packages+=(libgtest-dev bc groff-base strace)
    # the browser test, where it must run
    [ "${REQUIRE_BROWSER:-0}" != 1 ] || packages+=(chromium)
fi
packages+=("$@")
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
        || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
