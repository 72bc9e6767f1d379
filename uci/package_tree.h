// SPDX-License-Identifier: MIT
// The tree of a loaded package: building sections, options and list items, finding them by
// name, and releasing it all. Each change and each lookup by name takes time about the
// logarithm of the package's size, however many elements share a name. Prints nothing;
// nothing here reads files.
#pragma once

#include "element_memory.h"
#include "uci.h"

#include <string_view>

// Returns a new empty package named name, not yet in the context's list, or nullptr when
// memory runs out.
uci_package* create_package(uci_context* ctx, std::string_view name);

// Releases the package and all it holds; it must no longer be in a context's list.
void free_package(uci_package* package);

// Return the first section or option of that name in list order, or nullptr.
uci_section* find_section(uci_package* package, std::string_view name);
uci_option* find_option(uci_section* section, std::string_view name);

// Appends a new section of the type; an empty name makes it anonymous, with a name made from
// the count of sections so far and the type. The caller checks type and name. Returns the
// section, or nullptr when memory runs out.
uci_section* add_section(uci_package* package, std::string_view type, std::string_view name);

// Sets the string option, replacing a string or list of that name in its place, or appending
// it. The caller checks the name. Returns UCI_OK or UCI_ERR_MEM.
int set_option_string(uci_section* section, std::string_view name, std::string_view value);

// Appends the item to the list option, creating it, or turning a string option into a list
// whose first item is the old string. Returns UCI_OK or UCI_ERR_MEM.
int add_list_item(uci_section* section, std::string_view name, std::string_view value);

// Unlinks the item from its list option and releases it.
void remove_item(uci_element* item);

// Unlink the option or section, with all it holds, and release it.
void remove_option(uci_option* option);
void remove_section(uci_section* section);

// Rename the section or option; the caller checks the name, which may be in use already
// (lookups then find the first in list order). Return UCI_OK or UCI_ERR_MEM, leaving the old
// name.
int rename_section(uci_section* section, std::string_view name);
int rename_option(uci_option* option, std::string_view name);

// Moves the section to that 0-based place among the package's sections, or last when the
// package has fewer.
void move_section(uci_section* section, unsigned long position);
