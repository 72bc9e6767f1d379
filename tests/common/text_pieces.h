// SPDX-License-Identifier: MIT
// A text handed out a few bytes at a time, as a file read in pieces, for the store's readers
// that take their input through a callback.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace test_text {

struct Pieces {
    std::string_view text;
    std::size_t step;

    // Hands out at most `step` bytes per call, and 0 once the text is used up.
    static long read(void* source, char* place, std::size_t room)
    {
        auto* const pieces = static_cast<Pieces*>(source);
        std::size_t const count = std::min({ room, pieces->step, pieces->text.size() });
        std::copy_n(pieces->text.begin(), count, place);
        pieces->text.remove_prefix(count);
        return static_cast<long>(count);
    }
};

} // namespace test_text
