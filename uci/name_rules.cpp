// SPDX-License-Identifier: MIT
// Name rules: byte classes of names, types and values, and anonymous sections' names.
#include "name_rules.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr bool is_name_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr bool is_printable_byte(char c)
{
    return c >= 33 && c <= 126;
}

// djb2 of the type, kept to 31 bits and then to the low 16.
std::uint32_t type_hash(std::string_view type)
{
    std::uint32_t hash = 5381;
    for (char const c : type)
        hash = hash * 33 + static_cast<unsigned char>(c);
    return (hash & 0x7fffffffu) & 0xffffu;
}

} // namespace

// Plain loops: std::all_of over a function pointer is a loop of its own that calls through
// the pointer for every byte.
bool is_valid_name(std::string_view text)
{
    for (char const c : text)
        if (!is_name_byte(c))
            return false;
    return !text.empty();
}

bool is_valid_type(std::string_view text)
{
    for (char const c : text)
        if (!is_printable_byte(c))
            return false;
    return !text.empty();
}

bool is_valid_package_statement_name(std::string_view text)
{
    for (char const c : text)
        if (!is_name_byte(c) && c != '-')
            return false;
    return !text.empty();
}

bool is_valid_package_part(std::string_view text)
{
    return is_valid_type(text);
}

bool is_valid_value(std::string_view text)
{
    for (char const c : text)
        if (static_cast<unsigned char>(c) < 32 && c != '\t' && c != '\r' && c != '\n')
            return false;
    return true;
}

std::string_view write_anonymous_name(
    AnonymousName& place, unsigned int number, std::string_view type)
{
    int const length = std::snprintf(place.data(), place.size(), "cfg%02x%04x", number,
        static_cast<unsigned int>(type_hash(type)));
    return { place.data(), static_cast<std::size_t>(length) };
}
