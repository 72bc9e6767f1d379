// SPDX-License-Identifier: MIT
// Helpers the store's unit tests share.
#pragma once

#include <uci.h>

#include <string>

// An option's value as the tests compare it: a string as it is, a list as "[a,b]".
inline std::string render(uci_option* option)
{
    if (option->type == UCI_TYPE_STRING)
        return option->v.string;
    std::string text;
    char const* separator = "";
    uci_element* item = nullptr;
    uci_foreach_element(&option->v.list, item)
    {
        text += separator;
        text += item->name;
        separator = ",";
    }
    return "[" + text + "]";
}
