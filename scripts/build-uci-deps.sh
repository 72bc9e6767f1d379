#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the board's configuration library (libuci, with libubox beneath it, no Lua) from its
# source archives and installs it into PREFIX: include/, lib/ (shared and static) and the `uci`
# tool in bin/. Quick when PREFIX already holds a build of the same archives.
#
#   scripts/build-uci-deps.sh [--toolchain FILE] PREFIX LIBUBOX_ARCHIVE UCI_ARCHIVE
set -euo pipefail

usage() {
    echo "usage: $0 [--toolchain FILE] PREFIX LIBUBOX_ARCHIVE UCI_ARCHIVE" >&2
    exit 2
}

toolchain=""
if [ "${1:-}" = "--toolchain" ]; then
    [ $# -ge 2 ] || usage
    toolchain=$2
    shift 2
fi
[ $# -eq 3 ] || usage
prefix=$1
libubox_archive=$2
uci_archive=$3

missing=0
for what in "libubox archive:$libubox_archive" "uci archive:$uci_archive" \
    ${toolchain:+"toolchain file:$toolchain"}; do
    if [ ! -f "${what#*:}" ]; then
        echo "error: ${what%%:*} not found: ${what#*:}" >&2
        missing=1
    fi
done
[ $missing -eq 0 ] || exit 1

here=$(cd "$(dirname "$0")" && pwd)
"$here/install-deps.sh" pkgconf

mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
[ -z "$toolchain" ] || toolchain=$(cd "$(dirname "$toolchain")" && pwd)/$(basename "$toolchain")

# What the prefix was built from: the archives' and the toolchain's contents.
stamp_text=$( {
    sha256sum <"$libubox_archive"
    sha256sum <"$uci_archive"
    [ -z "$toolchain" ] || { echo "$toolchain"; sha256sum <"$toolchain"; }
} )
stamp=$prefix/.built-from
installed=(include/uci.h include/libubox/list.h lib/libuci.so lib/libuci.a lib/libubox.so
    lib/libubox.a bin/uci)
complete=1
for file in "${installed[@]}"; do
    [ -e "$prefix/$file" ] || complete=0
done
if [ $complete -eq 1 ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ]; then
    echo "libuci and libubox already built in $prefix"
    exit 0
fi
rm -f "$stamp"

work=$(mktemp -d "$(dirname "$prefix")/.uci-deps-work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Each archive holds one top folder, whatever the archive is called.
unpack() {
    local top
    top=$(tar -tzf "$1" | head -n 1 | cut -d / -f 1)
    tar -xzf "$1" -C "$work"
    echo "$work/$top"
}

cmake_args=(--no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
    -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_LUA=OFF)
if [ -z "$toolchain" ]; then
    # The tool and libuci find libubox in the prefix, also where the loader would not look.
    cmake_args+=(-DCMAKE_INSTALL_RPATH="$prefix/lib" "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--disable-new-dtags"
        "-DCMAKE_SHARED_LINKER_FLAGS=-Wl,--disable-new-dtags")
else
    # A cross build serves static programs under an emulator: the uci tool links the archives,
    # so it runs without a target root.
    cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBUILD_STATIC=ON)
fi

# libubox asks pkg-config for json-c unconditionally, yet uci needs none of its JSON parts:
# an empty json-c module satisfies the question, and no json-c library leaves them out.
mkdir -p "$work/pkgconfig"
printf 'Name: json-c\nDescription: none\nVersion: 0\nCflags:\nLibs:\n' \
    >"$work/pkgconfig/json-c.pc"

libubox_source=$(unpack "$libubox_archive")
PKG_CONFIG_LIBDIR=$work/pkgconfig PKG_CONFIG_PATH="" \
    cmake -S "$libubox_source" -B "$work/libubox-build" "${cmake_args[@]}" \
    -DBUILD_EXAMPLES=OFF -Djson=json-NOTFOUND >"$work/libubox.log" \
    || { cat "$work/libubox.log" >&2; exit 1; }
cmake --build "$work/libubox-build" -j 2 >>"$work/libubox.log" \
    || { cat "$work/libubox.log" >&2; exit 1; }
cmake --install "$work/libubox-build" >>"$work/libubox.log"

uci_source=$(unpack "$uci_archive")
# libubox named outright: a cross toolchain may confine CMake's search to its own sysroot.
cmake -S "$uci_source" -B "$work/uci-build" "${cmake_args[@]}" -Dubox="$prefix/lib/libubox.so" \
    -Dubox-static="$prefix/lib/libubox.a" -Dubox_include_dir="$prefix/include" >"$work/uci.log" \
    || { cat "$work/uci.log" >&2; exit 1; }
cmake --build "$work/uci-build" -j 2 >>"$work/uci.log" \
    || { cat "$work/uci.log" >&2; exit 1; }
cmake --install "$work/uci-build" >>"$work/uci.log"
# uci installs only its shared library; static links want the archive too.
install -m 644 "$work/uci-build/libuci.a" "$prefix/lib/libuci.a"

for file in "${installed[@]}"; do
    [ -e "$prefix/$file" ] || { echo "error: the build did not install $file" >&2; exit 1; }
done
echo "$stamp_text" >"$stamp"
echo "libuci and libubox built into $prefix"
