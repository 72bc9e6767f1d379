// SPDX-License-Identifier: MIT
// The check of a controller reply for a temperature column that calls for a second query.
#pragma once

#include <cstdint>

// Returns true when a column of the reply whose header word begins with T or t reads a value
// v with 84.99 < v < 85.01. The header line is reply[count - 3], the value line
// reply[count - 1]; they are only compared with 3 or more header words and as many value
// words. Returns false for a reply of fewer than 3 lines. Prints nothing.
bool requires_requery(char const* const* reply, std::uint32_t count);
