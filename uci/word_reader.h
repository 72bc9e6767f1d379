// SPDX-License-Identifier: MIT
// The words of the config format, which config files and saved delta files share: blanks,
// quoted and plain pieces joined into a word, backslashes, comments and line ends; and text
// read a piece at a time, handed on in windows that end at a line end. Prints nothing.
#pragma once

#include "uci.h"

#include <array>
#include <cstddef>
#include <string_view>

// Supplies a text in pieces: copies up to room bytes of it to place and returns how many, 0
// once the text has ended, or -1 when it cannot be read.
using TextReader = long (*)(void* source, char* place, std::size_t room);

// A parse that reached the end of its window inside a command that may go on: no store result.
constexpr int need_more = -1;

// The keyword and at most two arguments; one more word is an error whatever the command,
// unless it is empty.
constexpr std::size_t max_words = 3;

// The words of one command, stored one after the other.
class Words {
public:
    Words() = default;
    Words(Words const&) = delete;
    Words& operator=(Words const&) = delete;
    ~Words();

    void clear()
    {
        length = 0;
        count_ = 0;
    }
    std::size_t count() const { return count_; }
    // The word, or the empty word when the command has fewer.
    std::string_view word(std::size_t index) const
    {
        if (index >= count_)
            return {};
        return { text + starts[index], ends[index] - starts[index] };
    }
    // Returns false when the command already has as many words as any command takes and the
    // one more that is checked.
    bool begin_word()
    {
        if (count_ == starts.size())
            return false;
        starts[count_] = length;
        ends[count_] = length;
        ++count_;
        return true;
    }
    // Adds the bytes to the last word. Returns false when memory runs out.
    bool append(char const* bytes, std::size_t size);
    void drop_last()
    {
        --count_;
        length = starts[count_];
    }

private:
    char* text = nullptr;
    std::size_t length = 0;
    std::size_t capacity = 0;
    std::array<std::size_t, max_words + 1> starts; // set as each word begins
    std::array<std::size_t, max_words + 1> ends;
    std::size_t count_ = 0;
};

// Blanks between words, as the C library's isspace has them, the line feed aside: a CR is one
// outside quotes, so CRLF files read like LF files.
constexpr bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// A place in a window of text and the words read there; each grammar's reader builds on it.
class WordReader {
protected:
    char const* at = nullptr;
    char const* end = nullptr;
    bool holds_end = true; // the window reaches the end of the text
    bool plain = true; // the word read last has no quoted piece and no backslash
    Words words;

    // Starts at the window's first byte.
    void begin(std::string_view window, bool reaches_end);

    // Reads the window a step (a command, a line) at a time from its first byte; a step that
    // needs more text is read again from its start with the next window, so it puts back any
    // state of its own. Returns UCI_OK with the window used up, the first other result of a
    // step, or need_more with the start of the step that may go on past the window in done.
    template <typename Step>
    int read_steps(std::string_view window, bool reaches_end, std::size_t& done, Step step)
    {
        begin(window, reaches_end);
        while (at != end) {
            char const* const start = at;
            int const result = step();
            if (result == need_more)
                at = start;
            if (result != UCI_OK) {
                done = static_cast<std::size_t>(at - window.data());
                return result;
            }
        }
        done = window.size();
        return UCI_OK;
    }

    // What reaching the end of the window means where a command could go on past it: the
    // given result at the end of the text, else that more text is needed.
    int at_window_end(int result) const { return holds_end ? result : need_more; }

    // Moves to the next line feed, or to the end of the window.
    void skip_to_line_end();

    // Adds the bytes to the last word. Returns UCI_OK or UCI_ERR_MEM.
    int add(char const* bytes, std::size_t size);

    // Reads the quoted and plain pieces of a word into the last word, up to the byte that ends
    // it, a blank, line end, '#' or ';', and stops there; sets plain. Returns UCI_OK,
    // UCI_ERR_PARSE for a quote left open, or UCI_ERR_MEM.
    int read_pieces();

private:
    std::size_t line_join_length() const;
    int read_double_quoted();
};

// Parses a window of text, ending with its last line end or, when last, the end of the text.
// Returns UCI_OK with the window used up, need_more with the start of what it leaves for more
// text stored in done, or another result, which ends the reading.
using WindowParser = int (*)(void* context, std::string_view window, bool last, std::size_t& done);

// Reads the text in pieces and hands parse each window of it with context: all read so far up
// to its last line end, or to the end of the text. Returns UCI_OK, the first other result of
// parse, UCI_ERR_IO when reading fails, or UCI_ERR_MEM.
int read_in_pieces(TextReader read, void* source, WindowParser parse, void* context);
