# SPDX-License-Identifier: MIT
# Warnings for everything we write, tests included. They fail our own builds and CI; a
# package built by another compiler turns that off, so that a warning new to it cannot
# break a board's build.
option(WARNINGS_AS_ERRORS "Fail the build on a compiler warning" ON)
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wformat=2
    -Wmissing-declarations $<$<BOOL:${WARNINGS_AS_ERRORS}>:-Werror>
    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>)

# What shipped code (programs and the parts they link) is built with: no C++ runtime.
add_library(program_options INTERFACE)
target_link_libraries(program_options INTERFACE project_warnings)
target_compile_options(program_options INTERFACE
    -ffunction-sections -fdata-sections
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
target_link_options(program_options INTERFACE -Wl,--as-needed,--gc-sections)
# Nothing unwinds the stack of a program without exceptions: its unwind tables are flash for
# nothing. The sanitizers' reports walk the stack, so their builds keep them.
if(NOT ENABLE_SANITIZERS AND NOT ENABLE_FUZZING)
    target_compile_options(program_options INTERFACE
        $<$<COMPILE_LANGUAGE:CXX>:-fno-asynchronous-unwind-tables -fno-unwind-tables>)
    # What the compiler leaves to its runtime library goes into the program, so that libc is
    # all it needs: MIPS16 code has no atomic instructions and compares doubles through
    # libgcc. Nothing where the code needs no such help.
    include(CheckLinkerFlag)
    check_linker_flag(CXX -static-libgcc HAVE_STATIC_LIBGCC)
    if(HAVE_STATIC_LIBGCC)
        target_link_options(program_options INTERFACE -static-libgcc)
    endif()
endif()

# Link-time optimisation where the compiler and linker take it: code one unit uses from another
# is inlined across them and whatever then goes unused is dropped. Every build but Debug, tests
# too, so that they run what ships; not with the sanitizers or fuzzing, whose instrumentation
# and reports want each unit as compiled, nor where CMAKE_INTERPROCEDURAL_OPTIMIZATION is
# given (OFF for tools that read the compile commands, such as clang-tidy).
if(NOT ENABLE_SANITIZERS AND NOT ENABLE_FUZZING AND NOT DEFINED CMAKE_INTERPROCEDURAL_OPTIMIZATION)
    include(CheckIPOSupported)
    check_ipo_supported(RESULT HAVE_IPO OUTPUT ipo_output LANGUAGES C CXX)
    if(HAVE_IPO)
        foreach(config RELEASE MINSIZEREL RELWITHDEBINFO)
            set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_${config} ON)
        endforeach()
    endif()
endif()

if(ENABLE_SANITIZERS)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

if(ENABLE_FUZZING)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "ENABLE_FUZZING needs clang: configure with CC=clang CXX=clang++")
    endif()
    # Everything is instrumented for coverage; only the fuzz targets get libFuzzer's main.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# Hardening of the shipped code, each measure only where the compiler and the target take it,
# so that static cross builds and sanitizer or fuzzing builds keep building. HARDENING_FACTS
# lists what the programs must then show (tests/check_hardening.sh).
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)
set(HARDENING_FACTS "")
# A static program has no loader to relocate it or to protect its relocations.
if(" ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_CXX_FLAGS} " MATCHES " -static ")
    set(static_link ON)
else()
    set(static_link OFF)
endif()
# The flags the build is given (a distribution's, such as OpenWrt's -fstack-protector and
# -D_FORTIFY_SOURCE=1) choose the protector and the fortify level where they name one: ours
# would come after theirs on the command line and win. Of several, the compiler takes the last.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
set(given_flags " ${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}} ")
string(REGEX MATCHALL " -f(no-)?stack-protector[-a-z]*" given_protectors "${given_flags}")
if(given_protectors)
    list(GET given_protectors -1 protector)
    # The regular protector guards only functions with character arrays: a program may have
    # none.
    if(protector MATCHES "^ -fstack-protector-(strong|all)$")
        list(APPEND HARDENING_FACTS canary)
    endif()
    message(STATUS "Stack protector as the flags given choose:${protector}")
else()
    check_cxx_compiler_flag(-fstack-protector-strong HAVE_STACK_PROTECTOR_STRONG)
    if(HAVE_STACK_PROTECTOR_STRONG)
        target_compile_options(program_options INTERFACE -fstack-protector-strong)
        list(APPEND HARDENING_FACTS canary)
    endif()
endif()
# Only optimised code is fortified, and the sanitizers check those calls their own way. Only
# glibc has the checked calls; another C library ignores the macro. -U first: a compiler may
# define it already, and a redefinition is a warning. At the first level a program may make
# no checked call at all: only the second promises one.
string(REGEX MATCHALL " (-Wp,)?-[DU] ?_FORTIFY_SOURCE(=[0-9]*)?" given_fortify "${given_flags}")
if(given_fortify)
    list(GET given_fortify -1 fortify)
    message(STATUS "Fortify level as the flags given choose:${fortify}")
endif()
if(NOT ENABLE_SANITIZERS AND NOT ENABLE_FUZZING)
    if(NOT given_fortify)
        target_compile_options(program_options INTERFACE
            $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
    endif()
    check_cxx_source_compiles("#include <cstdio>
        #ifndef __GLIBC__
        #error not glibc
        #endif
        int main() { return 0; }" HAVE_GLIBC)
    if(HAVE_GLIBC AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug"
        AND (NOT given_fortify OR fortify MATCHES "^ (-Wp,)?-D ?_FORTIFY_SOURCE=[2-9]"))
        list(APPEND HARDENING_FACTS fortify)
    endif()
endif()
if(NOT static_link)
    check_linker_flag(CXX "LINKER:-z,relro,-z,now" HAVE_FULL_RELRO)
    if(HAVE_FULL_RELRO)
        target_link_options(program_options INTERFACE "LINKER:-z,relro,-z,now")
        list(APPEND HARDENING_FACTS relro now)
    endif()
    check_pie_supported(OUTPUT_VARIABLE pie_output LANGUAGES CXX)
    if(CMAKE_CXX_LINK_PIE_SUPPORTED)
        # Everything, so that the parts and the libraries the programs link are PIE code too.
        set(CMAKE_POSITION_INDEPENDENT_CODE ON)
        list(APPEND HARDENING_FACTS pie)
    endif()
endif()
message(STATUS "Hardening of the programs: ${HARDENING_FACTS}")

# A program target: the shipped flags, built into bin/.
function(add_program name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE program_options)
    install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()
