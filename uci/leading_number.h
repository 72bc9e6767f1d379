// SPDX-License-Identifier: MIT
// The decimal numbers of lookup paths and saved deltas, read as the C library reads them and
// kept in an int, as the store keeps them.
#pragma once

#include <cstddef>
#include <string_view>

// As strtol reads a number, saturated at LONG_MAX or LONG_MIN, or as strtoul does: a negative
// number wraps, one too large saturates.
enum class NumberRange { Long, UnsignedLong };

// The leading number of text, blanks, a sign and digits, as read for the range and kept in an
// int, whose low 32 bits count: 4294967297 is 1 and 2147483648 is negative. Stores in used the
// bytes up to the last digit, and 0 without digits, the number then 0.
int read_leading_number(std::string_view text, NumberRange range, std::size_t& used);
