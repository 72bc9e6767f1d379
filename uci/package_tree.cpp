// SPDX-License-Identifier: MIT
// Sections, options and items of a package, kept in file order in their lists and indexed by
// name, so that large files load and resolve in linear time.
#include "package_tree.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t first_index_size = 64;

constexpr bool is_name_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr bool is_printable_byte(char c)
{
    return c >= 33 && c <= 126;
}

// A NUL-terminated copy of the bytes, or nullptr when memory runs out.
char* copy_text(std::string_view text)
{
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr)
        return nullptr;
    if (!text.empty()) // an empty view may have no data, which memcpy must not see
        std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

void init_list(uci_list* head)
{
    head->next = head;
    head->prev = head;
}

void append_node(uci_list* head, uci_list* node)
{
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}

void unlink_node(uci_list* node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    init_list(node);
}

// Where an element of type T keeps the name it was created with.
template <typename T> char* inline_name(T* object)
{
    return reinterpret_cast<char*>(object + 1);
}

// Allocates an element of type T, its name stored right after it in the same block, not yet
// linked anywhere: one allocation per element keeps loading large files fast.
template <typename T> T* create_element(uci_type type, std::string_view name)
{
    auto* object = static_cast<T*>(std::calloc(1, sizeof(T) + name.size() + 1));
    if (object == nullptr)
        return nullptr;
    auto* element = reinterpret_cast<uci_element*>(object);
    element->name = inline_name(object);
    if (!name.empty()) // an empty view may have no data, which memcpy must not see
        std::memcpy(element->name, name.data(), name.size());
    element->type = type;
    init_list(&element->list);
    return object;
}

// A renamed element's name has a block of its own.
template <typename T> void free_element(T* object)
{
    auto* element = reinterpret_cast<uci_element*>(object);
    if (element->name != inline_name(object))
        std::free(element->name);
    std::free(object);
}

void free_items(uci_list* head)
{
    uci_list* node = head->next;
    while (node != head) {
        uci_list* const next = node->next;
        free_element(uci_list_element(node));
        node = next;
    }
    init_list(head);
}

void free_option(uci_option* option)
{
    if (option->type == UCI_TYPE_LIST)
        free_items(&option->v.list);
    else
        std::free(option->v.string);
    free_element(option);
}

// Sections have no parent in the index; options have their section.
void* index_parent(uci_element const* element)
{
    if (element->type == UCI_TYPE_OPTION)
        return reinterpret_cast<uci_option const*>(element)->section;
    return nullptr;
}

std::size_t index_hash(void const* parent, std::string_view name)
{
    std::uint64_t hash = reinterpret_cast<std::uintptr_t>(parent);
    for (char const c : name)
        hash = hash * 31 + static_cast<unsigned char>(c);
    hash *= 0x9E3779B97F4A7C15u;
    return static_cast<std::size_t>(hash ^ (hash >> 32)); // the table masks the low bits
}

// The slot holding the element of that parent, type and name, or the empty slot where it
// would go.
uci_element** index_slot(uci_package* package, void* parent, uci_type type, std::string_view name)
{
    std::size_t const mask = package->index_size - 1;
    for (std::size_t i = index_hash(parent, name) & mask;; i = (i + 1) & mask) {
        uci_element* const element = package->index[i];
        if (element == nullptr
            || (element->type == type && index_parent(element) == parent
                && std::strncmp(element->name, name.data(), name.size()) == 0
                && element->name[name.size()] == '\0'))
            return &package->index[i];
    }
}

// Keeps the table at most half full. Returns UCI_OK or UCI_ERR_MEM.
int reserve_index_slot(uci_package* package)
{
    if ((package->index_used + 1) * 2 <= package->index_size)
        return UCI_OK;
    std::size_t const old_size = package->index_size;
    uci_element** const old_index = package->index;
    std::size_t const new_size = std::max(first_index_size, old_size * 2);
    // An array of pointers: each slot is the size of a pointer.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    auto* const new_index = static_cast<uci_element**>(std::calloc(new_size, sizeof(*old_index)));
    if (new_index == nullptr)
        return UCI_ERR_MEM;
    package->index = new_index;
    package->index_size = new_size;
    for (std::size_t i = 0; i < old_size; ++i) {
        uci_element* const element = old_index[i];
        if (element != nullptr)
            *index_slot(package, index_parent(element), element->type, element_name(*element))
                = element;
    }
    std::free(old_index);
    return UCI_OK;
}

uci_element* find_indexed(uci_package* package, void* parent, uci_type type, std::string_view name)
{
    if (package->index_size == 0)
        return nullptr;
    return *index_slot(package, parent, type, name);
}

// A generated or changed name may equal an earlier one; lookups then find the first, and
// changes to the tree rebuild the index to keep it so.
void add_to_index(uci_package* package, uci_element* element)
{
    uci_element** const slot
        = index_slot(package, index_parent(element), element->type, element_name(*element));
    if (*slot == nullptr) {
        *slot = element;
        ++package->index_used;
    } else if (*slot != element) {
        package->index_has_duplicates = true;
    }
}

