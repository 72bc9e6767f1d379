#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the emulated board's busybox: Debian's busybox source package (apt-get source; a
# deb-src entry is added to apt's sources where there is none), allnoconfig plus the applets
# of board/busybox.config, static for big-endian MIPS with musl through zig. Kept in the
# cache, keyed on the source version, the fragment and zig's version, so a second run only
# prints the path. Prints the busybox path on standard output; busybox.links beside it lists
# where its applets are installed. The build's log goes to stderr.
#   scripts/board-busybox.sh [CACHE_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${1:-${BOARD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/boardtools-board}}
"$root/scripts/install-deps.sh" --demo dpkg-dev llvm-14 >&2
zig=$("$root/scripts/install-zig.sh")
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

has_source() { apt-cache showsrc busybox 2>/dev/null | grep -q '^Package: busybox$'; }
# Debian's images list binary packages only; the source entries mirror them.
if ! has_source; then
    list=/etc/apt/sources.list.d/debian-src.sources
    if [ ! -e "$list" ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
            | $sudo tee "$list" >/dev/null
    elif [ ! -e "$list" ] && [ -f /etc/apt/sources.list ]; then
        list=/etc/apt/sources.list.d/debian-src.list
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $sudo tee "$list" >/dev/null
    fi
    echo "board-busybox: source entries in $list" >&2
    $sudo apt-get update -q >&2
    has_source || { echo "board-busybox: apt knows no source package busybox" >&2; exit 1; }
fi

fragment=$root/board/busybox.config
dsc=$(apt-get source --print-uris busybox 2>/dev/null | awk '$2 ~ /^busybox_.*\.dsc$/ { print $2 }')
[ -n "$dsc" ] || { echo "board-busybox: apt-get source names no busybox .dsc" >&2; exit 1; }
version=${dsc#busybox_}
version=${version%.dsc}
zig_version=$("$zig" version)
key=$(printf '%s\n%s\n' "$version" "$zig_version" | cat - "$fragment" | sha256sum | cut -c1-16)
out=$cache/busybox-$key
if [ -x "$out/busybox" ] && [ -f "$out/busybox.links" ]; then
    echo "$out/busybox"
    exit 0
fi
started=$SECONDS
mkdir -p "$cache"
work=$(mktemp -d "$cache/busybox-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "board-busybox: building busybox $version with zig $zig_version (cache key $key)" >&2
(cd "$work" && apt-get source -q busybox >&2)
[ -f "$work/$dsc" ] || { echo "board-busybox: apt-get source did not fetch $dsc" >&2; exit 1; }
trees=("$work"/busybox-*/)
tree=${trees[0]%/}

# zig cc in place of gcc. Kbuild's -Wp,-MD,FILE fails in zig's driver, which takes the same
# request as -MD -MF FILE; the final link's informational options are refused by it. The
# alignment tuning that Kbuild finds accepted is ignored by clang, with a warning per file.
cat >"$work/cc" <<EOF
#!/usr/bin/env bash
args=()
for arg in "\$@"; do
    case \$arg in
    -Wp,-MD,*) args+=(-MD -MF "\${arg#-Wp,-MD,}") ;;
    -Wl,--warn-common | -Wl,-Map,* | -Wl,--verbose) ;;
    *) args+=("\$arg") ;;
    esac
done
exec "$zig" cc -target mips-linux-musl -Wno-ignored-optimization-argument "\${args[@]}"
EOF
chmod +x "$work/cc"
# The build's time, which busybox shows in its banner, from the package's changelog instead.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Timestamp)
export SOURCE_DATE_EPOCH
make_busybox() {
    make -C "$tree" -s ARCH=mips HOSTCC=gcc CC="$work/cc" AR=llvm-ar-14 NM=llvm-nm-14 \
        STRIP=llvm-strip-14 OBJCOPY=llvm-objcopy-14 "$@" >&2
}

# allnoconfig, then the fragment's values in place of the ones it names.
make_busybox allnoconfig
sed -n 's/^\(CONFIG_[A-Z0-9_]*\)=.*/\1/p' "$fragment" >"$work/symbols"
{
    grep -vwF -f "$work/symbols" "$tree/.config"
    grep '^CONFIG_' "$fragment"
} >"$work/merged"
mv "$work/merged" "$tree/.config"
{ yes '' || true; } | make_busybox oldconfig >/dev/null
# An option that Kconfig dropped (a dependency missing) would only show on the board.
dropped=0
while IFS= read -r line; do
    case $line in CONFIG_*=*) ;; *) continue ;; esac
    grep -qx "$line" "$tree/.config" || { echo "board-busybox: not taken: $line" >&2; dropped=1; }
done <"$fragment"
[ $dropped -eq 0 ] || exit 1
make_busybox -j 2 busybox busybox.links
mkdir -p "$out.tmp"
cp "$tree/busybox" "$tree/busybox.links" "$tree/.config" "$out.tmp/"
rm -rf "$out"
mv "$out.tmp" "$out"
echo "board-busybox: built in $((SECONDS - started))s, busybox $(stat -c %s "$out/busybox") bytes" >&2
echo "$out/busybox"
