// SPDX-License-Identifier: MIT
// The config file format: each command a line of shell-like words, quoted pieces joined,
// comments from '#', several commands on a line after ';'. Strict: the first error fails
// the whole text. Saved delta files use the same words, one to a line.
#include "file_parser.h"

#include "name_rules.h"
#include "package_tree.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace {

// The keyword and at most two arguments; one more word is an error whatever the command,
// unless it is empty.
constexpr std::size_t max_words = 3;

// A parse that reached the end of its window inside a command that may go on: no store result.
constexpr int need_more = -1;

// Text is read in pieces of this size at first, more when a command is longer.
constexpr std::size_t piece_size = std::size_t { 64 } * 1024;

// The words of one command, stored one after the other.
class Words {
public:
    Words() = default;
    Words(Words const&) = delete;
    Words& operator=(Words const&) = delete;
    ~Words() { std::free(text); }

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
    // Returns false when memory runs out.
    bool append(char const* bytes, std::size_t size)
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
    void drop_last()
    {
        --count_;
        length = starts[count_];
    }

private:
    char* text = nullptr;
    std::size_t length = 0;
    std::size_t capacity = 0;
    std::array<std::size_t, max_words + 1> starts {};
    std::array<std::size_t, max_words + 1> ends {};
    std::size_t count_ = 0;
};

