// SPDX-License-Identifier: MIT
// The temperature check: a column reading 85.00 is the controller's placeholder, not a reading.
#include "temperature_check.h"

#include "string_list.h"

#include <array>
#include <cstdio>

namespace {

constexpr std::array<char, 4> separators { ' ', '\t', '\r', '\n' };
constexpr double requery_low = 84.99;
constexpr double requery_high = 85.01;
constexpr std::uint32_t min_columns = 3;

// The caller owns the returned array and must release it with free_null_terminated_string_array.
char** split_words(char const* text, std::uint32_t* count)
{
    return split_on_separators(
        text, separators.data(), static_cast<int>(separators.size()), -1, 0, count);
}

// T or t: bit 0x20 is the only difference between the two.
bool is_temperature_column(char const* header_word)
{
    return (static_cast<unsigned char>(header_word[0]) & 0xDFu) == 'T';
}

bool reads_requery_value(char const* value_word)
{
    double value = 0;
    // sscanf converts only a leading number, so "85.00C" matches while "--" converts nothing and
    // does not. Both bounds are exclusive: 84.99 itself is no match.
    return std::sscanf(value_word, "%lf", &value) == 1 && value > requery_low
        && value < requery_high;
}

} // namespace

bool requires_requery(char const* const* reply, std::uint32_t count)
{
    // The count is unsigned, so with fewer lines count - 3 would wrap to a huge index.
    if (count < 3)
        return false;
    std::uint32_t header_count = 0;
    std::uint32_t value_count = 0;
    // Lines are taken from the end: of 7 lines, reply[4] is the header and reply[6] the values;
    // reply[5] between them is not examined.
    char** const header = split_words(reply[count - 3], &header_count);
    char** const values = split_words(reply[count - 1], &value_count);
    bool requery = false;
    // Words pair up by position, so equal counts also keep values[i] in range.
    if (header_count >= min_columns && value_count == header_count) {
        for (std::uint32_t i = 0; i < header_count; ++i) {
            if (is_temperature_column(header[i]) && reads_requery_value(values[i]))
                requery = true;
        }
    }
    free_null_terminated_string_array(header);
    free_null_terminated_string_array(values);
    return requery;
}
