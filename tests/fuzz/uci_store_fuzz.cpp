// SPDX-License-Identifier: MIT
// Any config text, saved delta text and lookup path: our store neither crashes nor leaks, a
// lookup never returns an option other than the one its path names, once the text parsed and
// the deltas applied every option resolves by "@type[N]" and by name to the first of its name
// in its section, and both texts read in pieces give what they give read whole.
#include "context_store.h"
#include "delta_file.h"
#include "package_tree.h"
#include "text_pieces.h"

#include <uci.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using test_text::Pieces;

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

// Everything the package holds, in order.
std::string dump(uci_package* package)
{
    std::string text;
    uci_element* s = nullptr;
    uci_foreach_element(&package->sections, s)
    {
        text += std::string(s->name) + "=" + section_of(s)->type
            + (section_of(s)->anonymous ? "~\n" : "\n");
        uci_element* o = nullptr;
        uci_foreach_element(&section_of(s)->options, o)
        {
            uci_option* const option = option_of(o);
            text += " " + std::string(o->name) + "=";
            if (option->type == UCI_TYPE_STRING) {
                text += option->v.string;
            } else {
                uci_element* item = nullptr;
                uci_foreach_element(&option->v.list, item)
                {
                    text += std::string("[") + item->name + "]";
                }
            }
            text += "\n";
        }
    }
    return text;
}

// Parses and applies both texts read in pieces of the step; returns the dump, or nothing when
// the text does not parse.
std::optional<std::string> read_in_pieces(
    uci_context* ctx, std::string_view text, std::string_view delta, std::size_t step, int& result)
{
    uci_package* const package = create_package(ctx, "p");
    Pieces config { text, step };
    result = parse_config_pieces(package, Pieces::read, &config);
    std::optional<std::string> held;
    if (result == UCI_OK) {
        Pieces changes { delta, step };
        if (apply_delta_pieces(package, Pieces::read, &changes) == UCI_OK)
            held = dump(package);
    }
    free_package(package);
    return held;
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
    int const whole = load_package_text(ctx, "p", text, &package);
    std::optional<std::string> held;
    if (whole == UCI_OK && apply_delta_text(package, delta) == UCI_OK) {
        check_every_option(ctx, package);
        held = dump(package);
    }
    // Pieces of a size drawn from the input, small enough to end inside most commands.
    int in_pieces = UCI_OK;
    if (read_in_pieces(ctx, text, delta, 1 + size % 7, in_pieces) != held || in_pieces != whole)
        std::abort();
    (void)resolve(ctx, path);
    uci_free_context(ctx);
    return 0;
}
