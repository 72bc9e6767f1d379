// SPDX-License-Identifier: MIT
// Elements in memory. Each is one block: its struct, then the texts it is created with (a
// section's type or an option's value, then the name), so that a large file loads with one
// allocation per element. A text replaced later takes a block of its own, save a name no
// longer than the one in place, which overwrites it.
#pragma once

#include "uci.h"

#include <cstring>
#include <string_view>

// The text of an element; a C string, so a value stops at its first NUL byte. Measured here:
// the view's constructor from a pointer alone stays a call, and its view goes through memory.
inline std::string_view element_name(uci_element const& element)
{
    return { element.name, std::strlen(element.name) };
}

// The section or option whose element this is: each struct begins with its element.
inline uci_section* section_of(uci_element* element)
{
    return reinterpret_cast<uci_section*>(element);
}
inline uci_option* option_of(uci_element* element)
{
    return reinterpret_cast<uci_option*>(element);
}

inline void init_list(uci_list* head)
{
    head->next = head;
    head->prev = head;
}

// Links node in before place: at the end of the list when place is its head.
inline void link_before(uci_list* place, uci_list* node)
{
    node->prev = place->prev;
    node->next = place;
    place->prev->next = node;
    place->prev = node;
}

inline void unlink_node(uci_list* node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    init_list(node);
}

// Return a new element, in no list, with its texts and empty lists, or nullptr when memory runs
// out. An option gets its type, and value when it is a string; the value stops at a NUL byte.
uci_package* allocate_package(std::string_view name);
uci_section* allocate_section(std::string_view name, std::string_view type);
uci_option* allocate_option(std::string_view name, uci_option_type type, std::string_view value);
uci_element* allocate_item(std::string_view text);

// Release the element and all it holds (a package its sections, a section its options, an
// option its value); the caller has unlinked it from lists and trees that stay.
void release_package(uci_package* package);
void release_section(uci_section* section);
void release_option(uci_option* option);
void release_item(uci_element* item);

// Releases the option's value, leaving it none.
void release_value(uci_option* option);

// Give the section, option or item that text. Return UCI_OK, or UCI_ERR_MEM leaving the old.
int set_element_name(uci_element* element, std::string_view name);
int set_section_type(uci_section* section, std::string_view type);
// Makes the option a string option of that value, whatever it held.
int set_string_value(uci_option* option, std::string_view value);
