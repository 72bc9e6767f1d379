// SPDX-License-Identifier: MIT
// The config file parser: shell-like words, the package, config, option and list commands;
// and the words of saved delta files.
#pragma once

#include "uci.h"

#include <cstddef>
#include <string_view>

// Supplies a text in pieces: copies up to room bytes of it to place and returns how many, 0
// once the text has ended, or -1 when it cannot be read.
using TextReader = long (*)(void* source, char* place, std::size_t room);

// Parses the text of a config file into the empty package. Returns UCI_OK, UCI_ERR_PARSE at
// the first error anywhere in the text, or UCI_ERR_MEM; after a failure the package holds
// part of the text and the caller discards it. Prints nothing.
int parse_config_text(uci_package* package, std::string_view text);

// The same for the text that read supplies, held only a piece at a time: enough for the
// longest command, not the whole file. Returns UCI_ERR_IO, too, when reading fails.
int parse_config_pieces(uci_package* package, TextReader read, void* source);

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
