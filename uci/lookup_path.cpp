// SPDX-License-Identifier: MIT
// Resolving "package[.section[.option]][=value]" paths, the section also by "@type[N]".
#include "context_store.h"
#include "leading_number.h"
#include "name_rules.h"
#include "package_tree.h"

#include <array>

namespace {

// Finds the section that "@type[N]" or "@[N]" names: the N-th of that type from the first,
// or from the last when N is negative. Returns UCI_OK with the section or nullptr when
// there is none, or UCI_ERR_INVAL for text that is not of that form.
int find_extended_section(uci_package* package, std::string_view part, uci_section** found)
{
    *found = nullptr;
    std::size_t const bracket = part.find('[');
    if (part.size() < 3 || part.front() != '@' || part.back() != ']'
        || bracket == std::string_view::npos || bracket + 1 >= part.size())
        return UCI_ERR_INVAL;
    std::string_view const type { part.data() + 1, bracket - 1 };
    if (!type.empty() && !is_valid_type(type))
        return UCI_ERR_INVAL;
    // The number ends at the closing bracket; "@t[]", without one, reads 0 as strtol has it.
    std::string_view const digits { part.data() + bracket + 1, part.size() - bracket - 2 };
    std::size_t used = 0;
    int const index = read_leading_number(digits, NumberRange::Long, used);
    if (used != digits.size())
        return UCI_ERR_INVAL;

    auto const matches
        = [type](uci_section const* section) { return type.empty() || type == section->type; };
    uci_list* const head = &package->sections;
    bool const forward = index >= 0;
    // Sections to pass over before the wanted one, counted from the chosen end.
    auto remaining = static_cast<unsigned int>(forward ? index : -(index + 1));
    for (uci_list* node = forward ? head->next : head->prev; node != head;
         node = forward ? node->next : node->prev) {
        uci_section* const section = section_of(uci_list_element(node));
        if (!matches(section))
            continue;
        if (remaining == 0) {
            *found = section;
            return UCI_OK;
        }
        --remaining;
    }
    return UCI_OK;
}

// The flags are of the anonymous enum inside uci_ptr, as in the library.
void add_flags(uci_ptr* ptr, int flags)
{
    ptr->flags = static_cast<decltype(ptr->flags)>(ptr->flags | flags);
}

} // namespace

extern "C" int uci_lookup_ptr(uci_context* ctx, uci_ptr* ptr, char* str, bool extended)
{
    *ptr = uci_ptr {};
    if (ctx == nullptr || str == nullptr)
        return UCI_ERR_INVAL;

    // The parts, cut at the dots before any '=', are measured as they are cut.
    char* equals = str;
    while (*equals != '\0' && *equals != '=')
        ++equals;
    char const* const value = *equals == '\0' ? nullptr : equals + 1;
    *equals = '\0';
    std::array<std::string_view, 3> parts; // a part not given has no data
    std::size_t part_count = 0;
    for (char* part = str;;) {
        char* dot = part;
        while (dot != equals && *dot != '.')
            ++dot;
        if (part_count == parts.size())
            return UCI_ERR_PARSE;
        parts[part_count++] = { part, static_cast<std::size_t>(dot - part) };
        if (dot == equals)
            break;
        *dot = '\0';
        part = dot + 1;
    }
    if (!is_valid_package_part(parts[0]) || (parts[2].data() != nullptr && !is_valid_name(parts[2]))
        || (value != nullptr && !is_valid_value(value)))
        return UCI_ERR_PARSE;

    bool const by_type = parts[1].data() != nullptr && !is_valid_name(parts[1]);
    ptr->package = parts[0].data();
    ptr->section = parts[1].data();
    ptr->option = parts[2].data();
    ptr->value = value;
    add_flags(
        ptr, uci_ptr::UCI_LOOKUP_DONE | (by_type && extended ? uci_ptr::UCI_LOOKUP_EXTENDED : 0));
    ptr->target = parts[2].data() != nullptr ? UCI_TYPE_OPTION
        : parts[1].data() != nullptr         ? UCI_TYPE_SECTION
                                             : UCI_TYPE_PACKAGE;

    uci_package* package = find_loaded_package(ctx, parts[0]);
    if (package == nullptr) {
        int const result = load_package(ctx, parts[0], &package);
        if (result != UCI_OK)
            return result;
    }
    ptr->p = package;
    ptr->last = &package->e;
    if (parts[1].data() == nullptr) {
        add_flags(ptr, uci_ptr::UCI_LOOKUP_COMPLETE);
        return UCI_OK;
    }

    uci_section* section = nullptr;
    if (by_type) {
        if (!extended || find_extended_section(package, parts[1], &section) != UCI_OK) {
            *ptr = uci_ptr {};
            return UCI_ERR_INVAL;
        }
    } else {
        section = find_section(package, parts[1]);
    }
    if (section == nullptr)
        return UCI_OK;
    ptr->s = section;
    ptr->section = section->e.name;
    ptr->last = &section->e;
    if (parts[2].data() == nullptr) {
        add_flags(ptr, uci_ptr::UCI_LOOKUP_COMPLETE);
        return UCI_OK;
    }

    uci_option* const option = find_option(section, parts[2]);
    if (option == nullptr)
        return UCI_OK;
    ptr->o = option;
    ptr->last = &option->e;
    add_flags(ptr, uci_ptr::UCI_LOOKUP_COMPLETE);
    return UCI_OK;
}
