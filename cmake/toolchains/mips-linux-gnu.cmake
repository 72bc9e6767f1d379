# SPDX-License-Identifier: MIT
# Big-endian 32-bit MIPS, the CPU of our usual board, with Debian's mips-linux-gnu cross
# compilers. Tests and test peers run under qemu-mips with the cross C library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(MIPS_SYSROOT /usr/mips-linux-gnu CACHE PATH "Target libraries for the emulator")

# Look for target libraries and headers only in the cross tree and in the prefixes given in
# CMAKE_PREFIX_PATH (a cross-built libuci), which are searched as they are, not re-rooted in
# the sysroot; programs on the host.
set(CMAKE_FIND_ROOT_PATH ${MIPS_SYSROOT} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest, test discovery and the end-to-end tests' spawns run target code through this.
find_program(QEMU_MIPS qemu-mips)
if(QEMU_MIPS)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_MIPS} -L ${MIPS_SYSROOT})
endif()
