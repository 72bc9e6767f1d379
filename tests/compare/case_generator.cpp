// SPDX-License-Identifier: MIT
// Configs and pending changes drawn from a seed, built from the few names, types and values
// where the two stores could part: quoting, blanks, line ends, numbers and name clashes.
#include "case_generator.h"

#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string_view>

namespace {

using namespace std::string_literals;

constexpr std::array section_names { "s0", "s1", "s2", "cfg02b619" };
constexpr std::array types { "t", "t", "u", "a@b" };
constexpr std::array option_names { "o0", "o1", "o2", "l0", "l1" };
// Names that only pending changes bring in: renamed and new sections and options.
constexpr std::array new_names { "n0", "s1", "o1" };

// Values with every byte a quoting style must carry: blanks, quotes, '#', ';', backslashes,
// line ends, VT and FF, bytes above 127, and numbers as the commands read them.
std::array const values {
    "v"s,
    "1"s,
    "0"s,
    "-1"s,
    "a b"s,
    "it's"s,
    "say \"hi\""s,
    "back\\slash"s,
    "a#b"s,
    "a;b"s,
    "tab\there"s,
    "line\nbreak"s,
    "cr\rhere"s,
    "vt\vff\f"s,
    "\xc3\xa9t\xc3\xa9"s,
    "</x>"s,
    "%s %d"s,
    ""s,
    " "s,
    "end\\"s,
    "'"s,
    "\""s,
    "\\\""s,
    "@t[0]"s,
    "1x"s,
    "4294967297"s,
    "-4294967295"s,
    "2147483648"s,
    "99999999999999999999"s,
    "t"s,
    "u"s,
};

constexpr std::array positions { "0", "1", "2", "9", "-1", "-2", "4294967296", "4294967297",
    "2147483648", "-4294967295", "18446744073709551615", "99999999999999999999", "x", "", " 1",
    "1x", "+1" };

// After an empty word beyond a command's words: the line end, another command, or what may not
// follow it.
constexpr std::array after_empty_word { "", "", " o o2 z", "\vo o2 z", "\t#c", " ;o o2 z", "';'",
    " ", "\r", " x" };

// Ends of a config text on a last line without a line feed.
constexpr std::array semicolon_endings { " ; ", " ;\t", ";  ", " ;", " ; \r", " ;\v" };

// Ends of a pending-change text on a last line without a line feed.
constexpr std::array delta_endings { " ", "\r", "\t", "\v", "\f", "  ", " \r", "\r ", " x" };

constexpr std::array bad_config_lines { "bogus x", "Config t", "option o0 v extra", "config",
    "option 'open", "config t a-b", "option a.b v", "config '' x", "'option' o0 v", "option\ro0 v",
    "o o0 v ;", "package a.b", "list", "c t s0 x" };

class Draw {
public:
    explicit Draw(std::uint64_t seed)
        : engine(seed)
    {
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(engine); }
    std::size_t below(std::size_t n)
    {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
    }
    template <typename T, std::size_t N> T const& pick(std::array<T, N> const& items)
    {
        return items[below(N)];
    }

private:
    std::mt19937_64 engine;
};

std::string single_quoted(std::string_view value)
{
    std::string word = "'";
    for (char const c : value)
        word += c == '\'' ? "'\\''"s : std::string(1, c);
    return word + "'";
}

std::string double_quoted(std::string_view value)
{
    std::string word = "\"";
    for (char const c : value) {
        if (c == '"' || c == '\\')
            word += '\\';
        word += c;
    }
    return word + "\"";
}

// Unquoted, each special byte after a backslash; a line feed cannot be carried so.
std::string plain(std::string_view value)
{
    std::string word;
    for (char const c : value) {
        if (std::string_view(" \t\r\v\f'\"#;\\").find(c) != std::string_view::npos)
            word += '\\';
        word += c;
    }
    return word;
}

// The value as one word of the config format, in a quoting style drawn at random, now and
// then split across lines by a backslash before LF or CR LF.
std::string word(Draw& draw, std::string_view value)
{
    bool const has_line_feed = value.find('\n') != std::string_view::npos;
    switch (draw.below(has_line_feed || value.empty() ? 2 : 5)) {
    case 0:
        return single_quoted(value);
    case 1:
        return double_quoted(value);
    case 2:
        return plain(value);
    case 3: {
        std::size_t const half = value.size() / 2;
        return plain(value.substr(0, half)) + single_quoted(value.substr(half));
    }
    default: {
        std::size_t const half = value.size() / 2;
        return plain(value.substr(0, half)) + (draw.chance(0.5) ? "\\\n" : "\\\r\n")
            + double_quoted(value.substr(half));
    }
    }
}

// The text without the line end of its last line, if it has one.
std::string without_line_end(std::string text)
{
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

std::string blank(Draw& draw)
{
    constexpr std::array blanks { " ", " ", "\t", "  ", " \t", "\v", "\f" };
    return draw.pick(blanks);
}

// After a keyword only a space or tab ends it.
std::string keyword_blank(Draw& draw)
{
    constexpr std::array blanks { " ", "\t", "  " };
    return draw.pick(blanks);
}

std::string value(Draw& draw)
{
    if (draw.chance(0.004))
        return "nul\0byte"s; // rare: a case holding one is left out as a departure
    if (draw.chance(0.2)) { // a word of a few letters, so that equal values recur
        constexpr std::array letters { 'a', 'b', 'c' };
        std::string text;
        for (std::size_t n = 1 + draw.below(2); n > 0; --n)
            text += draw.pick(letters);
        return text;
    }
    return draw.pick(values);
}

// The name "cfg<count><hash of type>" that the store gives the count-th section, anonymous.
std::string anonymous_name(std::size_t count, std::string_view type)
{
    std::uint32_t hash = 5381;
    for (char const c : type)
        hash = hash * 33 + static_cast<unsigned char>(c);
    std::array<char, 32> name {};
    std::snprintf(name.data(), name.size(), "cfg%02zx%04x", count,
        static_cast<unsigned int>(hash & 0x7fffffffu & 0xffffu));
    return name.data();
}

struct Config {
    std::string text;
    std::vector<std::string> anonymous; // generated names, in order
};

Config config(Draw& draw)
{
    Config config;
    std::string const line_end = draw.chance(0.25) ? "\r\n" : "\n";
    auto const end_line = [&] {
        constexpr std::array trailers { "", "", "", " ", "\t", " # note", "#x", "\v", "\f ; " };
        std::string const trailer = draw.pick(trailers);
        // "; " must be followed by a command: give it one, or a comment.
        config.text += trailer + (trailer.back() == ' ' && trailer.size() > 1 ? "#c"s : ""s)
            + (draw.chance(0.05) ? "\r\n"s : line_end);
    };
    if (draw.chance(0.2)) {
        config.text += "package " + word(draw, "gen");
        end_line();
    }
    std::map<std::string, std::string> named; // section name: its type
    std::size_t created = 0;
    std::size_t const sections = draw.below(6);
    std::size_t const bad_line = draw.chance(0.1) ? draw.below(sections + 2) : SIZE_MAX;
    for (std::size_t s = 0; s < sections; ++s) {
        if (s == bad_line) {
            config.text += draw.pick(bad_config_lines) + line_end;
        }
        if (draw.chance(0.15))
            config.text += draw.chance(0.5) ? "# a comment"s + line_end : blank(draw) + line_end;
        std::string type = draw.pick(types);
        std::string name;
        if (draw.chance(0.6)) {
            name = draw.pick(section_names);
            auto const known = named.find(name);
            if (known != named.end() && draw.chance(0.85))
                type = known->second; // reopened, mostly with its own type
        }
        if (name.empty() || named.find(name) == named.end())
            ++created;
        if (name.empty())
            config.anonymous.push_back(anonymous_name(created, type));
        else
            named.emplace(name, type);
        config.text += (draw.chance(0.3) ? blank(draw) : ""s) + (draw.chance(0.5) ? "config" : "c")
            + keyword_blank(draw) + word(draw, type);
        if (!name.empty() || draw.chance(0.2))
            config.text += blank(draw) + word(draw, name);
        end_line();
        for (std::size_t o = draw.below(5); o > 0; --o) {
            bool const list = draw.chance(0.4);
            config.text += (draw.chance(0.7) ? "\t"s : blank(draw))
                + (list ? (draw.chance(0.5) ? "list" : "l") : (draw.chance(0.5) ? "option" : "o"))
                + keyword_blank(draw) + word(draw, draw.pick(option_names));
            if (!draw.chance(0.1))
                config.text += blank(draw) + word(draw, value(draw));
            if (draw.chance(0.08)) // a second command on the line
                config.text += draw.chance(0.5) ? " ; o o2 x"s : ";o o2 y"s;
            else if (draw.chance(0.05)) // an empty word more, and what may follow it
                config.text += blank(draw) + (draw.chance(0.5) ? "''" : "\"\"")
                    + draw.pick(after_empty_word);
            end_line();
        }
    }
    if (draw.chance(0.02)) { // past 255 sections, the generated names grow a digit
        for (std::size_t n = 0; n < 270; ++n) {
            ++created;
            config.anonymous.push_back(anonymous_name(created, "t"));
            config.text += "config t\n\toption o0 " + std::to_string(n) + line_end;
        }
    }
    if (bad_line == sections)
        config.text += draw.pick(bad_config_lines);
    if (draw.chance(0.05)) // a last line without its line feed, ending in a ';' and blanks
        config.text = without_line_end(config.text) + draw.pick(semicolon_endings);
    return config;
}

std::string section_for_delta(Draw& draw, Config const& config)
{
    if (!config.anonymous.empty() && draw.chance(0.3))
        return config.anonymous[draw.below(config.anonymous.size())];
    if (draw.chance(0.05))
        return "@t[0]";
    return draw.chance(0.85) ? draw.pick(section_names) : draw.pick(new_names);
}

// One pending change: "[C]gen.section[.option][=value]" with the command's kind of value.
std::string delta_line(Draw& draw, Config const& config)
{
    constexpr std::array commands { "", "", "+", "-", "-", "@", "^", "|", "~" };
    std::string const command = draw.pick(commands);
    std::string path = "gen."s + section_for_delta(draw, config);
    bool const on_option = command == "|" || command == "~"
        || (command != "+" && command != "^" && draw.chance(0.6)) || draw.chance(0.03);
    if (on_option)
        path += "."s + (draw.chance(0.9) ? draw.pick(option_names) : draw.pick(new_names));

    std::optional<std::string> assigned;
    if (command == "-") {
        if (draw.chance(0.5))
            assigned = draw.chance(0.3) ? ""s : std::string(draw.pick(positions));
    } else if (command == "@") {
        assigned = draw.chance(0.85) ? std::string(draw.pick(new_names)) : "a-b"s;
    } else if (command == "^") {
        assigned = draw.pick(positions);
    } else if ((command.empty() || command == "+") && !on_option) {
        constexpr std::array section_types { "t", "u", "a@b", "", "a b" };
        assigned = draw.pick(section_types);
    } else {
        assigned = value(draw);
    }
    if (draw.chance(0.04))
        assigned.reset(); // a command without its value

    std::string line = command + path;
    if (assigned) {
        // The library's writer quotes the value alone; hands quote as they like.
        line = draw.chance(0.7) ? line + "=" + single_quoted(*assigned)
                                : word(draw, line + "=" + *assigned);
    }
    return line;
}

std::string delta(Draw& draw, Config const& config)
{
    std::string text;
    std::string const line_end = draw.chance(0.2) ? "\r\n" : "\n";
    for (std::size_t n = draw.below(9); n > 0; --n) {
        if (draw.chance(0.1)) {
            constexpr std::array noise { "", "# note", " ", "other.s0.o0='x'", "gen", "gen.s0",
                "gen.s0.o0.x='1'", "gen.s0.o0='a\x01'" };
            text += draw.pick(noise) + "\n"s;
            continue;
        }
        if (draw.chance(0.1))
            text += blank(draw);
        text += delta_line(draw, config);
        if (draw.chance(0.1)) {
            constexpr std::array trailers { " ", "#c", " #c", "\t", ";x", "\v" };
            text += draw.pick(trailers);
        }
        text += line_end;
    }
    if (draw.chance(0.04))
        text += "gen.s0.o0='open\n"; // a quote left open takes the rest
    else if (draw.chance(0.15)) // a last line without its line feed, ending in blanks
        text = without_line_end(text) + draw.pick(delta_endings);
    return text;
}

std::vector<std::string> paths(Config const& config, bool slash)
{
    std::vector<std::string> sections { section_names.begin(), section_names.end() };
    sections.insert(sections.end(), new_names.begin(), new_names.end());
    sections.insert(sections.end(), config.anonymous.begin(), config.anonymous.end());
    std::vector<std::string> options { option_names.begin(), option_names.end() };
    options.emplace_back("n0");
    for (char const* type : { "t", "u", "a@b", "" })
        for (char const* index : { "0", "1", "2", "-1", "-2", "-3", "4294967297", "-4294967297" })
            sections.push_back("@"s + type + "[" + index + "]");

    std::vector<std::string> result;
    for (std::string const& section : sections)
        for (std::string const& option : options)
            result.push_back("gen."s + section + "." + option);
    for (char const* odd : { "gen", "gen.s0", "gen.@t[x].o0", "gen.@t.o0", "gen.s0.o0=x",
             "nopkg.s0.o0", "gen.s0.o0.x", "gen..o0", "gen.a-b.o0" })
        result.emplace_back(odd);
    if (slash)
        result.emplace_back("sub/gen.s0.o0");
    return result;
}

// A block list far longer than any hand writes: it must come out joined exactly.
StoreCase long_list()
{
    std::string config = "config filter s\n";
    for (int i = 0; i < 100000; ++i) {
        std::string const host = "ads-" + std::to_string(i) + ".tracker.example";
        // Now and then an empty item, or one with bytes to escape.
        config += "\tlist host '"s + (i % 1009 == 5 ? "" : host) + (i % 997 == 3 ? "\"<\\" : "")
            + "'\n";
    }
    return { "a list of 100000 items", config, "", { "gen.s.host", "gen.@filter[-1].host" } };
}

// Pending changes that give thousands of sections, and thousands of options of one section,
// one name in a scrambled order, move the first of that name about, and remove most of them.
StoreCase many_renames()
{
    constexpr int count = 6000;
    std::string config = "config t keep\n\toption o kept\nconfig u big\n";
    for (int i = 0; i < count; ++i)
        config += "\toption o" + std::to_string(i) + " " + std::to_string(i) + "\n";
    for (int i = 0; i < count; ++i)
        config += "config t s" + std::to_string(i) + "\n\toption o " + std::to_string(i) + "\n";
    std::string delta;
    // 7919 is prime, so the steps visit every number below the count once.
    for (int k = 0; k < count; ++k) {
        std::string const i = std::to_string(k * 7919 % count);
        delta += "@gen.s" + i + "='x'\n@gen.big.o" + i + "='z'\n";
    }
    for (int k = 0; k < 1000; ++k)
        delta += "^gen.x='" + std::to_string(k * 31 % (count + 10)) + "'\n";
    for (int k = 0; k < count / 2; ++k)
        delta += "-gen.x\n-gen.big.z\n";
    for (int k = 0; k < 10; ++k)
        delta += "@gen.x='y'\n";
    std::vector<std::string> paths { "gen.keep.o", "gen.x.o", "gen.y.o", "gen.big.z", "gen.s0.o",
        "gen.@t[-1].o", "gen.@u[0].z" };
    for (int k = 0; k < count / 2; k += 97) {
        paths.push_back("gen.@t[" + std::to_string(k) + "].o");
        paths.push_back("gen.@t[-" + std::to_string(k + 1) + "].o");
    }
    return { "6000 sections renamed to one name, moved and removed", config, delta, paths };
}

} // namespace

StoreCase generate_case(std::uint64_t seed)
{
    Draw draw(seed);
    StoreCase generated;
    generated.name = "seed " + std::to_string(seed);
    Config const drawn = config(draw);
    generated.config = drawn.text;
    if (draw.chance(0.8))
        generated.delta = delta(draw, drawn);
    generated.paths = paths(drawn, draw.chance(0.1));
    return generated;
}

std::vector<StoreCase> fixed_cases()
{
    std::vector<std::string> const order { "gen.@t[0].n", "gen.@t[1].n", "gen.@t[2].n",
        "gen.@t[3].n", "gen.b.l" };
    std::string const four = "config t a\n option n a\nconfig t b\n option n b\n list l 1\n"
                             " list l 2\n list l 3\nconfig t c\n option n c\nconfig t d\n"
                             " option n d\n";
    auto const with = [&](std::string name, std::string delta) {
        return StoreCase { std::move(name), four, std::move(delta), order };
    };
    return {
        { "backslash before CR LF joins the lines",
            "config t s\r\n\toption a x\\\r\ny\r\n\toption b \"x\\\r\ny\"\r\n", "",
            { "gen.s.a", "gen.s.b" } },
        with("reorder to -1", "^gen.c='-1'\n"),
        with("reorder beyond int", "^gen.c='4294967297'\n^gen.d='2147483648'\n"),
        with("reorder below long", "^gen.d='-99999999999999999999'\n"),
        with("leading blanks in a pending change", " \t\v\fgen.a.n='x'\n"),
        with("comment after a pending change", "gen.a.n='x'#c\ngen.b.n=y#c\n"),
        with("remove a list with an empty index", "-gen.b.l=\n"),
        with("remove a list item beyond int", "-gen.b.l=4294967297\n"),
        { "VT and FF as blanks", "config t s\n\v\foption a 1\v\f#c\n\toption\tb\f2\n",
            "\vgen.s.c=3\n", { "gen.s.a", "gen.s.b", "gen.s.c" } },
        { "section index beyond int", four, "",
            { "gen.@t[4294967297].n", "gen.@t[-4294967297].n", "gen.@t[2147483648].n",
                "gen.@t[99999999999999999999].n", "gen.@t[-99999999999999999999].n" } },
        { "quoted first word", "config t s\n'option' a 1\n", "", { "gen.s.a" } },
        { "semicolon for a missing value",
            "config t s\n\toption a 1\n\toption a ;\n\toption b '';\n", "",
            { "gen.s.a", "gen.s.b" } },
        { "semicolon after a word of plain bytes or not",
            "config t s\no a 1;o b 2\no c x\\\ny;o d 2;o e 3\no f 'x'y;o g 2\n", "",
            { "gen.s.a", "gen.s.b", "gen.s.c", "gen.s.d", "gen.s.e", "gen.s.f", "gen.s.g" } },
        { "command after a semicolon for a missing value",
            "config t s\noption a 1\noption b ;o c 2\n", "", { "gen.s.a" } },
        { "empty word after all the words",
            "config t s\noption a 1 ''\noption b 2 \"\" o c 3\nlist l x ''\n", "",
            { "gen.s.a", "gen.s.b", "gen.s.c", "gen.s.l" } },
        { "semicolon and blank at the end of the file", "config t s\noption a 1 ; ", "",
            { "gen.s.a" } },
        { "blank at the end of the pending changes", "config t s\noption a 1\n", "gen.s.a='2' ",
            { "gen.s.a" } },
        { "CR at the end of the pending changes", "config t s\noption a 1\n",
            "gen.s.a='2'\n-gen.s\r", { "gen.s.a", "gen.@t[0].a" } },
        long_list(),
        many_renames(),
    };
}

std::vector<std::string> listed_paths(std::string const& package, std::string const& listing)
{
    std::string const prefix = package + ".";
    std::vector<std::string> section_order;
    std::map<std::string, std::string> type_of;
    std::vector<std::pair<std::string, std::string>> options; // section, option
    std::size_t at = 0;
    while (at < listing.size()) {
        std::size_t line_end = listing.find('\n', at);
        if (line_end == std::string::npos)
            line_end = listing.size();
        std::string_view const line(listing.data() + at, line_end - at);
        at = line_end + 1;
        std::size_t const equals = line.find('=');
        if (line.substr(0, prefix.size()) != prefix || equals == std::string_view::npos)
            continue; // a value's continuation line
        std::string_view const name = line.substr(prefix.size(), equals - prefix.size());
        std::size_t const dot = name.find('.');
        if (dot == std::string_view::npos) {
            section_order.emplace_back(name);
            type_of[std::string(name)] = line.substr(equals + 1);
        } else {
            options.emplace_back(name.substr(0, dot), name.substr(dot + 1));
        }
    }
    std::vector<std::string> result;
    for (auto const& [section, option] : options) {
        result.push_back(prefix + section + "." + option);
        std::string const& type = type_of[section];
        long index = 0;
        long count = 0;
        for (std::string const& other : section_order) {
            if (type_of[other] != type)
                continue;
            if (other == section)
                index = count;
            ++count;
        }
        std::string const by_type = prefix + "@" + type + "[";
        result.push_back(by_type + std::to_string(index) + "]." + option);
        result.push_back(by_type + std::to_string(index - count) + "]." + option);
    }
    return result;
}
