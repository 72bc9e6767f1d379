// SPDX-License-Identifier: MIT
// Any text: the replacer gives what a plain left-to-right replace gives, its length grown by
// the length difference once per match; split pieces are non-empty, hold no separator, and
// joined with one separator give the text with runs of separators folded and the ends trimmed.
#include "string_list.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Takes over a malloc'd string.
std::string take(char* text)
{
    check(text != nullptr);
    std::string result = text;
    std::free(text);
    return result;
}

struct Replaced {
    std::string text;
    std::size_t matches = 0;
};

// Non-overlapping matches, left to right, each position compared byte by byte.
Replaced replace_plainly(
    std::string const& text, std::string const& search, std::string const& replacement)
{
    Replaced replaced;
    std::size_t at = 0;
    while (at < text.size()) {
        if (!search.empty() && text.size() - at >= search.size()
            && std::memcmp(text.data() + at, search.data(), search.size()) == 0) {
            replaced.text += replacement;
            ++replaced.matches;
            at += search.size();
        } else {
            replaced.text += text[at];
            ++at;
        }
    }
    return replaced;
}

void check_replace(
    std::string const& text, std::string const& search, std::string const& replacement)
{
    std::string const result
        = take(dynamic_replace(text.c_str(), search.c_str(), replacement.c_str()));
    Replaced const expected = replace_plainly(text, search, replacement);
    auto const grown = static_cast<long long>(text.size())
        + static_cast<long long>(expected.matches)
            * (static_cast<long long>(replacement.size()) - static_cast<long long>(search.size()));
    check(static_cast<long long>(result.size()) == grown);
    check(result == expected.text);
}

bool is_in(char c, std::string const& set)
{
    return set.find(c) != std::string::npos;
}

// Each run of separators becomes the first separator; runs at either end go.
std::string fold_separators(std::string const& text, std::string const& separators)
{
    std::string folded;
    bool pending = false;
    for (char const c : text) {
        if (is_in(c, separators)) {
            pending = !folded.empty();
            continue;
        }
        if (pending)
            folded += separators[0];
        pending = false;
        folded += c;
    }
    return folded;
}

void check_split(std::string const& text, std::string const& separators)
{
    std::uint32_t count = UINT32_MAX;
    char** const pieces = split_on_separators(
        text.c_str(), separators.data(), static_cast<int>(separators.size()), -1, 0, &count);
    check(pieces != nullptr && pieces[count] == nullptr);
    std::string joined;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string_view const piece = pieces[i];
        check(!piece.empty());
        check(piece.find_first_of(separators) == std::string_view::npos);
        if (i == 0) {
            joined = piece;
            continue;
        }
        // Joined as the exporter joins list items.
        std::string const separator(1, separators[0]);
        joined = take(dynamic_strcat(3, joined.c_str(), separator.c_str(), pieces[i]));
    }
    free_null_terminated_string_array(pieces);
    check(joined == (separators.empty() ? text : fold_separators(text, separators)));
}

} // namespace

// search NUL replacement NUL text: the search bytes are the separators of the split too.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    std::string parts[3];
    for (auto& part : parts) {
        std::size_t const end = input.find('\0');
        part = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    }
    std::string const& search = parts[0];
    std::string const& replacement = parts[1];
    std::string const& text = parts[2];
    std::string const before = text;

    check_replace(text, search, replacement);
    check_split(text, search);
    check(text == before);
    return 0;
}
