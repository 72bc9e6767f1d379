#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs Debian packages when missing. "--demo" alone: what the demo needs to build and run
# (compiler, CMake). Otherwise what the build and the tests need, plus any packages named as
# arguments (the extra tools of one CI stage).
set -eu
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
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
