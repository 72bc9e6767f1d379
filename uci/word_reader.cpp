// SPDX-License-Identifier: MIT
// Shell-like words: quoted pieces joined, a backslash taking the next byte or joining lines;
// and the windows of a text read a piece at a time.
#include "word_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Text is read in pieces of this size at first, more when a command is longer.
constexpr std::size_t piece_size = std::size_t { 64 } * 1024;

// A byte that ends a run of plain bytes in a word.
constexpr bool is_word_end(char c)
{
    return is_blank(c) || c == '\n' || c == '\'' || c == '"' || c == '#' || c == ';' || c == '\\';
}

} // namespace

Words::~Words()
{
    std::free(text);
}

bool Words::append(char const* bytes, std::size_t size)
{
    if (size == 0) // an empty piece, maybe before any buffer exists
        return true;
    if (length + size > capacity) {
        std::size_t const wanted = std::max(capacity * 2, length + size + 64);
        auto* const grown = static_cast<char*>(std::realloc(text, wanted));
        if (grown == nullptr)
            return false;
        text = grown;
        capacity = wanted;
    }
    std::memcpy(text + length, bytes, size);
    length += size;
    ends[count_ - 1] = length;
    return true;
}

void WordReader::begin(std::string_view window, bool reaches_end)
{
    at = window.data();
    end = window.data() + window.size();
    holds_end = reaches_end;
}

void WordReader::skip_to_line_end()
{
    auto const* const line_end
        = static_cast<char const*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    at = line_end == nullptr ? end : line_end;
}

int WordReader::add(char const* bytes, std::size_t size)
{
    return words.append(bytes, size) ? UCI_OK : UCI_ERR_MEM;
}

// The bytes of a backslash and the line end it stands before, LF or CR LF, which join the
// lines outside single quotes; 0 when no line end follows.
std::size_t WordReader::line_join_length() const
{
    if (end - at >= 2 && at[1] == '\n')
        return 2;
    if (end - at >= 3 && at[1] == '\r' && at[2] == '\n')
        return 3;
    return 0;
}

int WordReader::read_pieces()
{
    plain = true;
    while (at != end) {
        char const c = *at;
        if (c == '\'') {
            auto const* const close = static_cast<char const*>(
                std::memchr(at + 1, '\'', static_cast<std::size_t>(end - at - 1)));
            if (close == nullptr)
                return UCI_ERR_PARSE;
            if (add(at + 1, static_cast<std::size_t>(close - at - 1)) != UCI_OK)
                return UCI_ERR_MEM;
            at = close + 1;
            plain = false;
        } else if (c == '"') {
            int const result = read_double_quoted();
            if (result != UCI_OK)
                return result;
            plain = false;
        } else if (is_blank(c) || c == '\n' || c == '#' || c == ';') {
            return UCI_OK;
        } else if (c == '\\') {
            std::size_t const join = line_join_length();
            if (join != 0) {
                at += join;
            } else {
                if (end - at >= 2 && add(at + 1, 1) != UCI_OK)
                    return UCI_ERR_MEM;
                at += end - at >= 2 ? 2 : 1;
            }
            plain = false;
        } else {
            char const* const run = at;
            while (at != end && !is_word_end(*at))
                ++at;
            if (add(run, static_cast<std::size_t>(at - run)) != UCI_OK)
                return UCI_ERR_MEM;
        }
    }
    return UCI_OK;
}

// Reads "...", at its opening quote; a backslash takes the next byte as it is.
int WordReader::read_double_quoted()
{
    ++at;
    while (at != end) {
        char const c = *at;
        if (c == '"') {
            ++at;
            return UCI_OK;
        }
        if (c == '\\') {
            if (end - at < 2)
                break;
            std::size_t const join = line_join_length();
            if (join == 0 && add(at + 1, 1) != UCI_OK)
                return UCI_ERR_MEM;
            at += join == 0 ? 2 : join;
            continue;
        }
        char const* const run = at;
        while (at != end && *at != '"' && *at != '\\')
            ++at;
        if (add(run, static_cast<std::size_t>(at - run)) != UCI_OK)
            return UCI_ERR_MEM;
    }
    return UCI_ERR_PARSE;
}

// What a window leaves for more text starts the next one, and the room grows with it, so that
// a long command is parsed again only a few times.
int read_in_pieces(TextReader read, void* source, WindowParser parse, void* context)
{
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t filled = 0;
    int result = UCI_OK;
    for (bool ended = false; !ended && result == UCI_OK;) {
        if (capacity - filled < std::max(filled, piece_size / 2)) {
            std::size_t const wanted = std::max(2 * capacity, filled + piece_size);
            auto* const grown = static_cast<char*>(std::realloc(buffer, wanted));
            if (grown == nullptr) {
                result = UCI_ERR_MEM;
                break;
            }
            buffer = grown;
            capacity = wanted;
        }
        for (bool line_end = false; !line_end && filled < capacity;) {
            long const count = read(source, buffer + filled, capacity - filled);
            if (count <= 0) {
                result = count < 0 ? UCI_ERR_IO : UCI_OK;
                ended = true;
                break;
            }
            line_end
                = std::memchr(buffer + filled, '\n', static_cast<std::size_t>(count)) != nullptr;
            filled += static_cast<std::size_t>(count);
        }
        if (result != UCI_OK)
            break;
        std::size_t window = filled;
        if (!ended) {
            std::size_t const line_end = std::string_view(buffer, filled).rfind('\n');
            if (line_end == std::string_view::npos)
                continue; // a full buffer without a line end: more room, then read on
            window = line_end + 1;
        }
        std::size_t done = 0;
        result = parse(context, std::string_view(buffer, window), ended, done);
        if (result == need_more)
            result = UCI_OK;
        std::memmove(buffer, buffer + done, filled - done);
        filled -= done;
    }
    std::free(buffer);
    return result;
}
