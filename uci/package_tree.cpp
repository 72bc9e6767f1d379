// SPDX-License-Identifier: MIT
// Sections, options and items of a package, kept in file order in their lists and indexed by
// name. The sections also form a counted tree in list order, and the elements sharing a name a
// tree in list order each, so that a change costs about the logarithm of the package's size
// however many sections come to share a name: large files and large sets of pending changes
// load in time close to linear.
#include "package_tree.h"

#include "counted_tree.h"
#include "name_index.h"
#include "name_rules.h"

#include <cstddef>
#include <cstdint>

namespace {

// A tree's priority from a number the element keeps for life, mixed as lowbias32 mixes: the
// same input builds the same trees on every run and machine, in 32-bit steps a 32-bit CPU
// takes one at a time.
std::uint32_t mix(std::uint32_t bits)
{
    bits = (bits ^ (bits >> 16)) * 0x7feb352du;
    bits = (bits ^ (bits >> 15)) * 0x846ca68bu;
    return bits ^ (bits >> 16);
}

std::uint32_t element_priority(uci_element const* element)
{
    return mix(element->type == UCI_TYPE_SECTION
            ? reinterpret_cast<uci_section const*>(element)->number
            : reinterpret_cast<uci_option const*>(element)->order);
}

// The sections of a package in list order, each subtree counting its sections.
struct SectionOrder {
    using Node = uci_element;
    static constexpr bool counted = true;
    static uci_tree_links& links(uci_element* element) { return section_of(element)->order; }
    static std::uint32_t priority(uci_element const* element) { return element_priority(element); }
    static unsigned int& count(uci_element* element) { return section_of(element)->places; }
};
using OrderTree = CountedTree<SectionOrder>;

// The sections of a package sharing a name, or the options of a section sharing one, in list
// order.
struct SameName {
    using Node = uci_element;
    static constexpr bool counted = false;
    static uci_tree_links& links(uci_element* element)
    {
        static_assert(offsetof(uci_option, same_name) == offsetof(uci_section, same_name));
        return *reinterpret_cast<uci_tree_links*>(
            reinterpret_cast<char*>(element) + offsetof(uci_option, same_name));
    }
    static std::uint32_t priority(uci_element const* element) { return element_priority(element); }
};
using NameTree = CountedTree<SameName>;

// A number that grows along the element's list: options never move, so the order they were
// created in serves; a section has its place.
unsigned int list_position(uci_element* element)
{
    return element->type == UCI_TYPE_OPTION ? option_of(element)->order : OrderTree::rank(element);
}

// The first in list order of the section's options of that name, or of the package's sections
// of that name when section is nullptr; nullptr when there is none.
uci_element* find_first(uci_package* package, uci_section const* section, std::string_view name)
{
    return NameTree::first(find_name_root(package, section, name));
}

// Adds the element to the tree of its name, in its place; the caller has reserved a slot.
void add_to_index(uci_package* package, uci_element* element)
{
    uci_element*& root = *take_name_slot(package, element);
    // The usual case, a name of its own, needs no place to compare.
    unsigned int const position = root == nullptr ? 0 : list_position(element);
    NameTree::insert_ordered(
        root, element, [position](uci_element* other) { return position > list_position(other); });
}

// Takes the element out of the tree of its name, and the tree's slot when it is left empty.
void remove_from_index(uci_package* package, uci_element* element)
{
    uci_element** const slot = find_name_slot(package, element);
    NameTree::erase(*slot, element);
    if (*slot == nullptr)
        release_name_slot(package, slot);
}

// Renames a section or option, keeping the index right. Returns UCI_OK or UCI_ERR_MEM.
int rename_element(uci_package* package, uci_element* element, std::string_view name)
{
    if (reserve_name_slot(package) != UCI_OK)
        return UCI_ERR_MEM;
    remove_from_index(package, element);
    int const result = set_element_name(element, name); // the old name stays on failure
    add_to_index(package, element);
    return result;
}

// Appends a new option of that name; its value, if a string, is the one it is created with.
uci_option* append_option(
    uci_section* section, std::string_view name, uci_option_type type, std::string_view value)
{
    uci_package* const package = section->package;
    if (reserve_name_slot(package) != UCI_OK)
        return nullptr;
    uci_option* const option = allocate_option(name, type, value);
    if (option == nullptr)
        return nullptr;
    option->section = section;
    option->order = package->n_option++;
    link_before(&section->options, &option->e.list);
    add_to_index(package, &option->e);
    return option;
}

} // namespace

