#!/usr/bin/env bash
# Installs Debian packages when missing: those the build, the tests and the demo need, plus
# any named as arguments (the extra tools of one CI stage).
set -eu
# strace: the signal tests watch every close; groff: the manual pages are checked.
packages=(cmake make g++ binutils libgtest-dev clang libclang-rt-14-dev coreutils bc groff-base
    strace "$@")
[ "${REQUIRE_BROWSER:-0}" != 1 ] || packages+=(chromium) # the browser test, where it must run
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
