// SPDX-License-Identifier: MIT
// Leading numbers read by hand: strtol and strtoul need a NUL after the digits, which a
// delta's words lack.
#include "leading_number.h"

#include <climits>
#include <cstdint>

namespace {

constexpr bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

int read_leading_number(std::string_view text, NumberRange range, std::size_t& used)
{
    std::size_t at = 0;
    while (at < text.size() && is_space(text[at]))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    bool overflow = false; // more than an unsigned long holds
    unsigned long magnitude = 0;
    used = 0;
    for (; at < text.size() && is_digit(text[at]); ++at) {
        auto const digit = static_cast<unsigned long>(text[at] - '0');
        if (magnitude > (ULONG_MAX - digit) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + digit;
        used = at + 1;
    }
    unsigned long bits = 0;
    if (range == NumberRange::Long) {
        // LONG_MIN's magnitude, one past LONG_MAX, in an unsigned long.
        unsigned long const limit = static_cast<unsigned long>(LONG_MAX) + (negative ? 1 : 0);
        bits = overflow || magnitude > limit ? limit : magnitude;
        if (negative)
            bits = 0 - bits;
    } else {
        bits = overflow ? ULONG_MAX : negative ? 0 - magnitude : magnitude;
    }
    return static_cast<int>(static_cast<std::uint32_t>(bits));
}
