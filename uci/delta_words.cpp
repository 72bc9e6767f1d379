// SPDX-License-Identifier: MIT
// Saved delta files use the words of config files, one to a line; a line of anything else is
// passed over.
#include "delta_words.h"

namespace {

class DeltaLineReader : WordReader {
public:
    DeltaLineReader(DeltaWordUser user, void* user_context)
        : use(user)
        , context(user_context)
    {
    }

    // Hands each line of the window that is one word directly followed by its line end to use;
    // a quote left open takes the rest of the text with it. Returns UCI_OK with the window used
    // up, an error or the first other result of use, or need_more with the lines up to one that
    // may go on past the window handed on, its start stored in done.
    int read_lines(std::string_view window, bool last, std::size_t& done)
    {
        return read_steps(window, last, done, [this] { return read_line(); });
    }

private:
    DeltaWordUser use;
    void* context;

    int read_line()
    {
        words.clear();
        (void)words.begin_word(); // the first word always fits
        while (at != end && is_blank(*at))
            ++at;
        int const result = read_pieces();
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
};

} // namespace

int read_delta_lines(std::string_view text, DeltaWordUser use, void* context)
{
    DeltaLineReader reader(use, context);
    std::size_t done = 0;
    return reader.read_lines(text, true, done);
}

int read_delta_pieces(TextReader read, void* source, DeltaWordUser use, void* context)
{
    DeltaLineReader reader(use, context);
    return read_in_pieces(
        read, source,
        [](void* lines, std::string_view window, bool last, std::size_t& done) {
            return static_cast<DeltaLineReader*>(lines)->read_lines(window, last, done);
        },
        &reader);
}
