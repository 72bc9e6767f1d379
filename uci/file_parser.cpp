// SPDX-License-Identifier: MIT
// The config file format: each command a line of shell-like words, quoted pieces joined,
// comments from '#', several commands on a line after ';'. Strict: the first error fails
// the whole text.
#include "file_parser.h"

#include "name_rules.h"
#include "package_tree.h"

namespace {

using namespace std::string_view_literals;

// The keyword of a command ends at a space or tab only: the store takes "option\r" or a
// quoted keyword as a word of its own, which no command has.
constexpr bool ends_keyword(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// Whether the word is the command's keyword or its short form, the keyword's first letter.
bool is_keyword(std::string_view word, std::string_view keyword)
{
    return word == keyword || (word.size() == 1 && word[0] == keyword[0]);
}

class Parser : WordReader {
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
        return read_steps(window, last, done, [this] {
            bool const started_after_semicolon = after_semicolon;
            int result = read_command();
            if (result == UCI_OK && words.count() > 0)
                result = run_command();
            if (result == need_more)
                after_semicolon = started_after_semicolon;
            return result;
        });
    }

private:
    uci_package* package;
    uci_section* section = nullptr;
    bool after_semicolon = false; // the last command ended at a ';'

    bool keyword_is_package() const
    {
        std::string_view const keyword = words.word(0);
        return is_keyword(keyword, "package"sv);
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

    // Reads one word of joined pieces; a ';' after it is left for the command, unless the word
    // is plain bytes only: then the store drops the rest of the line.
    int read_word()
    {
        int const result = read_pieces();
        if (result == UCI_ERR_PARSE) // a quote left open
            return at_window_end(result);
        if (result != UCI_OK || at == end)
            return result;
        if (*at == '#' || (*at == ';' && plain))
            skip_to_line_end();
        return UCI_OK;
    }

    int run_command()
    {
        std::string_view const keyword = words.word(0);
        // A section's type and name, an option's name and value, a package's name.
        std::string_view const first = words.word(1);
        std::string_view const second = words.word(2);
        if (is_keyword(keyword, "package"sv))
            return words.count() <= 2 && is_valid_package_statement_name(first) ? UCI_OK
                                                                                : UCI_ERR_PARSE;
        if (is_keyword(keyword, "config"sv))
            return open_section(first, second);
        if (is_keyword(keyword, "option"sv) || is_keyword(keyword, "list"sv)) {
            if (section == nullptr || !is_valid_name(first))
                return UCI_ERR_PARSE;
            if (keyword[0] == 'l')
                return add_list_item(section, first, second);
            if (second.empty())
                return UCI_OK; // an empty value sets nothing
            return set_option_string(section, first, second);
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
        read, source,
        [](void* context, std::string_view window, bool last, std::size_t& done) {
            return static_cast<Parser*>(context)->parse(window, last, done);
        },
        &parser);
}
