// SPDX-License-Identifier: MIT
// The standard descriptors of a program that may be started with some of them closed.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file the
// program opens later takes one of their numbers and receives its output or log as data.
// Call it first thing in main. Returns 0, or -1 when /dev/null cannot be opened; prints
// nothing, as nothing can be printed safely then: the caller ends at once with status 1.
int ensure_standard_descriptors(void);

#ifdef __cplusplus
}
#endif
