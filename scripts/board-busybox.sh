#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the emulated board's busybox: Debian's busybox source package (apt-get source; where
# apt knows no source packages, scripts/install-deps.sh --sources adds its source entries),
# allnoconfig plus the applets of board/busybox.config, static for big-endian MIPS with musl
# through zig. Kept in the cache (scripts/board-cache.sh), keyed on the source version, zig's
# version, the fragment and the scripts' text, so a second run only prints the path. Prints
# the busybox path on standard output; busybox.links beside it lists where its applets are
# installed. The build's log goes to stderr.
#   scripts/board-busybox.sh [CACHE_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/board-cache.sh"
cache=$(board_cache_dir "${1:-}")
"$root/scripts/install-deps.sh" --demo dpkg-dev llvm-14 >&2
zig=$("$root/scripts/install-zig.sh")

has_source() { apt-cache showsrc busybox 2>/dev/null | grep -q '^Package: busybox$'; }
if ! has_source; then
    "$root/scripts/install-deps.sh" --sources >&2
    has_source || { echo "board-busybox: apt knows no source package busybox" >&2; exit 1; }
fi

fragment=$root/board/busybox.config
dsc=$(apt-get source --print-uris busybox 2>/dev/null | awk '$2 ~ /^busybox_.*\.dsc$/ { print $2 }')
[ -n "$dsc" ] || { echo "board-busybox: apt-get source names no busybox .dsc" >&2; exit 1; }
version=${dsc#busybox_}
version=${version%.dsc}
zig_version=$("$zig" version)
key=$(board_cache_key "$version" "$zig_version" -- "$fragment")
out=$cache/busybox-$key
if board_cached "$out" busybox busybox.links; then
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
board_check_fragment board-busybox "$fragment" "$tree/.config"
make_busybox -j 2 busybox busybox.links
board_publish "$out" "$tree/busybox" "$tree/busybox.links" "$tree/.config"
echo "board-busybox: built in $((SECONDS - started))s, busybox $(stat -c %s "$out/busybox") bytes" >&2
echo "$out/busybox"
