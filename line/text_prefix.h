// SPDX-License-Identifier: MIT
// How both serial programs tell a reply line, or an image's token, by its beginning, and
// a word or a path whole.
#pragma once

#include <string_view>

// Whether a NUL-terminated text begins with keyword, read no further than where they first
// differ: no strlen over the whole of it. A loop, not memcmp: a few characters compared where
// they are, with no call for the program to import. Never throws.
constexpr bool begins_with(char const* text, std::string_view keyword)
{
    for (std::size_t i = 0; i < keyword.size(); ++i)
        if (text[i] != keyword[i])
            return false;
    return true;
}

// The same for a text of known length: none shorter than keyword is read past its end.
constexpr bool begins_with(std::string_view text, std::string_view keyword)
{
    return text.size() >= keyword.size() && begins_with(text.data(), keyword);
}

// Whether two NUL-terminated texts are the same: strcmp's equality, in a loop where the
// program would otherwise import strcmp for a few words.
constexpr bool same_text(char const* a, char const* b)
{
    for (; *a == *b; ++a, ++b)
        if (*a == '\0')
            return true;
    return false;
}
