// SPDX-License-Identifier: MIT
// The index by name: linear probing, and deletion that shifts later entries back instead of
// leaving markers, so that long runs of renames and removals never slow lookups down.
#include "name_index.h"

#include "element_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr std::size_t first_index_size = 64;

// Sections are keyed by name alone; options by their section and name.
uci_section const* key_section(uci_element const* element)
{
    if (element->type == UCI_TYPE_OPTION)
        return reinterpret_cast<uci_option const*>(element)->section;
    return nullptr;
}

// The section's number, not its address, so that the table's layout is the same on every run.
// In 32 bits, which a 32-bit CPU multiplies in one step, and enough for any table that fits
// a board's memory.
std::size_t key_hash(uci_section const* section, std::string_view name)
{
    std::uint32_t hash = section == nullptr ? 0 : section->number;
    for (char const c : name)
        hash = hash * 31 + static_cast<unsigned char>(c);
    hash *= 0x9e3779b9u;
    return hash ^ (hash >> 16); // the table masks the low bits
}

std::size_t home_slot(uci_package const* package, uci_element const* element)
{
    return key_hash(key_section(element), element_name(*element)) & (package->index_size - 1);
}

// The slot holding the tree of that key, or the empty slot where it would go.
uci_element** slot_of(uci_package const* package, uci_section const* section, std::string_view name)
{
    std::size_t const mask = package->index_size - 1;
    for (std::size_t i = key_hash(section, name) & mask;; i = (i + 1) & mask) {
        uci_element* const element = package->index[i];
        if (element == nullptr
            || (key_section(element) == section && element_name(*element) == name))
            return &package->index[i];
    }
}

} // namespace

int reserve_name_slot(uci_package* package)
{
    if ((package->index_used + 1) * 3 <= package->index_size * 2)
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
        uci_element* const root = old_index[i];
        if (root != nullptr)
            *slot_of(package, key_section(root), element_name(*root)) = root;
    }
    std::free(old_index);
    return UCI_OK;
}

uci_element* find_name_root(
    uci_package const* package, uci_section const* section, std::string_view name)
{
    return package->index_size == 0 ? nullptr : *slot_of(package, section, name);
}

uci_element** take_name_slot(uci_package* package, uci_element const* element)
{
    uci_element** const slot = find_name_slot(package, element);
    if (*slot == nullptr)
        ++package->index_used;
    return slot;
}

uci_element** find_name_slot(uci_package* package, uci_element const* element)
{
    return slot_of(package, key_section(element), element_name(*element));
}

void release_name_slot(uci_package* package, uci_element** slot)
{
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

void release_name_index(uci_package* package)
{
    std::free(package->index);
    package->index = nullptr;
    package->index_size = 0;
    package->index_used = 0;
}
