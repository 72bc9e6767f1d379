#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds what the emulated board boots into OUT_DIR: vmlinux (the kernel that
# scripts/board-kernel.sh keeps in its cache) and initramfs.cpio.gz, a tree of busybox
# (scripts/board-busybox.sh) and its applet links, board/init, the programs as static
# big-endian MIPS musl builds with their default build variables (uciexport on the real
# libuci as the OpenWrt package links it, uciexport-own on our store), the real uci tool, the
# example configuration, the status page and the example image. The cross builds stay in
# build-board/. The archive depends only on what goes in (and the last commit's time, given
# to every file). Prints each step's time and the sizes on standard error.
#   scripts/board-image.sh OUT_DIR
set -euo pipefail
shopt -s inherit_errexit
[ $# -eq 1 ] || { echo "usage: $0 OUT_DIR" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
. scripts/uci-deps.sh
scripts/install-deps.sh --demo llvm-14 cpio gzip >&2
zig=$(scripts/install-zig.sh)
toolchain=cmake/toolchains/mips-linux-musl.cmake
build=$PWD/build-board

now_ms() { echo $(($(date +%s%N) / 1000000)); }
figures=()
timed() { # $1 what, then the command; its standard output is kept in $result
    local what=$1 started
    shift
    started=$(now_ms)
    result=$("$@")
    local took=$(($(now_ms) - started))
    figures+=("$(printf '%-9s %4d.%03ds' "$what" $((took / 1000)) $((took % 1000)))")
}

# The programs exactly as they ship: Release, only the programs, default build variables.
cross_build() { # $1 build dir, then cmake options
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZIG="$zig" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_TOOLS=OFF "$@" >&2
}
build_programs() {
    cross_build "$build/mips-musl" -DWITH_SYSTEM_UCI=OFF
    cmake --build "$build/mips-musl" -j 2 >&2
    local uci_prefix=$build/uci-prefix
    build_uci_prefix --toolchain "$toolchain" "$uci_prefix" >&2
    cross_build "$build/mips-musl-uci" -DWITH_SYSTEM_UCI=ON -DCMAKE_PREFIX_PATH="$uci_prefix" \
        -DUCI_INCLUDE_DIR="$uci_prefix/include" -DUCI_LIBRARY="$uci_prefix/lib/libuci.a" \
        -DUBOX_LIBRARY="$uci_prefix/lib/libubox.a"
    cmake --build "$build/mips-musl-uci" -j 2 --target uciexport >&2
}

timed kernel scripts/board-kernel.sh
vmlinux=$result
timed busybox scripts/board-busybox.sh
busybox=$result
mkdir -p "$build"
timed programs build_programs

started=$(now_ms)
rootfs=$build/rootfs
rm -rf "$rootfs"
# The kernel runs /init before devtmpfs is mounted: stdio needs /dev/console (added below).
install -d -m 755 "$rootfs" "$rootfs"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,etc/config} \
    "$rootfs"/{www/cgi-bin,usr/share/boardtools}
install -d -m 1777 "$rootfs/tmp"
install -m 755 "$busybox" "$rootfs/bin/busybox"
while IFS= read -r link; do
    ln -s /bin/busybox "$rootfs$link"
done <"$(dirname "$busybox")/busybox.links"
install -m 755 board/init "$rootfs/init"
strip_into() { llvm-strip-14 -o "$rootfs/$2" "$1" && chmod 755 "$rootfs/$2"; }
strip_into "$build/mips-musl/bin/hexflash" usr/bin/hexflash
strip_into "$build/mips-musl/bin/tempquery" usr/bin/tempquery
strip_into "$build/mips-musl-uci/bin/uciexport" usr/bin/uciexport
strip_into "$build/mips-musl/bin/uciexport" usr/bin/uciexport-own
strip_into "$build/uci-prefix/bin/uci" sbin/uci
for program in bin/busybox usr/bin/hexflash usr/bin/tempquery usr/bin/uciexport \
    usr/bin/uciexport-own sbin/uci; do
    # The tree has no loader and no shared library.
    if readelf -l "$rootfs/$program" | grep -q INTERP; then
        echo "board-image: $program is linked dynamically" >&2
        exit 1
    fi
done
install -m 644 examples/uciexport-config/* "$rootfs/etc/config/"
install -m 755 examples/status-page/status.cgi "$rootfs/www/cgi-bin/status.cgi"
install -m 644 examples/blink.hex "$rootfs/usr/share/boardtools/blink.hex"

# Same inputs, same bytes: fixed times, owners and inode numbers, sorted names.
epoch=$(git log -1 --format=%ct 2>/dev/null || echo 0)
find "$rootfs" -exec touch -h -d "@$epoch" {} +
newc_entry() { # name mode rdev-major rdev-minor inode: one header of the kernel's cpio format
    printf '070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%s\0' "$5" "$2" 0 0 1 \
        "$epoch" 0 0 0 "$3" "$4" $((${#1} + 1)) 0 "$1"
    head -c $(((4 - (110 + ${#1} + 1) % 4) % 4)) /dev/zero
}
cpio_file=$build/initramfs.cpio
(cd "$rootfs" && find . -mindepth 1 | LC_ALL=C sort | sed 's|^\./||' \
    | cpio --quiet -o -H newc -R 0:0 --reproducible) >"$cpio_file"
# A second archive, which the kernel unpacks after the first: a device node without mknod.
{
    newc_entry dev/console $((8#020600)) 5 1 1
    newc_entry 'TRAILER!!!' 0 0 0 0
} >>"$cpio_file"
gzip -9 -n <"$cpio_file" >"$out/initramfs.cpio.gz.tmp"
mv "$out/initramfs.cpio.gz.tmp" "$out/initramfs.cpio.gz"
cp "$vmlinux" "$out/vmlinux.tmp"
mv "$out/vmlinux.tmp" "$out/vmlinux"
took=$(($(now_ms) - started))
figures+=("$(printf '%-9s %4d.%03ds' image $((took / 1000)) $((took % 1000)))")

{
    echo "board-image: times"
    printf '  %s\n' "${figures[@]}"
    echo "board-image: sizes in bytes"
    for file in "$out/vmlinux" "$out/initramfs.cpio.gz" "$busybox"; do
        printf '  %-18s %8d\n' "$(basename "$file")" "$(stat -c %s "$file")"
    done
    for program in usr/bin/hexflash usr/bin/tempquery usr/bin/uciexport usr/bin/uciexport-own \
        sbin/uci; do
        printf '  %-18s %8d\n' "${program##*/}" "$(stat -c %s "$rootfs/$program")"
    done
    echo "board-image: wrote $out/vmlinux and $out/initramfs.cpio.gz"
} >&2
