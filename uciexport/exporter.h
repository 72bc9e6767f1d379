// SPDX-License-Identifier: MIT
// Exporting configuration values as script declarations: lookup, rendering, escaping, output.
#pragma once

#include <uci.h>

// Looks the path up and prints its line: the value text, or the empty value when the lookup
// fails or the path names no option. The lookup overwrites the path's separators. Prints
// nothing else and never fails; running out of memory ends the process (see option_text).
void export_pair(uci_context* context, char* path, char const* name);

// Resolves the path to an option and stores it, leaving the place untouched on failure.
// Returns UCI_OK, the store's error code, UCI_ERR_NOTFOUND when the path resolves to no
// option, UCI_ERR_INVAL for a package part holding '/' (refused before any lookup, so the
// path stays as it was) and UCI_ERR_MEM without a context. The lookup overwrites the path's
// separators. Prints nothing.
int lookup_option(uci_context* context, uci_option** option, char* path);

// Returns the option's value, a list's items joined by single blanks, escaped for a
// double-quoted JavaScript string literal, as a new malloc'd string. Prints nothing. Never
// returns nullptr: when memory runs out the string layer flushes the lines printed so far,
// says "error: out of memory" and ends the process with status 1, rather than let a wrong
// empty value pass for the real one.
char* option_text(uci_option* option);

// Prints "var NAME = \"TEXT\";\n", with the empty value when text is null.
void print_var(char const* name, char const* text);
