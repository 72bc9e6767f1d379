// SPDX-License-Identifier: MIT
// Any lookup path: the pointer the store fills in is one it can mean (the flags agree with
// what was found, each element belongs to the one above it, the value is the text after '='),
// and the same path resolves the same way twice. For a text that parsed, each section and
// option is reached by index from either end, by type from the end, and by name.
#include "context_store.h"
#include "package_tree.h"

#include <uci.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Lookup {
    int result;
    uci_ptr ptr;
};

// Looks up a copy of path, which the store may cut apart, and checks what it filled in.
Lookup look_up(uci_context* ctx, std::string const& path)
{
    std::string buffer = path;
    Lookup lookup {};
    lookup.result = uci_lookup_ptr(ctx, &lookup.ptr, buffer.data(), true);
    uci_ptr const& ptr = lookup.ptr;
    check(lookup.result >= UCI_OK && lookup.result < UCI_ERR_LAST);
    if (lookup.result != UCI_OK) {
        check(ptr.o == nullptr && (ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE) == 0);
        return lookup;
    }

    check((ptr.flags & uci_ptr::UCI_LOOKUP_DONE) != 0 && ptr.p != nullptr);
    check(std::strcmp(ptr.p->e.name, ptr.package) == 0);
    bool const complete = (ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE) != 0;
    switch (ptr.target) {
    case UCI_TYPE_PACKAGE:
        check(complete && ptr.s == nullptr && ptr.o == nullptr);
        break;
    case UCI_TYPE_SECTION:
        check(complete == (ptr.s != nullptr) && ptr.o == nullptr);
        break;
    case UCI_TYPE_OPTION:
        check(complete == (ptr.o != nullptr));
        break;
    default:
        check(false);
    }
    if (ptr.s != nullptr)
        check(ptr.s->package == ptr.p && std::strcmp(ptr.s->e.name, ptr.section) == 0);
    if (ptr.o != nullptr) {
        check(ptr.s != nullptr && ptr.o->section == ptr.s
            && std::strcmp(ptr.o->e.name, ptr.option) == 0);
    }
    uci_element const* const deepest = ptr.o != nullptr ? &ptr.o->e
        : ptr.s != nullptr                              ? &ptr.s->e
                                                        : &ptr.p->e;
    check(ptr.last == deepest);

    std::string_view const text = path.c_str(); // the store sees it up to a NUL byte
    std::size_t const equals = text.find('=');
    check(equals == std::string_view::npos
            ? ptr.value == nullptr
            : ptr.value != nullptr && text.substr(equals + 1) == ptr.value);
    return lookup;
}

void check_same(Lookup const& first, Lookup const& again)
{
    check(first.result == again.result);
    if (first.result == UCI_OK) {
        check(first.ptr.p == again.ptr.p && first.ptr.s == again.ptr.s && first.ptr.o == again.ptr.o
            && first.ptr.flags == again.ptr.flags);
    }
}

// Resolves the path and checks it reached exactly that section, or that option when given.
void check_reaches(
    uci_context* ctx, std::string const& path, uci_section* section, uci_option* option = nullptr)
{
    Lookup const lookup = look_up(ctx, path);
    check(lookup.result == UCI_OK && (lookup.ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE) != 0);
    check(lookup.ptr.s == section && lookup.ptr.o == option);
}

// Letters, digits and '_': what a path takes as a section name rather than "@type[N]".
bool is_plain_name(std::string_view text)
{
    constexpr std::string_view name_bytes
        = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    return !text.empty() && text.find_first_not_of(name_bytes) == std::string_view::npos;
}

// The "@type[N]" form cannot name types holding a path separator or a bracket.
bool reachable_by_type(std::string_view type)
{
    return type.find_first_of(".=[") == std::string_view::npos;
}

struct Place {
    int index; // among all sections, from the first
    int count; // of all sections
    int type_index;
    int type_count;
    bool first_of_name;
};

Place place_of(uci_package* package, uci_section* section)
{
    Place place { 0, 0, 0, 0, true };
    bool seen = false;
    uci_element* e = nullptr;
    uci_foreach_element(&package->sections, e)
    {
        uci_section* const other = section_of(e);
        seen = seen || other == section;
        if (!seen) {
            ++place.index;
            place.first_of_name
                = place.first_of_name && std::strcmp(other->e.name, section->e.name) != 0;
        }
        ++place.count;
        if (std::strcmp(other->type, section->type) == 0) {
            place.type_index += seen ? 0 : 1;
            ++place.type_count;
        }
    }
    return place;
}

bool is_first_of_name(uci_section* section, uci_option* option)
{
    uci_element* e = nullptr;
    uci_foreach_element(&section->options, e)
    {
        if (std::strcmp(e->name, option->e.name) == 0)
            return option_of(e) == option;
    }
    return false;
}

void check_every_element(uci_context* ctx, uci_package* package)
{
    uci_element* s = nullptr;
    uci_foreach_element(&package->sections, s)
    {
        uci_section* const section = section_of(s);
        Place const place = place_of(package, section);
        std::string const from_first = "p.@[" + std::to_string(place.index) + "]";
        std::string const from_last = "p.@[" + std::to_string(place.index - place.count) + "]";
        check_reaches(ctx, from_first, section);
        check_reaches(ctx, from_last, section);
        std::string const by_type = std::string("p.@") + section->type + "["
            + std::to_string(place.type_index - place.type_count) + "]";
        if (reachable_by_type(section->type))
            check_reaches(ctx, by_type, section);
        bool const by_name = place.first_of_name && is_plain_name(section->e.name);
        std::string const named = std::string("p.") + section->e.name;
        if (by_name)
            check_reaches(ctx, named, section);

        uci_element* o = nullptr;
        uci_foreach_element(&section->options, o)
        {
            uci_option* const option = option_of(o);
            if (!is_first_of_name(section, option))
                continue;
            check_reaches(ctx, from_last + "." + o->name, section, option);
            if (by_name)
                check_reaches(ctx, named + "." + o->name + "=v", section, option);
        }
    }
}

} // namespace

// The first line is a lookup path, the rest the text of package "p".
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    std::size_t const line_end = input.find('\n');
    std::string const path(input.substr(0, line_end));
    std::string_view const text
        = line_end == std::string_view::npos ? std::string_view {} : input.substr(line_end + 1);

    uci_context* const ctx = uci_alloc_context();
    if (ctx == nullptr)
        return 0;
    uci_package* package = nullptr;
    if (load_package_text(ctx, "p", text, &package) == UCI_OK)
        check_every_element(ctx, package);
    Lookup const first = look_up(ctx, path);
    check_same(first, look_up(ctx, path));
    uci_free_context(ctx);
    return 0;
}
