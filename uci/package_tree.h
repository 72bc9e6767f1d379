// The tree of a loaded package: name rules, building sections, options and list items,
// finding them by name, and releasing it all. Prints nothing; nothing here reads files.
#pragma once

#include "uci.h"

#include <string_view>

// Section and option names: ASCII letters, digits and '_', at least one.
bool is_valid_name(std::string_view text);
// Section types: printable ASCII without blank (33 to 126), at least one byte.
bool is_valid_type(std::string_view text);
// The name of a package statement: letters, digits, '_' and '-', at least one.
bool is_valid_package_statement_name(std::string_view text);
// The package part of a lookup path: printable ASCII without blank, at least one byte.
bool is_valid_package_part(std::string_view text);

// The text of an element; a C string, so a value stops at its first NUL byte.
inline std::string_view element_name(uci_element const& element)
{
    return element.name;
}

inline uci_section* section_of(uci_element* element)
{
    return reinterpret_cast<uci_section*>(element);
}
inline uci_option* option_of(uci_element* element)
{
    return reinterpret_cast<uci_option*>(element);
}

// Returns a new empty package named name, not yet in the context's list, or nullptr when
// memory runs out.
uci_package* create_package(uci_context* ctx, std::string_view name);

// Releases the package and all it holds; it must no longer be in a context's list.
void free_package(uci_package* package);

// Return the section or option of that name, or nullptr.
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
