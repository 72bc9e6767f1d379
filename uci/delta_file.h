// SPDX-License-Identifier: MIT
// Saved deltas: the uncommitted changes to a package, applied over what its file parsed to.
#pragma once

#include "file_parser.h"
#include "uci.h"

#include <string_view>

// Applies the text of the package's saved delta file line by line: set, add, remove, rename,
// reorder, list add and list delete. A line that is malformed, names another package or aims
// at what the package does not hold is skipped and the rest still applies. Returns UCI_OK, or
// UCI_ERR_MEM with part of the changes made. Prints nothing.
int apply_delta_text(uci_package* package, std::string_view text);

// The same for the text that read supplies, held a piece at a time; returns UCI_ERR_IO, too,
// when reading fails, with the lines before it applied.
int apply_delta_pieces(uci_package* package, TextReader read, void* source);
