// SPDX-License-Identifier: MIT
// The words of saved delta files: a line that is one word of the config format, read whole.
#pragma once

#include "word_reader.h"

#include <string_view>

// Receives a word and the context it was given with; returns UCI_OK to go on.
using DeltaWordUser = int (*)(void* context, std::string_view word);

// Calls use for each line of a saved delta text that is a single word of the config format
// directly followed by its line end, in order, and skips every other line; a quote left open
// takes all following lines with it. Returns UCI_OK, UCI_ERR_MEM, or the first other result of
// use, which ends the reading. Prints nothing.
int read_delta_lines(std::string_view text, DeltaWordUser use, void* context);

// The same for the text that read supplies, held a piece at a time. Returns UCI_ERR_IO, too,
// when reading fails, with the lines before applied.
int read_delta_pieces(TextReader read, void* source, DeltaWordUser use, void* context);