std::size_t home_slot(uci_package const* package, uci_element const* element)
{
    return index_hash(index_parent(element), element_name(*element)) & (package->index_size - 1);
}

// Takes the element out of a table without duplicates, shifting later entries of its probe
// run back so that no lookup stops early at the gap.
void remove_from_index(uci_package* package, uci_element* element)
{
    if (package->index_size == 0)
        return;
    uci_element** const slot
        = index_slot(package, index_parent(element), element->type, element_name(*element));
    if (*slot != element)
        return;
    std::size_t const mask = package->index_size - 1;
    std::size_t gap = static_cast<std::size_t>(slot - package->index);
    for (std::size_t next = (gap + 1) & mask; package->index[next] != nullptr;
         next = (next + 1) & mask) {
        std::size_t const home = home_slot(package, package->index[next]);
        // An entry may fill the gap unless its home lies cyclically within (gap, next].
        bool const stays
            = gap <= next ? (home > gap && home <= next) : (home > gap || home <= next);
        if (!stays) {
            package->index[gap] = package->index[next];
            gap = next;
        }
    }
    package->index[gap] = nullptr;
    --package->index_used;
}

// Indexes the tree again in list order, so that of equal names the first is found. The table
// never grows here: the tree holds no more names than it was sized for.
void rebuild_index(uci_package* package)
{
    if (package->index_size == 0)
        return;
    std::fill_n(package->index, package->index_size, nullptr);
    package->index_used = 0;
    package->index_has_duplicates = false;
    uci_element* s = nullptr;
    uci_foreach_element(&package->sections, s)
    {
        add_to_index(package, s);
        uci_element* o = nullptr;
        uci_foreach_element(&section_of(s)->options, o)
        {
            add_to_index(package, o);
        }
    }
}

// Renames a section or option, keeping the index right. Returns UCI_OK or UCI_ERR_MEM.
template <typename T> int rename_element(uci_package* package, T* object, std::string_view name)
{
    auto* element = reinterpret_cast<uci_element*>(object);
    if (reserve_index_slot(package) != UCI_OK)
        return UCI_ERR_MEM;
    char* const copy = copy_text(name);
    if (copy == nullptr)
        return UCI_ERR_MEM;
    bool const had_duplicates = package->index_has_duplicates;
    if (!had_duplicates)
        remove_from_index(package, element);
    if (element->name != inline_name(object))
        std::free(element->name);
    element->name = copy;
    if (!had_duplicates)
        add_to_index(package, element);
    // The new name may belong to an element before this one, or the old one to one after.
    if (package->index_has_duplicates)
        rebuild_index(package);
    return UCI_OK;
}

// djb2 of the type, as the low 16 bits of the anonymous name.
std::uint32_t type_hash(std::string_view type)
{
    std::uint32_t hash = 5381;
    for (char const c : type)
        hash = hash * 33 + static_cast<unsigned char>(c);
    return (hash & 0x7fffffffu) & 0xffffu;
}

// Appends a new option of that name, without a value yet.
uci_option* append_option(uci_section* section, std::string_view name)
{
    uci_package* const package = section->package;
    if (reserve_index_slot(package) != UCI_OK)
        return nullptr;
    auto* option = create_element<uci_option>(UCI_TYPE_OPTION, name);
    if (option == nullptr)
        return nullptr;
    option->section = section;
    append_node(&section->options, &option->e.list);
    add_to_index(package, &option->e);
    return option;
}

} // namespace

bool is_valid_name(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), is_name_byte);
}

bool is_valid_type(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), is_printable_byte);
}

bool is_valid_package_statement_name(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return is_name_byte(c) || c == '-';
    });
}

bool is_valid_package_part(std::string_view text)
{
    return is_valid_type(text);
}

bool is_valid_value(std::string_view text)
{
    return std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 32 && c != '\t' && c != '\r' && c != '\n';
    });
}

uci_package* create_package(uci_context* ctx, std::string_view name)
{
    auto* package = create_element<uci_package>(UCI_TYPE_PACKAGE, name);
    if (package == nullptr)
        return nullptr;
    init_list(&package->sections);
    package->ctx = ctx;
    return package;
}

void free_package(uci_package* package)
{
    uci_list* node = package->sections.next;
    while (node != &package->sections) {
        uci_list* const next = node->next;
        uci_section* const section = section_of(uci_list_element(node));
        uci_list* option_node = section->options.next;
        while (option_node != &section->options) {
            uci_list* const next_option = option_node->next;
            free_option(option_of(uci_list_element(option_node)));
            option_node = next_option;
        }
        std::free(section->type);
        free_element(section);
        node = next;
    }
    std::free(package->index);
    free_element(package);
}