// Blanks between words, as the C library's isspace has them, the line feed aside: a CR is one
// outside quotes, so CRLF files read like LF files.
constexpr bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The keyword of a command ends at a space or tab only: the store takes "option\r" or a
// quoted keyword as a word of its own, which no command has.
constexpr bool ends_keyword(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// A byte that ends a run of plain bytes in a word.
constexpr bool is_word_end(char c)
{
    return is_blank(c) || c == '\n' || c == '\'' || c == '"' || c == '#' || c == ';' || c == '\\';
}

class Parser {
public:
    explicit Parser(uci_package* target)
        : package(target)
    {
    }

    // Parses the commands of the window, whose last byte is a line end unless it holds the end
    // of the text. Returns UCI_OK with every command run, an error, or need_more with the
    // commands run up to one that may go on past the window, whose start is stored in done.
    int parse(std::string_view window, bool last, std::size_t& done)
    {
        begin(window, last);
        while (at != end) {
            char const* const start = at;
            bool const started_after_semicolon = after_semicolon;
            int result = read_command();
            if (result == UCI_OK && words.count() > 0)
                result = run_command();
            if (result == need_more) {
                at = start;
                after_semicolon = started_after_semicolon;
            }
            if (result != UCI_OK) {
                done = static_cast<std::size_t>(at - window.data());
                return result;
            }
        }
        done = window.size();
        return UCI_OK;
    }

    // Hands each line of the window that is one word directly followed by its line end to use;
    // a quote left open takes the rest of the text with it. Returns like parse, or the first
    // other result of use.
    int read_delta_lines(
        std::string_view window, bool last, std::size_t& done, DeltaWordUser use, void* context)
    {
        begin(window, last);
        while (at != end) {
            char const* const start = at;
            int result = read_delta_line(use, context);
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

private:
    uci_package* package;
    char const* at = nullptr;
    char const* end = nullptr;
    bool holds_end = true; // the window reaches the end of the text
    uci_section* section = nullptr;
    Words words;
    bool after_semicolon = false; // the last command ended at a ';'

    void begin(std::string_view window, bool reaches_end)
    {
        at = window.data();
        end = window.data() + window.size();
        holds_end = reaches_end;
    }

    // What reaching the end of the window means where a command could go on past it: the
    // given result at the end of the text, else that more text is needed.
    int at_window_end(int result) const { return holds_end ? result : need_more; }

    int read_delta_line(DeltaWordUser use, void* context)
    {
        words.clear();
        (void)words.begin_word(); // the first word always fits
        while (at != end && is_blank(*at))
            ++at;
        bool plain = true;
        int const result = read_pieces(plain);
        if (result == UCI_ERR_PARSE) { // a quote left open
            if (!holds_end)
                return need_more;
            at = end;
            return UCI_OK;
        }
        if (result != UCI_OK)
            return result;
        if (at == end && !holds_end)
            return need_more;
        // A comment, or a ';' after a word of plain bytes (which drops the rest), may follow
        // the word directly; a blank may not, save one that ends the text, as the store reads
        // a last line without a line feed.
        bool const whole_line = at == end || *at == '\n' || *at == '#' || (*at == ';' && plain)
            || (holds_end && at + 1 == end && is_blank(*at));
        skip_to_line_end();
        if (at != end)
            ++at;
        return whole_line ? use(context, words.word(0)) : UCI_OK;
    }

    // The bytes of a backslash and the line end it stands before, LF or CR LF, which join the
    // lines outside single quotes; 0 when no line end follows.
    std::size_t line_join_length() const
    {
        if (end - at >= 2 && at[1] == '\n')
            return 2;
        if (end - at >= 3 && at[1] == '\r' && at[2] == '\n')
            return 3;
        return 0;
    }

    void skip_to_line_end()
    {
        auto const* const line_end
            = static_cast<char const*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        at = line_end == nullptr ? end : line_end;
    }

    bool keyword_is_package() const
    {
        std::string_view const keyword = words.word(0);
        return keyword == "package" || keyword == "p";
    }

    // Reads words up to the end of the command: line end, ';' or end of text.
    int read_command()
    {
        words.clear();
        // Any blank may open a line; after a ';' only spaces and tabs, then a command or a
        // comment must follow.
        if (after_semicolon) {
            after_semicolon = false;
            while (at != end && (*at == ' ' || *at == '\t'))
                ++at;
            // The end of the text may follow, as the store reads a last line without a line
            // feed; a line end may not.
            if (at == end)
                return at_window_end(UCI_OK);
            if (*at == '\n')
                return UCI_ERR_PARSE;
        } else {
            while (at != end && (is_blank(*at) || *at == '\n'))
                ++at;
            if (at == end)
                return UCI_OK;
        }
        if (*at == '#') {
            skip_to_line_end();
            return at == end ? at_window_end(UCI_OK) : UCI_OK;
        }
        (void)words.begin_word(); // the keyword always fits
        char const* const keyword = at;
        while (at != end && !ends_keyword(*at))
            ++at;
        if (at == end && !holds_end)
            return need_more;
        if (add(keyword, static_cast<std::size_t>(at - keyword)) != UCI_OK)
            return UCI_ERR_MEM;
        // A ';' where the command still lacks its last, optional word stands for it: any word
        // after it on the line is then one too many.
        std::size_t const word_limit = keyword_is_package() ? 2 : max_words;
        bool semicolon_as_word = false;
        for (;;) {
            while (at != end && is_blank(*at))
                ++at;
            if (at == end)
                return at_window_end(UCI_OK);
            switch (*at) {
            case '\n':
                ++at;
                return UCI_OK;
            case ';':
                ++at;
                if (semicolon_as_word)
                    return UCI_ERR_PARSE;
                if (words.count() < word_limit) {
                    semicolon_as_word = true;
                    continue;
                }
                after_semicolon = true;
                return UCI_OK;
            case '#':
                skip_to_line_end();
                continue;
            default:
                break;
            }
            if (semicolon_as_word || words.count() == word_limit)
                return read_extra_word();
            (void)words.begin_word(); // fewer than any command takes
            int const result = read_word();
            if (result != UCI_OK)
                return result;
        }
    }

    // Reads a word after all that the command takes: an error unless it is empty. Then, as the
    // store does, one blank or line end after it is passed over, and anything else on the line
    // is another command.
    int read_extra_word()
    {
        (void)words.begin_word(); // one more than any command takes
        int const result = read_word();
        bool const empty = words.word(words.count() - 1).empty();
        words.drop_last();
        if (result != UCI_OK)
            return result;
        if (!empty)
            return UCI_ERR_PARSE;
        if (at == end)
            return at_window_end(UCI_OK);
        char const after = *at;
        if (after == '\n' || is_blank(after))
            ++at;
        after_semicolon = after != '\n';
        return UCI_OK;
    }

    int add(char const* bytes, std::size_t size)
    {
        return words.append(bytes, size) ? UCI_OK : UCI_ERR_MEM;
    }

    // Reads one word of joined pieces; a ';' after it is left for the command, unless the word
    // is plain bytes only: then the store drops the rest of the line.
    int read_word()
    {
        bool plain = true;
        int const result = read_pieces(plain);
        if (result == UCI_ERR_PARSE) // a quote left open
            return at_window_end(result);
        if (result != UCI_OK || at == end)
            return result;
        if (*at == '#' || (*at == ';' && plain))
            skip_to_line_end();
        return UCI_OK;
    }

    // Reads the quoted and plain pieces of a word up to the byte that ends it, a blank, line
    // end, '#' or ';', and stops there. Clears plain at a quoted piece or a backslash.
    int read_pieces(bool& plain)
    {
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
    int read_double_quoted()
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

    int run_command()
    {
        std::string_view const keyword = words.word(0);
        if (keyword == "package" || keyword == "p")
            return words.count() <= 2 && is_valid_package_statement_name(words.word(1))
                ? UCI_OK
                : UCI_ERR_PARSE;
        if (keyword == "config" || keyword == "c")
            return open_section(words.word(1), words.word(2));
        if (keyword == "option" || keyword == "o" || keyword == "list" || keyword == "l") {
            if (section == nullptr || !is_valid_name(words.word(1)))
                return UCI_ERR_PARSE;
            if (keyword[0] == 'l')
                return add_list_item(section, words.word(1), words.word(2));
            if (words.word(2).empty())
                return UCI_OK; // an empty value sets nothing
            return set_option_string(section, words.word(1), words.word(2));
        }
        return UCI_ERR_PARSE;
    }

    int open_section(std::string_view type, std::string_view name)
    {
        if (!is_valid_type(type))
            return UCI_ERR_PARSE;
        if (!name.empty()) {
            if (!is_valid_name(name))
                return UCI_ERR_PARSE;
            uci_section* const existing = find_section(package, name);
            if (existing != nullptr) {
                if (type != existing->type)
                    return UCI_ERR_PARSE;
                section = existing;
                return UCI_OK;
            }
        }
        section = add_section(package, type, name);
        return section == nullptr ? UCI_ERR_MEM : UCI_OK;
    }
};

// Reads the text in pieces and hands parse each window: all read so far up to its last line
// end, or to the end of the text. What a window leaves for more text starts the next one, and
// the room grows with it, so that a long command is parsed again only a few times. Returns
// the parse's result, UCI_ERR_IO or UCI_ERR_MEM.
template <typename Parse> int read_in_pieces(TextReader read, void* source, Parse parse)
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
        result = parse(std::string_view(buffer, window), ended, done);
        if (result == need_more)
            result = UCI_OK;
        std::memmove(buffer, buffer + done, filled - done);
        filled -= done;
    }
    std::free(buffer);
    return result;
}

} // namespace

int parse_config_text(uci_package* package, std::string_view text)
{
    Parser parser(package);
    std::size_t done = 0;
    return parser.parse(text, true, done);
}

int parse_config_pieces(uci_package* package, TextReader read, void* source)
{
    Parser parser(package);
    return read_in_pieces(
        read, source, [&parser](std::string_view window, bool last, std::size_t& done) {
            return parser.parse(window, last, done);
        });
}

int read_delta_lines(std::string_view text, DeltaWordUser use, void* context)
{
    Parser parser(nullptr);
    std::size_t done = 0;
    return parser.read_delta_lines(text, true, done, use, context);
}

int read_delta_pieces(TextReader read, void* source, DeltaWordUser use, void* context)
{
    Parser parser(nullptr);
    return read_in_pieces(read, source, [&](std::string_view window, bool last, std::size_t& done) {
        return parser.read_delta_lines(window, last, done, use, context);
    });
}
