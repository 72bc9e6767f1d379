// SPDX-License-Identifier: MIT
// Any config text, saved delta text and lookup path: our store neither crashes nor leaks, a
// lookup never returns an option other than the one its path names, and once the text parsed
// and the deltas applied, every option resolves by "@type[N]" and by name to the first of its
// name in its section.
#include "context_store.h"
#include "delta_file.h"
#include "package_tree.h"

#include <uci.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Resolves the path to an option, or nullptr.
uci_option* resolve(uci_context* ctx, std::string path)
{
    uci_ptr ptr {};
    if (uci_lookup_ptr(ctx, &ptr, path.data(), true) != UCI_OK)
        return nullptr;
    if (ptr.o != nullptr
        && ((ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE) == 0
            || std::strcmp(ptr.o->e.name, ptr.option) != 0))
        std::abort();
    return ptr.o;
}

// The "@type[N]" form cannot name types holding a path separator or a bracket.
bool reachable_by_type(std::string_view type)
{
    return type.find_first_of(".=[") == std::string_view::npos;
}

// Renames may give two sections or options one name; lookups find the first.
uci_element* first_named(uci_list* head, char const* name)
{
    uci_element* element = nullptr;
    uci_foreach_element(head, element)
    {
        if (std::strcmp(element->name, name) == 0)
            return element;
    }
    return nullptr;
}

void check_every_option(uci_context* ctx, uci_package* package)
{
    uci_element* s = nullptr;
    uci_foreach_element(&package->sections, s)
    {
        uci_section* const section = section_of(s);
        if (first_named(&package->sections, s->name) == s) {
            uci_element* o = nullptr;
            uci_foreach_element(&section->options, o)
            {
                std::string const path = std::string("p.") + s->name + "." + o->name;
                if (resolve(ctx, path) != option_of(first_named(&section->options, o->name)))
                    std::abort();
            }
        }
        if (!reachable_by_type(section->type))
            continue;
        int index = 0;
        uci_element* before = nullptr;
        uci_foreach_element(&package->sections, before)
        {
            if (before == s)
                break;
            index += std::strcmp(section_of(before)->type, section->type) == 0 ? 1 : 0;
        }
        uci_element* o = nullptr;
        uci_foreach_element(&section->options, o)
        {
            std::string const path
                = std::string("p.@") + section->type + "[" + std::to_string(index) + "]." + o->name;
            if (resolve(ctx, path) != option_of(first_named(&section->options, o->name)))
                std::abort();
        }
    }
}

} // namespace

// The first line is a lookup path, the rest the text of package "p" up to a NUL byte, and
// what follows that byte the text of its saved deltas.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    std::size_t const line_end = input.find('\n');
    std::string const path(input.substr(0, line_end == std::string_view::npos ? size : line_end));
    std::string_view text
        = line_end == std::string_view::npos ? std::string_view {} : input.substr(line_end + 1);
    std::string_view delta;
    std::size_t const delta_start = text.find('\0');
    if (delta_start != std::string_view::npos) {
        delta = text.substr(delta_start + 1);
        text = text.substr(0, delta_start);
    }

    uci_context* const ctx = uci_alloc_context();
    if (ctx == nullptr)
        return 0;
    uci_package* package = nullptr;
    if (load_package_text(ctx, "p", text, &package) == UCI_OK
        && apply_delta_text(package, delta) == UCI_OK)
        check_every_option(ctx, package);
    (void)resolve(ctx, path);
    uci_free_context(ctx);
    return 0;
}
