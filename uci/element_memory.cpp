// SPDX-License-Identifier: MIT
// Element blocks: where their texts lie, and which texts have blocks of their own.
#include "element_memory.h"

#include <cstdlib>
#include <cstring>

namespace {

// The size of the element's struct, where its texts begin.
std::size_t struct_size(uci_type type)
{
    switch (type) {
    case UCI_TYPE_PACKAGE:
        return sizeof(uci_package);
    case UCI_TYPE_SECTION:
        return sizeof(uci_section);
    case UCI_TYPE_OPTION:
        return sizeof(uci_option);
    default:
        return sizeof(uci_element);
    }
}

// A section's type or an option's value comes before the name.
bool has_first_text(uci_type type)
{
    return type == UCI_TYPE_SECTION || type == UCI_TYPE_OPTION;
}

char* first_text(uci_element* element)
{
    return reinterpret_cast<char*>(element) + struct_size(element->type);
}

char* inline_name(uci_element* element)
{
    char* const start = first_text(element);
    return has_first_text(element->type) ? start + std::strlen(start) + 1 : start;
}

void copy_into(char* place, std::string_view text)
{
    if (!text.empty()) // an empty view may have no data, which memcpy must not see
        std::memcpy(place, text.data(), text.size());
    place[text.size()] = '\0';
}

// The bytes up to the first NUL, as the C string they are stored as ends there.
std::string_view up_to_nul(std::string_view text)
{
    if (text.empty()) // an empty view may have no data, which memchr must not see
        return text;
    auto const* const nul = static_cast<char const*>(std::memchr(text.data(), '\0', text.size()));
    return nul == nullptr
        ? text
        : std::string_view(text.data(), static_cast<std::size_t>(nul - text.data()));
}

// A zeroed block for an element of that type and its texts.
uci_element* allocate_element(uci_type type, std::string_view name, std::string_view first)
{
    first = up_to_nul(first);
    std::size_t const first_size = has_first_text(type) ? first.size() + 1 : 0;
    auto* const element = static_cast<uci_element*>(
        std::calloc(1, struct_size(type) + first_size + name.size() + 1));
    if (element == nullptr)
        return nullptr;
    element->type = type;
    if (has_first_text(type))
        copy_into(first_text(element), first);
    element->name = inline_name(element);
    copy_into(element->name, name);
    init_list(&element->list);
    return element;
}

// A NUL-terminated copy of the bytes in a block of its own, or nullptr when memory runs out.
char* copy_text(std::string_view text)
{
    auto* const copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr)
        copy_into(copy, text);
    return copy;
}

// A text in the element's block goes with the block.
void release_text(char* text, char const* in_block)
{
    if (text != in_block)
        std::free(text);
}

// Puts a copy of text in place of old. Returns UCI_OK, or UCI_ERR_MEM leaving old.
int replace_text(char*& old, char const* in_block, std::string_view text)
{
    char* const copy = copy_text(text);
    if (copy == nullptr)
        return UCI_ERR_MEM;
    release_text(old, in_block);
    old = copy;
    return UCI_OK;
}

void release_element(uci_element* element)
{
    release_text(element->name, inline_name(element));
    std::free(element);
}

// Releases each element of the list; the head is left pointing at them.
template <typename Release> void release_each(uci_list* head, Release release)
{
    uci_list* node = head->next;
    while (node != head) {
        uci_list* const next = node->next; // the node goes with its element
        release(uci_list_element(node));
        node = next;
    }
}

} // namespace

uci_package* allocate_package(std::string_view name)
{
    auto* const package
        = reinterpret_cast<uci_package*>(allocate_element(UCI_TYPE_PACKAGE, name, {}));
    if (package != nullptr)
        init_list(&package->sections);
    return package;
}

uci_section* allocate_section(std::string_view name, std::string_view type)
{
    uci_element* const element = allocate_element(UCI_TYPE_SECTION, name, type);
    if (element == nullptr)
        return nullptr;
    uci_section* const section = section_of(element);
    section->type = first_text(element);
    init_list(&section->options);
    return section;
}

uci_option* allocate_option(std::string_view name, uci_option_type type, std::string_view value)
{
    uci_element* const element = allocate_element(
        UCI_TYPE_OPTION, name, type == UCI_TYPE_STRING ? value : std::string_view {});
    if (element == nullptr)
        return nullptr;
    uci_option* const option = option_of(element);
    option->type = type;
    if (type == UCI_TYPE_LIST)
        init_list(&option->v.list);
    else
        option->v.string = first_text(element);
    return option;
}

uci_element* allocate_item(std::string_view text)
{
    return allocate_element(UCI_TYPE_ITEM, text, {});
}

void release_package(uci_package* package)
{
    release_each(
        &package->sections, [](uci_element* section) { release_section(section_of(section)); });
    release_element(&package->e);
}

void release_section(uci_section* section)
{
    release_each(&section->options, [](uci_element* option) { release_option(option_of(option)); });
    release_text(section->type, first_text(&section->e));
    release_element(&section->e);
}

void release_option(uci_option* option)
{
    release_value(option);
    release_element(&option->e);
}

void release_item(uci_element* item)
{
    release_element(item);
}

void release_value(uci_option* option)
{
    if (option->type == UCI_TYPE_LIST) {
        release_each(&option->v.list, release_element);
        init_list(&option->v.list);
    } else {
        release_text(option->v.string, first_text(&option->e));
    }
    option->v.string = nullptr;
}

int set_element_name(uci_element* element, std::string_view name)
{
    if (name.size() > std::strlen(element->name))
        return replace_text(element->name, inline_name(element), name);
    copy_into(element->name, name);
    return UCI_OK;
}

int set_section_type(uci_section* section, std::string_view type)
{
    return replace_text(section->type, first_text(&section->e), type);
}

int set_string_value(uci_option* option, std::string_view value)
{
    char* const copy = copy_text(value);
    if (copy == nullptr)
        return UCI_ERR_MEM;
    release_value(option);
    option->type = UCI_TYPE_STRING;
    option->v.string = copy;
    return UCI_OK;
}
