// SPDX-License-Identifier: MIT
// Which names, types and values the store accepts, and the names anonymous sections get.
#pragma once

#include <array>
#include <string_view>

// Section and option names: ASCII letters, digits and '_', at least one.
bool is_valid_name(std::string_view text);
// Section types: printable ASCII without blank (33 to 126), at least one byte.
bool is_valid_type(std::string_view text);
// The name of a package statement: letters, digits, '_' and '-', at least one.
bool is_valid_package_statement_name(std::string_view text);
// The package part of a lookup path: printable ASCII without blank, at least one byte.
bool is_valid_package_part(std::string_view text);
// The value of a lookup path or saved delta: no control byte but tab, CR and LF.
bool is_valid_value(std::string_view text);

// Room for the name of an anonymous section, its NUL too.
using AnonymousName = std::array<char, 32>;

// Writes into place the name of an anonymous section of that type, the number-th created in its
// package: "cfg", the number as at least two hex digits, a hash of the type as four. Returns
// the name, which points into place.
std::string_view write_anonymous_name(
    AnonymousName& place, unsigned int number, std::string_view type);
