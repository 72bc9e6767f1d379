#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: pending changes as the board writes them. The real `uci` tool (from the library that
# scripts/ci-system-uci.sh builds, or built here out of DEPS, by default ../shared/deps) records set, add, add_list, del_list, rename, reorder,
# delete and revert in a scratch save dir; after each step both uciexport builds, ours and the
# one on the real library, aimed at the same scratch dirs, must print for every path what the
# tool shows for it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/uci-deps.sh
build=${BUILD:-build-uci-tool}
scripts/install-deps.sh

mkdir -p "$build"
build=$(cd "$build" && pwd)
mkdir -p "${UCI_PREFIX:=build-system-uci/uci-prefix}"
prefix=$(cd "$UCI_PREFIX" && pwd)
build_uci_prefix "$prefix"

confdir=$build/scratch/config
savedir=$build/scratch/save
for store in own system; do
    with=OFF
    [ $store = own ] || with=ON
    cmake -S . -B "$build/$store" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DWITH_SYSTEM_UCI=$with -DCMAKE_PREFIX_PATH="$prefix" \
        -DUCI_CONFDIR="$confdir" -DUCI_SAVEDIR="$savedir" >/dev/null
    cmake --build "$build/$store" -j 2 --target uciexport >/dev/null
done

# The tool also reads its built-in save dir, which the programs leave alone: it must hold
# nothing for the package.
package=shop
if [ -e "/tmp/.uci/$package" ]; then
    echo "error: /tmp/.uci/$package would change what the uci tool shows" >&2
    exit 1
fi
uci() { "$prefix/bin/uci" -c "$confdir" -P "$savedir" "$@"; }

# What uciexport prints for a value: list items joined by blanks, then escaped.
escaped() {
    local v=$1
    v=${v//\\/\\\\}
    v=${v//\"/\\\"}
    v=${v//$'\n'/\\n}
    v=${v//$'\r'/\\r}
    v=${v//</\\u003C}
    printf '%s' "$v"
}

# The tool shows an option as PATH= and its value or items, each a quoted shell word; the
# words are ours, written by the steps below, so the shell may read them.
shown_value() {
    local line words
    line=$(uci -q show "$1" 2>/dev/null) || return 0
    eval "words=(${line#*=})"
    local IFS=' '
    printf '%s' "${words[*]}"
}

paths=(
    shop.main.title shop.main.tags shop.main.extra shop.main.label
    shop.@item[0].name shop.@item[1].name shop.@item[2].name shop.@item[3].name
    shop.@item[-1].name shop.@item[-2].name shop.@item[-3].name
    shop.@[0].name shop.@[1].name shop.@[2].name shop.@[3].name shop.@[4].name
    shop.@[-1].name shop.@[-2].name
    shop.new.name shop.second.name shop.second.label shop.x.name shop.renamed.name
    shop.@store[0].title shop.@other[-1].name
)

failures=0
compare() {
    local step=$1 expected="" k=0
    local -a arguments=()
    for path in "${paths[@]}"; do
        k=$((k + 1))
        expected+="var v$k = \"$(escaped "$(shown_value "$path")")\";"$'\n'
        arguments+=("$path" "v$k")
    done
    for store in own system; do
        local actual
        actual=$("$build/$store/bin/uciexport" "${arguments[@]}"; echo .)
        actual=${actual%.}
        if [ "$actual" != "$expected" ]; then
            echo "MISMATCH after '$step' ($store store):"
            diff <(printf '%s' "$expected") <(printf '%s' "$actual") | sed 's/^/    /' || true
            failures=$((failures + 1))
        fi
    done
}

rm -rf "$build/scratch"
mkdir -p "$confdir" "$savedir"
cat >"$confdir/$package" <<'CONFIG'
config store 'main'
	option title 'Bob'\''s shop'
	list tags 'a b'
	list tags 'c'

config item
	option name 'first'

config item 'second'
	option name 'second'

config other 'x'
	option name 'x1'

config item
	option name 'third'
CONFIG

steps=(
    "set shop.main.title=new \"quoted\" \\ <value>"
    "set shop.main.extra=1"
    "set shop.new=item"
    "set shop.new.name=created"
    "add shop item"
    "set shop.@item[-1].name=anonymous"
    "add_list shop.main.tags=d"
    "add_list shop.main.extra=2"
    "add_list shop.main.tags="
    "del_list shop.main.tags=c"
    "rename shop.second.name=label"
    "rename shop.x=renamed"
    "reorder shop.second=0"
    "reorder shop.renamed=-1"
    "reorder shop.new=-2"
    "reorder shop.main=99"
    "delete shop.main.tags=0"
    "delete shop.@item[0]"
    "delete shop.main.extra"
    "revert shop.main.title"
    "set shop.main.tags=plain"
    "set shop.main.label=it's"
)
compare "nothing"
for step in "${steps[@]}"; do
    read -r command argument <<<"$step"
    if [ "$command" = add ]; then
        # shellcheck disable=SC2086 # package and type, two words
        uci add $argument >/dev/null
    else
        uci "$command" "$argument"
    fi
    compare "uci $step"
done
echo "pending changes written by the uci tool:"
sed 's/^/    /' "$savedir/$package"
if [ $failures -ne 0 ]; then
    echo "$failures mismatches" >&2
    exit 1
fi
echo "both uciexport builds print what the uci tool shows after each of ${#steps[@]} steps"
