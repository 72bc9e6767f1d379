// SPDX-License-Identifier: MIT
// The config file parser: shell-like words, the package, config, option and list commands.
#pragma once

#include "uci.h"
#include "word_reader.h"

#include <string_view>

// Parses the text of a config file into the empty package. Returns UCI_OK, UCI_ERR_PARSE at
// the first error anywhere in the text, or UCI_ERR_MEM; after a failure the package holds
// part of the text and the caller discards it. Prints nothing.
int parse_config_text(uci_package* package, std::string_view text);

// The same for the text that read supplies, held only a piece at a time: enough for the
// longest command, not the whole file. Returns UCI_ERR_IO, too, when reading fails.
int parse_config_pieces(uci_package* package, TextReader read, void* source);
