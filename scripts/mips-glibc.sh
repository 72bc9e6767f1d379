# SPDX-License-Identifier: MIT
# Sourced by scripts/ci-mips-glibc.sh and bench/size.sh: the three programs alone for big-endian
# MIPS with glibc (Debian's cross compilers), built as this project builds them or as the
# OpenWrt package does.
#   configure_mips_glibc SOURCE_DIR BUILD_DIR project|openwrt [CMAKE_ARGUMENT...]

# What OpenWrt passes a package for a MIPS board by default: MIPS16 code, the regular stack
# protector, the first fortify level, full RELRO.
openwrt_c_flags="-Os -mips16 -minterlink-mips16 -fstack-protector -D_FORTIFY_SOURCE=1"
openwrt_linker_flags="-Wl,-z,now -Wl,-z,relro"

configure_mips_glibc() {
    local source=$1 build=$2 flags=$3
    shift 3
    local arguments=(-DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchains/mips-linux-gnu.cmake"
        -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_TOOLS=OFF)
    if [ "$flags" = openwrt ]; then
        # As the package asks (packaging/openwrt/Makefile): the system's libuci, warnings
        # not fatal.
        arguments+=(-DWITH_SYSTEM_UCI=ON -DWARNINGS_AS_ERRORS=OFF
            "-DCMAKE_C_FLAGS=$openwrt_c_flags" "-DCMAKE_CXX_FLAGS=$openwrt_c_flags"
            "-DCMAKE_EXE_LINKER_FLAGS=$openwrt_linker_flags")
    else
        arguments+=(-DWITH_SYSTEM_UCI=OFF)
    fi
    # Configured anew: a flag left in the cache from another run would change the figures.
    rm -rf "$build"
    mkdir -p "$build"
    cmake -S "$source" -B "$build" "${arguments[@]}" "$@" >"$build/configure.log" 2>&1 \
        || { cat "$build/configure.log" >&2; return 1; }
}