uci_section* find_section(uci_package* package, std::string_view name)
{
    return section_of(find_indexed(package, nullptr, UCI_TYPE_SECTION, name));
}

uci_option* find_option(uci_section* section, std::string_view name)
{
    return option_of(find_indexed(section->package, section, UCI_TYPE_OPTION, name));
}

uci_section* add_section(uci_package* package, std::string_view type, std::string_view name)
{
    if (reserve_index_slot(package) != UCI_OK)
        return nullptr;
    unsigned int const number = package->n_section + 1;
    // "cfg", the count as at least two hex digits, the type's hash as four. Outside the if:
    // name points into it until the element copies it.
    // cppcheck-suppress variableScope
    std::array<char, 32> generated {};
    bool const anonymous = name.empty();
    if (anonymous) {
        int const length = std::snprintf(generated.data(), generated.size(), "cfg%02x%04x", number,
            static_cast<unsigned int>(type_hash(type)));
        name = std::string_view(generated.data(), static_cast<std::size_t>(length));
    }
    auto* section = create_element<uci_section>(UCI_TYPE_SECTION, name);
    if (section == nullptr)
        return nullptr;
    section->type = copy_text(type);
    if (section->type == nullptr) {
        free_element(section);
        return nullptr;
    }
    init_list(&section->options);
    section->package = package;
    section->anonymous = anonymous;
    package->n_section = number;
    append_node(&package->sections, &section->e.list);
    add_to_index(package, &section->e);
    return section;
}

int set_option_string(uci_section* section, std::string_view name, std::string_view value)
{
    char* const text = copy_text(value);
    if (text == nullptr)
        return UCI_ERR_MEM;
    uci_option* option = find_option(section, name);
    if (option == nullptr) {
        option = append_option(section, name);
        if (option == nullptr) {
            std::free(text);
            return UCI_ERR_MEM;
        }
    } else if (option->type == UCI_TYPE_LIST) {
        free_items(&option->v.list);
    } else {
        std::free(option->v.string);
    }
    option->type = UCI_TYPE_STRING;
    option->v.string = text;
    return UCI_OK;
}

int add_list_item(uci_section* section, std::string_view name, std::string_view value)
{
    auto* item = create_element<uci_element>(UCI_TYPE_ITEM, value);
    if (item == nullptr)
        return UCI_ERR_MEM;
    uci_option* option = find_option(section, name);
    if (option == nullptr) {
        option = append_option(section, name);
        if (option == nullptr) {
            free_element(item);
            return UCI_ERR_MEM;
        }
        option->type = UCI_TYPE_LIST;
        init_list(&option->v.list);
    } else if (option->type == UCI_TYPE_STRING) {
        // The old string becomes the first item.
        auto* first = create_element<uci_element>(UCI_TYPE_ITEM, option->v.string);
        if (first == nullptr) {
            free_element(item);
            return UCI_ERR_MEM;
        }
        std::free(option->v.string);
        option->type = UCI_TYPE_LIST;
        init_list(&option->v.list);
        append_node(&option->v.list, &first->list);
    }
    append_node(&option->v.list, &item->list);
    return UCI_OK;
}

void remove_item(uci_element* item)
{
    unlink_node(&item->list);
    free_element(item);
}

void remove_option(uci_option* option)
{
    uci_package* const package = option->section->package;
    if (!package->index_has_duplicates)
        remove_from_index(package, &option->e);
    unlink_node(&option->e.list);
    free_option(option);
    if (package->index_has_duplicates)
        rebuild_index(package);
}

void remove_section(uci_section* section)
{
    uci_package* const package = section->package;
    bool const rebuild = package->index_has_duplicates;
    uci_list* node = section->options.next;
    while (node != &section->options) {
        uci_list* const next = node->next;
        if (!rebuild)
            remove_from_index(package, uci_list_element(node));
        free_option(option_of(uci_list_element(node)));
        node = next;
    }
    if (!rebuild)
        remove_from_index(package, &section->e);
    unlink_node(&section->e.list);
    std::free(section->type);
    free_element(section);
    if (rebuild)
        rebuild_index(package);
}

int rename_section(uci_section* section, std::string_view name)
{
    return rename_element(section->package, section, name);
}

int rename_option(uci_option* option, std::string_view name)
{
    return rename_element(option->section->package, option, name);
}

int set_section_type(uci_section* section, std::string_view type)
{
    char* const copy = copy_text(type);
    if (copy == nullptr)
        return UCI_ERR_MEM;
    std::free(section->type);
    section->type = copy;
    return UCI_OK;
}

void move_section(uci_section* section, unsigned long position)
{
    uci_package* const package = section->package;
    uci_list* const head = &package->sections;
    unlink_node(&section->e.list);
    // Insert before the node now at that position, or last.
    uci_list* before = head->next;
    for (; before != head && position > 0; --position)
        before = before->next;
    append_node(before, &section->e.list);
    if (package->index_has_duplicates)
        rebuild_index(package);
}
