// SPDX-License-Identifier: MIT
// How both serial programs tell a reply line, or an image's token, by its beginning.
#pragma once

#include <string_view>

// Never throws, so it needs nothing from the C++ runtime.
constexpr bool begins_with(std::string_view text, std::string_view keyword)
{
    return text.size() >= keyword.size()
        && std::string_view(text.data(), keyword.size()) == keyword;
}
