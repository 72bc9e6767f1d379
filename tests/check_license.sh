#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The licence in one place: LICENSE names it, every source file says so in its first lines,
# and the OpenWrt package declares the same one (and the project's version).
#   check_license.sh SOURCE_DIR sources   each source file's first lines carry its SPDX line
#   check_license.sh SOURCE_DIR package   PKG_LICENSE, PKG_LICENSE_FILES and PKG_VERSION
set -eu
cd "$1"
case $(head -n 1 LICENSE) in
"MIT License") id=MIT ;;
*) echo "LICENSE: cannot tell which licence its first line names" >&2; exit 1 ;;
esac

if [ "$2" = package ]; then
    package=packaging/openwrt/Makefile
    status=0
    license=$(sed -n 's/^PKG_LICENSE:=//p' "$package")
    files=$(sed -n 's/^PKG_LICENSE_FILES:=//p' "$package")
    [ "$license" = "$id" ] || { echo "$package: PKG_LICENSE is '$license', LICENSE is $id" >&2; status=1; }
    [ "$files" = LICENSE ] || { echo "$package: PKG_LICENSE_FILES is '$files', not LICENSE" >&2; status=1; }
    version=$(sed -n 's/^PKG_VERSION:=//p' "$package")
    project=$(sed -n 's/^project([a-z]* VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
    [ "$version" = "$project" ] || { echo "$package: PKG_VERSION is '$version', the project's $project" >&2; status=1; }
    exit $status
fi

# Code, build files and scripts; data, fixtures and documents carry none.
if [ -e .git ]; then
    mapfile -t files < <(git ls-files)
else
    mapfile -t files < <(find . -path './build*' -prune -o -type f -print | sed 's|^\./||')
fi
missing=()
for file in "${files[@]}"; do
    case $file in
    *.cpp | *.h | *.c | *.sh | *.cmake | */CMakeLists.txt | CMakeLists.txt | Makefile | */Makefile) ;;
    *) [ -x "$file" ] && head -c 2 "$file" | grep -q '#!' || continue ;;
    esac
    head -n 3 "$file" | grep -q "SPDX-License-Identifier: $id\$" || missing+=("$file")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "no 'SPDX-License-Identifier: $id' in the first 3 lines of:" >&2
    printf '  %s\n' "${missing[@]}" >&2
    exit 1
fi
