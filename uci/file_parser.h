// The config file parser: shell-like words, the package, config, option and list commands.
#pragma once

#include "uci.h"

#include <string_view>

// Parses the text of a config file into the empty package. Returns UCI_OK, UCI_ERR_PARSE at
// the first error anywhere in the text, or UCI_ERR_MEM; after a failure the package holds
// part of the text and the caller discards it. Prints nothing.
int parse_config_text(uci_package* package, std::string_view text);