uci_package* create_package(uci_context* ctx, std::string_view name)
{
    uci_package* const package = allocate_package(name);
    if (package != nullptr)
        package->ctx = ctx;
    return package;
}

void free_package(uci_package* package)
{
    release_name_index(package);
    release_package(package);
}

uci_section* find_section(uci_package* package, std::string_view name)
{
    return section_of(find_first(package, nullptr, name));
}

uci_option* find_option(uci_section* section, std::string_view name)
{
    return option_of(find_first(section->package, section, name));
}

uci_section* add_section(uci_package* package, std::string_view type, std::string_view name)
{
    if (reserve_name_slot(package) != UCI_OK)
        return nullptr;
    unsigned int const number = package->n_section + 1;
    // Outside the if: name points into it until the section copies it.
    // cppcheck-suppress variableScope
    AnonymousName generated;
    bool const anonymous = name.empty();
    if (anonymous)
        name = write_anonymous_name(generated, number, type);
    uci_section* const section = allocate_section(name, type);
    if (section == nullptr)
        return nullptr;
    section->package = package;
    section->anonymous = anonymous;
    section->number = number & 0x7fffffffu; // past that, priorities only repeat
    package->n_section = number;
    link_before(&package->sections, &section->e.list);
    OrderTree::insert_at(package->order_root, &section->e, OrderTree::size(package->order_root));
    add_to_index(package, &section->e);
    return section;
}

int set_option_string(uci_section* section, std::string_view name, std::string_view value)
{
    uci_option* const option = find_option(section, name);
    if (option == nullptr)
        return append_option(section, name, UCI_TYPE_STRING, value) == nullptr ? UCI_ERR_MEM
                                                                               : UCI_OK;
    return set_string_value(option, value);
}

int add_list_item(uci_section* section, std::string_view name, std::string_view value)
{
    uci_element* const item = allocate_item(value);
    if (item == nullptr)
        return UCI_ERR_MEM;
    uci_option* option = find_option(section, name);
    if (option == nullptr) {
        option = append_option(section, name, UCI_TYPE_LIST, {});
        if (option == nullptr) {
            release_item(item);
            return UCI_ERR_MEM;
        }
    } else if (option->type == UCI_TYPE_STRING) {
        // The old string becomes the first item.
        uci_element* const first = allocate_item(option->v.string);
        if (first == nullptr) {
            release_item(item);
            return UCI_ERR_MEM;
        }
        release_value(option);
        option->type = UCI_TYPE_LIST;
        init_list(&option->v.list);
        link_before(&option->v.list, &first->list);
    }
    link_before(&option->v.list, &item->list);
    return UCI_OK;
}

void remove_item(uci_element* item)
{
    unlink_node(&item->list);
    release_item(item);
}

void remove_option(uci_option* option)
{
    remove_from_index(option->section->package, &option->e);
    unlink_node(&option->e.list);
    release_option(option);
}

void remove_section(uci_section* section)
{
    uci_package* const package = section->package;
    uci_element* option = nullptr;
    uci_foreach_element(&section->options, option)
    {
        remove_from_index(package, option);
    }
    remove_from_index(package, &section->e);
    OrderTree::erase(package->order_root, &section->e);
    unlink_node(&section->e.list);
    release_section(section);
}

int rename_section(uci_section* section, std::string_view name)
{
    return rename_element(section->package, &section->e, name);
}

int rename_option(uci_option* option, std::string_view name)
{
    return rename_element(option->section->package, &option->e, name);
}

void move_section(uci_section* section, unsigned long position)
{
    uci_package* const package = section->package;
    uci_element* const element = &section->e;
    // Among the sections of its name it may now come elsewhere: out of their tree while it
    // moves, back in at its new place. Its slot is free for it again, so nothing can fail.
    remove_from_index(package, element);
    unsigned int const last = OrderTree::size(package->order_root) - 1;
    unsigned int const place = position < last ? static_cast<unsigned int>(position) : last;
    OrderTree::move(package->order_root, element, place);
    // Before the section now after it, or last.
    uci_element* const next = OrderTree::next(element);
    unlink_node(&element->list);
    link_before(next == nullptr ? &package->sections : &next->list, &element->list);
    add_to_index(package, element);
}
