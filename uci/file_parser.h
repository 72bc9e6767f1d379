// SPDX-License-Identifier: MIT
// The config file parser: shell-like words, the package, config, option and list commands;
// and the words of saved delta files.
#pragma once

#include "uci.h"

#include <string_view>

// Parses the text of a config file into the empty package. Returns UCI_OK, UCI_ERR_PARSE at
// the first error anywhere in the text, or UCI_ERR_MEM; after a failure the package holds
// part of the text and the caller discards it. Prints nothing.
int parse_config_text(uci_package* package, std::string_view text);

// Receives a word and the context it was given with; returns UCI_OK to go on.
using DeltaWordUser = int (*)(void* context, std::string_view word);

// Calls use for each line of a saved delta text that is a single word of the config format
// directly followed by its line end, in order, and skips every other line; a quote left open
// takes all following lines with it. Returns UCI_OK, UCI_ERR_MEM, or the first other result of
// use, which ends the reading. Prints nothing.
int read_delta_lines(std::string_view text, DeltaWordUser use, void* context);
