// SPDX-License-Identifier: MIT
// Saved deltas: each line "[C]package.section[.option][=value]", C naming the command, written
// by the store's tool for changes not yet committed and applied on every load.
#include "delta_file.h"

#include "delta_words.h"
#include "leading_number.h"
#include "name_rules.h"
#include "package_tree.h"

#include <optional>

namespace {

// Turns each word of a saved delta text into a change to a loaded package. The two entry points at
// the end hand apply_delta_word to the line readers with the package as context; it parses a word
// with read_delta and passes the result to apply_delta, which picks the function for the command.
// A Delta holds views into the word, so it is used up before the callback returns. A delta that is
// malformed or finds no target gives UCI_OK, which keeps the reading going, while any other result
// ends it with the earlier changes left in place.
enum class Command { Set, Add, Remove, Rename, Reorder, ListAdd, ListDelete };

struct Delta {
    Command command;
    std::string_view section;
    std::optional<std::string_view> option;
    // Absent and empty differ: "p.s.o" has no value and changes nothing, while "p.s.o=" has an
    // empty one and removes the option.
    std::optional<std::string_view> value;
};

// The list index, or nothing when there is no number or it is negative.
std::optional<std::size_t> read_item_index(std::string_view text)
{
    std::size_t used = 0;
    int const index = read_leading_number(text, NumberRange::Long, used);
    // The sign is checked before the cast, which would turn -1 into the largest size_t.
    if (used == 0 || index < 0)
        return std::nullopt;
    return static_cast<std::size_t>(index);
}

// The position; a negative int, as "-1" gives, is the front.
unsigned long read_position(std::string_view text)
{
    std::size_t used = 0;
    int const position = read_leading_number(text, NumberRange::UnsignedLong, used);
    return position < 0 ? 0 : static_cast<unsigned long>(position);
}

// Splits the word into a delta for the package; nothing when it is malformed or names
// another package.
std::optional<Delta> read_delta(std::string_view package_name, std::string_view word)
{
    if (word.empty())
        return std::nullopt;
    Delta delta;
    switch (word.front()) {
    case '+':
        delta.command = Command::Add;
        break;
    case '-':
        delta.command = Command::Remove;
        break;
    case '@':
        delta.command = Command::Rename;
        break;
    case '^':
        delta.command = Command::Reorder;
        break;
    case '|':
        delta.command = Command::ListAdd;
        break;
    case '~':
        delta.command = Command::ListDelete;
        break;
    default:
        delta.command = Command::Set;
        break;
    }
    // A set has no sign, so its first character already belongs to the package name and must stay.
    if (delta.command != Command::Set)
        word.remove_prefix(1);

    // The value is cut off before the dots are looked for, so it may hold dots and further equals
    // signs. "|p.s.l=a.b=c" gives list add, value "a.b=c", section "s" and option "l".
    std::size_t const equals = word.find('=');
    if (equals != std::string_view::npos) {
        delta.value = std::string_view(word.data() + equals + 1, word.size() - equals - 1);
        word = std::string_view(word.data(), equals);
    }
    std::size_t const first_dot = word.find('.');
    if (first_dot == std::string_view::npos)
        return std::nullopt; // a package alone is nothing to change
    std::string_view const package { word.data(), first_dot };
    std::string_view rest { word.data() + first_dot + 1, word.size() - first_dot - 1 };
    std::size_t const second_dot = rest.find('.');
    if (second_dot != std::string_view::npos) {
        delta.option = std::string_view(rest.data() + second_dot + 1, rest.size() - second_dot - 1);
        rest = std::string_view(rest.data(), second_dot);
    }
    delta.section = rest;
    // "@type[N]" is no plain name: deltas name every section, anonymous ones by their
    // generated names.
    if (package != package_name || !is_valid_package_part(package) || !is_valid_name(delta.section)
        || (delta.option && !is_valid_name(*delta.option))
        || (delta.value && !is_valid_value(*delta.value)))
        return std::nullopt;
    return delta;
}

// Serves both set and add. The caller has checked that a value is present, so it is dereferenced
// unchecked.
int set_value(uci_package* package, Delta const& delta)
{
    uci_section* const section = find_section(package, delta.section);
    std::string_view const value = *delta.value;
    if (delta.option) {
        // An option never creates its section.
        if (section == nullptr)
            return UCI_OK;
        if (value.empty()) {
            uci_option* const option = find_option(section, *delta.option);
            if (option != nullptr)
                remove_option(option);
            return UCI_OK;
        }
        return set_option_string(section, *delta.option, value);
    }
    if (value.empty()) {
        if (section != nullptr)
            remove_section(section);
        return UCI_OK;
    }
    if (!is_valid_type(value))
        return UCI_OK;
    // An existing section gets only a new type text, so its options stay.
    if (section != nullptr)
        return set_section_type(section, value);
    return add_section(package, value, delta.section) == nullptr ? UCI_ERR_MEM : UCI_OK;
}

int remove_target(uci_section* section, Delta const& delta)
{
    if (!delta.option) {
        remove_section(section);
        return UCI_OK;
    }
    uci_option* const option = find_option(section, *delta.option);
    if (option == nullptr)
        return UCI_OK;
    // An empty index, as "-p.s.l=" has, is no index: the whole list goes.
    if (!delta.value || delta.value->empty() || option->type != UCI_TYPE_LIST) {
        remove_option(option);
        return UCI_OK;
    }
    // From here a value that is no usable index removes nothing, rather than the whole list.
    std::optional<std::size_t> index = read_item_index(*delta.value);
    if (!index)
        return UCI_OK;
    uci_element* item = nullptr;
    uci_foreach_element(&option->v.list, item)
    {
        // Counts down to the item: with "-p.s.l=1" the first item sees 1, the second sees 0 and is
        // removed. An index past the end never reaches 0 and removes nothing. The break is needed
        // because the loop would otherwise step on from a removed item.
        if ((*index)-- == 0) {
            remove_item(item);
            break;
        }
    }
    return UCI_OK;
}

int rename_target(uci_section* section, Delta const& delta)
{
    std::string_view const name = *delta.value;
    if (!is_valid_name(name))
        return UCI_OK;
    if (delta.option) {
        uci_option* const option = find_option(section, *delta.option);
        return option == nullptr ? UCI_OK : rename_option(option, name);
    }
    int const result = rename_section(section, name);
    // A section given a name by a delta counts as named from then on; a failed rename leaves the
    // flag alone.
    if (result == UCI_OK)
        section->anonymous = false;
    return result;
}

void delete_items(uci_section* section, std::string_view option_name, std::string_view value)
{
    uci_option* const option = find_option(section, option_name);
    // The type is checked first because a string option keeps its text, not a list head, in v.
    if (option == nullptr || option->type != UCI_TYPE_LIST)
        return;
    uci_list* node = option->v.list.next;
    while (node != &option->v.list) {
        // The next node is read first, as removing the item takes its node away.
        uci_list* const next = node->next;
        if (element_name(*uci_list_element(node)) == value)
            remove_item(uci_list_element(node));
        node = next;
    }
}

// Carries out one delta; one that needs what the package does not hold changes nothing.
int apply_delta(uci_package* package, Delta const& delta)
{
    bool const needs_value = delta.command != Command::Remove;
    bool const needs_option
        = delta.command == Command::ListAdd || delta.command == Command::ListDelete;
    // The functions below dereference the value and the list option without checks, so this test
    // must come before them. Only remove can do without a value.
    if ((needs_value && !delta.value) || (needs_option && !delta.option)
        || (delta.command == Command::Reorder && delta.option))
        return UCI_OK;
    if (delta.command == Command::Set)
        return set_value(package, delta);
    // Add is handled before the section is required to exist, since it may create it.
    if (delta.command == Command::Add) {
        int const result = set_value(package, delta);
        // Looked up after the change, which may have created the section or, with an empty value
        // as in "+p.s=", removed it.
        uci_section* const section = find_section(package, delta.section);
        if (result == UCI_OK && !delta.option && section != nullptr)
            section->anonymous = true;
        return result;
    }

    uci_section* const section = find_section(package, delta.section);
    if (section == nullptr)
        return UCI_OK;
    switch (delta.command) {
    case Command::Remove:
        return remove_target(section, delta);
    case Command::Rename:
        return rename_target(section, delta);
    case Command::Reorder:
        move_section(section, read_position(*delta.value));
        return UCI_OK;
    case Command::ListAdd:
        return add_list_item(section, *delta.option, *delta.value);
    case Command::ListDelete:
        delete_items(section, *delta.option, *delta.value);
        return UCI_OK;
    default:
        return UCI_OK;
    }
}

int apply_delta_word(void* context, std::string_view word)
{
    auto* const package = static_cast<uci_package*>(context);
    std::optional<Delta> const delta = read_delta(element_name(package->e), word);
    return delta ? apply_delta(package, *delta) : UCI_OK;
}

} // namespace

int apply_delta_text(uci_package* package, std::string_view text)
{
    return read_delta_lines(text, apply_delta_word, package);
}

int apply_delta_pieces(uci_package* package, TextReader read, void* source)
{
    // The same callback as for whole texts, so both ways of reading apply deltas by the same
    // rules.
    return read_delta_pieces(read, source, apply_delta_word, package);
}
