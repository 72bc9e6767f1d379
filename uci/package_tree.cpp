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

// Allocates an element of type T, its name stored right after it in the same block, not yet
// linked anywhere: one allocation per element keeps loading large files fast.
template <typename T> T* create_element(uci_type type, std::string_view name)
{
    auto* object = static_cast<T*>(std::calloc(1, sizeof(T) + name.size() + 1));
    if (object == nullptr)
        return nullptr;
    auto* element = reinterpret_cast<uci_element*>(object);
    element->name = reinterpret_cast<char*>(object + 1);
    std::memcpy(element->name, name.data(), name.size());
    element->type = type;
    init_list(&element->list);
    return object;
}

void free_element(uci_element* element)
{
    std::free(element);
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
    free_element(&option->e);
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
    auto* const new_index = static_cast<uci_element**>(std::calloc(new_size, sizeof(uci_element*)));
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

// A generated name may equal an earlier section's name; lookups then find the first.
void add_to_index(uci_package* package, uci_element* element)
{
    uci_element** const slot
        = index_slot(package, index_parent(element), element->type, element_name(*element));
    if (*slot == nullptr) {
        *slot = element;
        ++package->index_used;
    }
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
        free_element(&section->e);
        node = next;
    }
    std::free(package->index);
    free_element(&package->e);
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
    // "cfg", the count as at least two hex digits, the type's hash as four.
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
        free_element(&section->e);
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
