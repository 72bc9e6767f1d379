// SPDX-License-Identifier: MIT
// The string and list layer: plain malloc'd C strings and arrays behind a C interface.
#include "string_list.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

struct string_list {
    char** values; // capacity + 1 slots, so the array can be handed back NULL-terminated
    std::uint32_t count;
    std::uint32_t capacity;
};

namespace {

constexpr int return_values_mode = 20;
constexpr std::uint32_t initial_capacity = 8;
constexpr std::size_t max_count = UINT32_MAX - 1; // the count and the NULL slot fit 32 bits

// Callers never test a result, so a failed allocation must stop here, not at a NULL later.
// What the program printed so far goes out first: _exit would drop stdio's buffer, and a
// report cut short must not lose the lines it had. Never called from a signal handler.
[[noreturn]] void fail_allocation()
{
    (void)std::fflush(stdout);
    constexpr std::string_view message = "error: out of memory\n";
    // Nothing is left to report a failed write with.
    ssize_t const ignored = write(STDERR_FILENO, message.data(), message.size());
    (void)ignored;
    _exit(1);
}

} // namespace

void* safe_malloc(std::size_t size)
{
    void* const memory = std::malloc(size);
    if (memory == nullptr)
        fail_allocation();
    return memory;
}

namespace {

char** allocate_array(std::size_t count)
{
    if (count > max_count)
        fail_allocation();
    auto** const array = static_cast<char**>(safe_malloc((count + 1) * sizeof(char*)));
    array[count] = nullptr;
    return array;
}

// Never a null data pointer, even for a null text: memcpy must not be handed one.
std::string_view view(char const* text)
{
    return std::string_view { text == nullptr ? "" : text };
}

char* copy(std::string_view text)
{
    auto* const result = static_cast<char*>(safe_malloc(text.size() + 1));
    std::memcpy(result, text.data(), text.size());
    result[text.size()] = '\0';
    return result;
}

bool is_separator(char c, std::string_view separators)
{
    for (char const separator : separators)
        if (c == separator)
            return true;
    return false;
}

// Counts the non-empty pieces of text between separators and, where array is given, stores a
// new copy of each there, in order: one loop for both passes of a split.
std::size_t split_pieces(std::string_view text, std::string_view separators, char** array)
{
    std::size_t pieces = 0;
    while (!text.empty()) {
        std::size_t length = 0;
        while (length < text.size() && !is_separator(text[length], separators))
            ++length;
        if (length > 0) {
            if (array != nullptr)
                array[pieces] = copy(std::string_view { text.data(), length });
            ++pieces;
        }
        text.remove_prefix(length == text.size() ? length : length + 1);
    }
    return pieces;
}

void store_count(std::uint32_t* count, std::size_t value)
{
    if (count != nullptr)
        *count = static_cast<std::uint32_t>(value);
}

} // namespace

extern "C" {

string_list* initialize_list(void)
{
    auto* const list = static_cast<string_list*>(safe_malloc(sizeof(string_list)));
    list->values = allocate_array(initial_capacity);
    list->count = 0;
    list->capacity = initial_capacity;
    return list;
}

int push_list(string_list* list, char* value)
{
    if (list == nullptr) {
        std::free(value); // the caller handed it over either way
        return -1;
    }
    if (list->count == list->capacity) {
        std::size_t const capacity = std::size_t { list->capacity } * 2;
        if (capacity > max_count)
            fail_allocation();
        void* const grown = std::realloc(list->values, (capacity + 1) * sizeof(char*));
        if (grown == nullptr)
            fail_allocation();
        list->values = static_cast<char**>(grown);
        list->capacity = static_cast<std::uint32_t>(capacity);
    }
    list->values[list->count++] = value;
    return 0;
}

char** destroy_list(string_list* list, int mode, uint32_t* count)
{
    store_count(count, 0);
    if (list == nullptr)
        return mode == return_values_mode ? allocate_array(0) : nullptr;
    char** const values = list->values;
    values[list->count] = nullptr;
    if (mode == return_values_mode)
        store_count(count, list->count);
    std::free(list);
    if (mode == return_values_mode)
        return values;
    free_null_terminated_string_array(values);
    return nullptr;
}

char** split_on_separators(char const* text, char const* separators, int separator_count,
    int /*limit*/, int /*flags*/, uint32_t* count)
{
    std::string_view const whole = view(text);
    std::string_view const set = separators == nullptr || separator_count <= 0
        ? std::string_view {}
        : std::string_view { separators, static_cast<std::size_t>(separator_count) };
    std::size_t const pieces = split_pieces(whole, set, nullptr);
    char** const array = allocate_array(pieces);
    (void)split_pieces(whole, set, array);
    store_count(count, pieces);
    return array;
}

void free_null_terminated_string_array(char** array)
{
    if (array == nullptr)
        return;
    for (char** value = array; *value != nullptr; ++value)
        std::free(*value);
    std::free(array);
}

char* safe_strdup(char const* text)
{
    return copy(view(text));
}

char* dynamic_strcat(int count, ...)
{
    std::va_list arguments;
    va_start(arguments, count);
    std::va_list again;
    va_copy(again, arguments);
    std::size_t length = 0;
    for (int i = 0; i < count; ++i) {
        std::size_t const part = view(va_arg(arguments, char const*)).size();
        if (part > SIZE_MAX - 1 - length)
            fail_allocation();
        length += part;
    }
    va_end(arguments);
    auto* const result = static_cast<char*>(safe_malloc(length + 1));
    std::size_t end = 0;
    for (int i = 0; i < count; ++i) {
        std::string_view const part = view(va_arg(again, char const*));
        std::memcpy(result + end, part.data(), part.size());
        end += part.size();
    }
    va_end(again);
    result[end] = '\0';
    return result;
}

char* dynamic_replace(char const* text, char const* search, char const* replacement)
{
    std::string_view const whole = view(text);
    std::string_view const pattern = view(search);
    std::string_view const with = view(replacement);
    if (pattern.empty())
        return copy(whole);

    std::size_t matches = 0;
    for (std::size_t at = whole.find(pattern); at != std::string_view::npos;
         at = whole.find(pattern, at + pattern.size()))
        ++matches;
    // Only a longer replacement can grow the text past what whole already fits in.
    std::size_t length = whole.size();
    if (with.size() > pattern.size()) {
        std::size_t const growth = with.size() - pattern.size();
        if (matches > (SIZE_MAX - 1 - length) / growth)
            fail_allocation();
        length += matches * growth;
    } else {
        length -= matches * (pattern.size() - with.size());
    }

    auto* const result = static_cast<char*>(safe_malloc(length + 1));
    std::size_t end = 0;
    std::size_t from = 0;
    for (std::size_t at = whole.find(pattern); at != std::string_view::npos;
         at = whole.find(pattern, at + pattern.size())) {
        std::memcpy(result + end, whole.data() + from, at - from);
        end += at - from;
        std::memcpy(result + end, with.data(), with.size());
        end += with.size();
        from = at + pattern.size();
    }
    std::memcpy(result + end, whole.data() + from, whole.size() - from);
    end += whole.size() - from;
    result[end] = '\0';
    return result;
}

} // extern "C"
