# SPDX-License-Identifier: MIT
# Big-endian 32-bit MIPS with musl, the board's CPU and C library, through Zig's C and C++
# driver (scripts/install-zig.sh). Everything links statically, so qemu-mips runs tests and
# test peers without a target root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(zig_target mips-linux-musl)
# Where scripts/install-zig.sh puts it: the cache folder of the board's kernel and busybox
# (scripts/board-cache.sh).
if(NOT "$ENV{BOARD_CACHE}" STREQUAL "")
    set(zig_cache $ENV{BOARD_CACHE})
elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(zig_cache $ENV{XDG_CACHE_HOME}/boardtools-board)
else()
    set(zig_cache $ENV{HOME}/.cache/boardtools-board)
endif()
# CMake's checks configure projects of their own with this file, where a ZIG given on the
# command line is not set: it reaches them through the environment.
if(NOT ZIG AND NOT "$ENV{ZIG}" STREQUAL "")
    set(ZIG $ENV{ZIG})
endif()
find_program(ZIG zig HINTS ${zig_cache}/zig-0.11.0
    DOC "Zig 0.11, whose cc and c++ commands build for the board")
if(NOT ZIG)
    message(FATAL_ERROR "zig not found: run scripts/install-zig.sh, or set ZIG to its path")
endif()
set(ENV{ZIG} ${ZIG})
# zig builds its C and C++ runtime once per optimisation level, minutes on a cold cache: -Os
# here makes CMake's compiler checks use the level of Release builds (a later -O wins).
set(CMAKE_C_COMPILER ${ZIG} cc -target ${zig_target} -Os)
set(CMAKE_CXX_COMPILER ${ZIG} c++ -target ${zig_target} -Os)

# zig's own archiver is reached only as "zig ar"; LLVM's tools take any target's objects.
find_program(CMAKE_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)
find_program(CMAKE_STRIP NAMES llvm-strip llvm-strip-14 REQUIRED)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# zig brings its own C library and headers; nothing of the host's may leak in.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest, test discovery and the end-to-end tests' spawns run target code through this.
find_program(QEMU_MIPS qemu-mips)
if(QEMU_MIPS)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_MIPS})
endif()
