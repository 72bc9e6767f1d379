// SPDX-License-Identifier: MIT
// The context and its loaded packages: reading a package's file from the config dir once,
// applying its saved deltas, and keeping the result.
#pragma once

#include "uci.h"

#include <string_view>

// Returns the package of that name already in the context, or nullptr.
uci_package* find_loaded_package(uci_context* ctx, std::string_view name);

// Reads and parses <config dir>/<name>, applies <save dir>/<name> when that is a readable
// regular file, and adds the package to the context. Returns UCI_OK
// and stores the package, or UCI_ERR_NOTFOUND (no such regular file, or a name holding '/',
// since the store is the config dir and nothing else), UCI_ERR_IO, UCI_ERR_PARSE or
// UCI_ERR_MEM, keeping nothing. Prints nothing.
int load_package(uci_context* ctx, std::string_view name, uci_package** package);

// Adds the package name that the text parses to, as loading a file of that text without
// saved deltas would.
// Returns like load_package, or UCI_ERR_DUPLICATE when a package of that name is loaded.
int load_package_text(
    uci_context* ctx, std::string_view name, std::string_view text, uci_package** package);
