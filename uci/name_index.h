// SPDX-License-Identifier: MIT
// A package's index by name: an open-addressed table, at most two thirds full, whose slots each
// hold the root of a tree of elements sharing a key: the package's sections of one name, or
// one section's options of one name. The trees are the caller's; the index finds their slots.
#pragma once

#include "uci.h"

#include <string_view>

// Returns UCI_OK once the index has room for one more key, growing it if need be, or
// UCI_ERR_MEM.
int reserve_name_slot(uci_package* package);

// Returns the root of the tree of the section's options of that name, or of the package's
// sections of that name when section is nullptr, or nullptr when there is none.
uci_element* find_name_root(
    uci_package const* package, uci_section const* section, std::string_view name);

// Returns the slot of the tree of the element's key; when there is none yet, an empty slot,
// counted as taken from now on: the caller puts the element there. Needs a reserved slot.
uci_element** take_name_slot(uci_package* package, uci_element const* element);

// Returns the slot holding the tree of the element's key, which the index holds.
uci_element** find_name_slot(uci_package* package, uci_element const* element);

// Gives back the slot of a tree left empty.
void release_name_slot(uci_package* package, uci_element** slot);

// Releases the table.
void release_name_index(uci_package* package);
