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

# A program target: the shipped flags, built into bin/.
function(add_program name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE program_options)
    install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()
