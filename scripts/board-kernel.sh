#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the emulated board's kernel: Debian's linux-source-6.1 for big-endian MIPS (malta),
# allnoconfig plus board/kernel.config, with Debian's mips-linux-gnu cross compiler. Kept in
# the cache (scripts/board-cache.sh), keyed on the source package's and the compiler's
# versions, the fragment and the scripts' text, so a second run only prints the path. Prints
# the vmlinux path on standard output; the build's log goes to stderr.
#   scripts/board-kernel.sh [CACHE_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/board-cache.sh"
cache=$(board_cache_dir "${1:-}")
"$root/scripts/install-deps.sh" linux-source-6.1 gcc-mips-linux-gnu make bc flex bison xz-utils \
    >&2

fragment=$root/board/kernel.config
version=$(dpkg-query -W -f='${Version}' linux-source-6.1)
compiler=$(mips-linux-gnu-gcc --version | head -n 1)
key=$(board_cache_key "$version" "$compiler" -- "$fragment")
out=$cache/kernel-$key
if board_cached "$out" vmlinux; then
    echo "$out/vmlinux"
    exit 0
fi
started=$SECONDS
mkdir -p "$cache"
work=$(mktemp -d "$cache/kernel-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "board-kernel: building linux-source-6.1 $version with $compiler (cache key $key)" >&2
tar -xf /usr/src/linux-source-6.1.tar.xz -C "$work"
tree=$work/linux-source-6.1
make_kernel() { make -C "$tree" -s ARCH=mips CROSS_COMPILE=mips-linux-gnu- "$@" >&2; }
make_kernel allnoconfig
(cd "$tree" && ARCH=mips scripts/kconfig/merge_config.sh -m .config "$fragment" >/dev/null)
make_kernel olddefconfig
board_check_fragment board-kernel "$fragment" "$tree/.config"
make_kernel -j "$(nproc)" vmlinux
board_publish "$out" "$tree/vmlinux" "$tree/.config"
echo "board-kernel: built in $((SECONDS - started))s, vmlinux $(stat -c %s "$out/vmlinux") bytes" >&2
echo "$out/vmlinux"
