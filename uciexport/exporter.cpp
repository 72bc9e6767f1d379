// SPDX-License-Identifier: MIT
// Values from the store, rendered as text that a page's script can hold in a string literal.
#include "exporter.h"

#include "string_list.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Escape {
    char const* search;
    char const* replacement;
};

// Backslashes first, so that those the later steps put in are not doubled. Line ends would
// break the literal's line and "</script>" would end the page's script, so neither passes
// as it is. U+2028 and U+2029 end a line too in engines before ES2019, still found in old
// embedded browsers, and so would break the page's whole script there.
constexpr std::array<Escape, 7> escapes { {
    { "\\", "\\\\" },
    { "\"", "\\\"" },
    { "\n", "\\n" },
    { "\r", "\\r" },
    { "<", "\\u003C" },
    { "\xe2\x80\xa8", "\\u2028" },
    { "\xe2\x80\xa9", "\\u2029" },
} };

// A package part holding '/' would make the store read a file outside its config dir.
bool reaches_outside_store(char const* path)
{
    for (char const* c = path; *c != '\0' && *c != '.' && *c != '='; ++c)
        if (*c == '/')
            return true;
    return false;
}

// The items joined by single blanks, empty items keeping their place. Measured first, then
// copied into one string: joining each item onto the text so far would copy that text once
// per item, and a block list of many thousand hosts would take seconds.
char* joined_items(uci_option* option)
{
    std::size_t length = 0;
    bool first = true;
    uci_element* item = nullptr;
    uci_foreach_element(&option->v.list, item)
    {
        length += (first ? 0 : 1) + std::strlen(item->name);
        first = false;
    }
    auto* const text = static_cast<char*>(safe_malloc(length + 1));
    char* end = text;
    uci_foreach_element(&option->v.list, item)
    {
        if (item->list.prev != &option->v.list) // all but the first
            *end++ = ' ';
        std::size_t const size = std::strlen(item->name);
        std::memcpy(end, item->name, size);
        end += size;
    }
    *end = '\0';
    return text;
}

} // namespace

int lookup_option(uci_context* context, uci_option** option, char* path)
{
    if (context == nullptr)
        return UCI_ERR_MEM;
    if (reaches_outside_store(path))
        return UCI_ERR_INVAL;
    uci_ptr ptr {};
    int const result = uci_lookup_ptr(context, &ptr, path, true);
    if (result != UCI_OK)
        return result;
    if ((ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE) == 0 || ptr.o == nullptr)
        return UCI_ERR_NOTFOUND;
    *option = ptr.o;
    return UCI_OK;
}

char* option_text(uci_option* option)
{
    char* text
        = option->type == UCI_TYPE_LIST ? joined_items(option) : safe_strdup(option->v.string);
    for (Escape const& escape : escapes) {
        // A step that finds nothing would only copy the text: a long list's would take time
        // and hold it twice.
        if (std::strstr(text, escape.search) == nullptr)
            continue;
        char* const escaped = dynamic_replace(text, escape.search, escape.replacement);
        std::free(text);
        text = escaped;
    }
    return text;
}

void print_var(char const* name, char const* text)
{
    std::printf("var %s = \"%s\";\n", name, text == nullptr ? "" : text);
}

void export_pair(uci_context* context, char* path, char const* name)
{
    uci_option* option = nullptr;
    char* text = nullptr;
    if (lookup_option(context, &option, path) == UCI_OK)
        text = option_text(option);
    print_var(name, text);
    std::free(text);
}
