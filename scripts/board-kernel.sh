#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the emulated board's kernel: Debian's linux-source-6.1 for big-endian MIPS (malta),
# allnoconfig plus board/kernel.config, with Debian's mips-linux-gnu cross compiler. Kept in
# the cache, keyed on the source package's version and the fragment, so a second run only
# prints the path. Prints the vmlinux path on standard output; the build's log goes to stderr.
#   scripts/board-kernel.sh [CACHE_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${1:-${BOARD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/boardtools-board}}
"$root/scripts/install-deps.sh" linux-source-6.1 gcc-mips-linux-gnu make bc flex bison xz-utils \
    >&2

fragment=$root/board/kernel.config
version=$(dpkg-query -W -f='${Version}' linux-source-6.1)
key=$(printf '%s\n' "$version" | cat - "$fragment" | sha256sum | cut -c1-16)
out=$cache/kernel-$key
if [ -f "$out/vmlinux" ]; then
    echo "$out/vmlinux"
    exit 0
fi
started=$SECONDS
mkdir -p "$cache"
work=$(mktemp -d "$cache/kernel-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "board-kernel: building linux-source-6.1 $version (cache key $key)" >&2
tar -xf /usr/src/linux-source-6.1.tar.xz -C "$work"
tree=$work/linux-source-6.1
make_kernel() { make -C "$tree" -s ARCH=mips CROSS_COMPILE=mips-linux-gnu- "$@" >&2; }
make_kernel allnoconfig
(cd "$tree" && ARCH=mips scripts/kconfig/merge_config.sh -m .config "$fragment" >/dev/null)
make_kernel olddefconfig
# An option that Kconfig dropped (a dependency missing) would only show at run time.
dropped=0
while IFS= read -r line; do
    case $line in CONFIG_*=*) ;; *) continue ;; esac
    grep -qx "$line" "$tree/.config" || { echo "board-kernel: not taken: $line" >&2; dropped=1; }
done <"$fragment"
[ $dropped -eq 0 ] || exit 1
make_kernel -j "$(nproc)" vmlinux
mkdir -p "$out.tmp"
cp "$tree/vmlinux" "$tree/.config" "$out.tmp/"
rm -rf "$out"
mv "$out.tmp" "$out"
echo "board-kernel: built in $((SECONDS - started))s, vmlinux $(stat -c %s "$out/vmlinux") bytes" >&2
echo "$out/vmlinux"
