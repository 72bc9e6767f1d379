// SPDX-License-Identifier: MIT
// Our string and list layer: a list of strings, splitting, joining and replacing.
// C-compatible; every string and array it returns comes from malloc.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Choices of this layer, one a line:
// - Allocation failure (or a size past 32 bits) flushes standard output, writes
//   "error: out of memory" to standard error and ends the process with _exit(1); no
//   function ever returns NULL for it.
// - A null string argument reads as the empty string; a null count pointer is not written.
// - Runs of separators, and separators at either end, yield no empty pieces.
// - An empty or null search text matches nothing.

// An opaque list of strings that owns its values.
typedef struct string_list string_list;

// Returns a new, empty list.
string_list* initialize_list(void);

// Appends value, a malloc'd string the list now owns, at the end of the list. Returns 0, or
// -1 when list is null (value is then freed).
int push_list(string_list* list, char* value);

// Frees the list. With mode 20 it returns the values, unchanged and in the order pushed, as
// a NULL-terminated array that the caller owns, and stores their number in count; any other
// mode frees the values too and returns NULL with the count 0. A null list yields an
// empty array with mode 20.
char** destroy_list(string_list* list, int mode, uint32_t* count);

// Splits text at any of the separator_count characters of separators (an array, not
// NUL-terminated) into a NULL-terminated array of new strings, stores their number in count
// and leaves text unchanged. Callers pass limit -1 and flags 0 (the whole text); this layer
// has no other use for them.
char** split_on_separators(char const* text, char const* separators, int separator_count, int limit,
    int flags, uint32_t* count);

// Frees every string up to the terminating NULL, then the array. A null array is ignored.
void free_null_terminated_string_array(char** array);

// Returns a new copy of text.
char* safe_strdup(char const* text);

// Returns size bytes from malloc.
void* safe_malloc(size_t size);

// Returns a new string: the count strings after it joined in argument order (none when
// count is 0 or less).
char* dynamic_strcat(int count, ...);

// Returns a new string: text with every occurrence of search replaced, scanning left to
// right; text put in by a replacement is not searched again.
char* dynamic_replace(char const* text, char const* search, char const* replacement);

#ifdef __cplusplus
}
#endif
