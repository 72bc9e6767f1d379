// SPDX-License-Identifier: MIT
// The exporter's rendering, escaping and output on filled uci_option objects, and the checks
// it makes before a lookup.
#include "exporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// A uci_option as the store fills it: a string, or a circular list of named items.
class FilledOption {
public:
    // Stores a string option whose text lives in this object. Members are initialised in
    // declaration order, so texts is filled before the body takes a pointer into it.
    explicit FilledOption(std::string value)
        : texts { std::move(value) }
    {
        option.type = UCI_TYPE_STRING;
        option.v.string = texts.front().data();
    }
    // Both containers get their final size here and never grow afterwards, so the name pointers
    // and list links taken below stay valid for the object's life.
    explicit FilledOption(std::vector<std::string> const& items)
        : texts(items.begin(), items.end())
        , elements(items.size())
    {
        option.type = UCI_TYPE_LIST;
        uci_list* const head = &option.v.list;
        // An empty circular list is a head linked to itself. With no items it stays that way, and
        // a walk from the head ends at once.
        head->next = head;
        head->prev = head;
        for (std::size_t i = 0; i < items.size(); ++i) {
            uci_element& e = elements[i];
            e.name = texts[i].data();
            // Appends at the tail. The old tail must be read from head->prev before the last line
            // replaces it: adding b after a gives b.prev = a, b.next = head, a.next = b, head.prev
            // = b. For the first item the old tail is the head itself.
            e.list.prev = head->prev;
            e.list.next = head;
            head->prev->next = &e.list;
            head->prev = &e.list;
        }
    }
    // A copy would still point into the texts and elements of the object it came from.
    FilledOption(FilledOption const&) = delete;
    FilledOption& operator=(FilledOption const&) = delete;

    std::string text()
    {
        char* const rendered = option_text(&option);
        // This expectation does not stop the test, so the next line still has to handle a null
        // result.
        EXPECT_NE(rendered, nullptr);
        std::string result = rendered == nullptr ? "" : rendered;
        std::free(rendered);
        return result;
    }

private:
    std::deque<std::string> texts;
    std::vector<uci_element> elements;
    uci_option option {};
};

// The code point as UTF-8.
std::string utf8(unsigned long code)
{
    // Three bytes reach up to U+FFFF, which is all that four hex digits can name. 0x2028 becomes
    // e2 80 a8.
    if (code < 0x80)
        return std::string(1, static_cast<char>(code));
    if (code < 0x800)
        return { static_cast<char>(0xc0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3f)) };
    return { static_cast<char>(0xe0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3f)),
        static_cast<char>(0x80 | (code & 0x3f)) };
}

// What a script engine makes of the literal's body, or "<ends early>" when a quote, a line
// end (U+2028 and U+2029 too, as engines before ES2019 read them) or "</" would end the
// literal or the page's script block.
std::string script_value(std::string const& body)
{
    std::string value;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char const c = body[i];
        // Near the end of the body compare sees fewer than three bytes, which simply counts as a
        // difference.
        if (c == '"' || c == '\n' || c == '\r'
            || (c == '<' && i + 1 < body.size() && body[i + 1] == '/')
            || body.compare(i, 3, "\xe2\x80\xa8") == 0 || body.compare(i, 3, "\xe2\x80\xa9") == 0)
            return "<ends early>";
        if (c != '\\') {
            value += c;
            continue;
        }
        // A backslash as the last character makes at() throw, so a dangling escape fails the test
        // instead of reading past the end.
        char const next = body.at(++i);
        if (next == 'n')
            value += '\n';
        else if (next == 'r')
            value += '\r';
        else if (next == 'u') {
            value += utf8(std::stoul(body.substr(i + 1, 4), nullptr, 16));
            i += 4;
        } else
            value += next;
    }
    return value;
}

// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
std::string captured(void (*print)())
{
    testing::internal::CaptureStdout();
    print();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(Exporter, JoinsListItemsWithSingleBlanks)
{
    struct Case {
        char const* name;
        std::vector<std::string> items;
        char const* text;
    };
    // The blank belongs between items whether or not they are empty, so two empty items give one
    // blank and an empty first item gives a leading one.
    Case const cases[] = {
        { "three items", { "a", "b", "c" }, "a b c" },
        { "one item", { "a" }, "a" },
        { "empty first item", { "", "x" }, " x" },
        { "empty middle item", { "a", "", "b" }, "a  b" },
        { "two empty items", { "", "" }, " " },
        { "no items", {}, "" },
        { "items escaped after joining", { "a\"", "\\" }, "a\\\" \\\\" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FilledOption option(c.items);
        EXPECT_EQ(option.text(), c.text);
    }
}

// A block list of hosts: items differ, so that one out of place shows; every seventh is empty
// and every eleventh ends in a quote to escape.
TEST(Exporter, JoinsALongListExactly)
{
    std::vector<std::string> items;
    std::string expected;
    for (std::size_t i = 0; i < 300001; ++i) {
        // Both conditions can meet: item 38 has an empty name and a quote, so it is expected as an
        // escaped quote alone.
        std::string const name = i % 7 == 3 ? "" : "host-" + std::to_string(i) + ".example";
        bool const quoted = i % 11 == 5;
        items.push_back(name + (quoted ? "\"" : ""));
        expected += (i == 0 ? "" : " ") + name + (quoted ? "\\\"" : "");
    }
    FilledOption option(items);
    std::string const text = option.text();
    // Must stop the test on a difference, since the mismatch below walks expected for as many
    // bytes as text has.
    ASSERT_EQ(text.size(), expected.size());
    // Where they part, rather than megabytes of both.
    auto const differs = std::mismatch(text.begin(), text.end(), expected.begin()).first;
    EXPECT_EQ(differs - text.begin(), text.end() - text.begin());
}

TEST(Exporter, EscapesValuesForAScriptStringLiteral)
{
    struct Case {
        char const* name;
        std::string value;
        std::string text;
    };
    // One literal below is split after \xa8 because a hex escape takes every hex digit that
    // follows, and 'b' is one.
    Case const cases[] = {
        { "plain", "lan", "lan" },
        { "double quote", "say \"hi\"", "say \\\"hi\\\"" },
        { "single backslash", "\\", "\\\\" },
        { "backslash then quote", "\\\"", "\\\\\\\"" },
        { "quote then backslash", "\"\\", "\\\"\\\\" },
        { "line feed", "one\ntwo", "one\\ntwo" },
        { "carriage return", "one\r\n", "one\\r\\n" },
        { "angle bracket", "</script><b>", "\\u003C/script>\\u003Cb>" },
        { "percent signs", "100%s %n %%", "100%s %n %%" },
        { "other bytes unchanged", "\t'>\x01\x7f\xc3\xa9", "\t'>\x01\x7f\xc3\xa9" },
        { "backslash n is not a line feed", "\\n", "\\\\n" },
        { "line and paragraph separators",
            "a\xe2\x80\xa8"
            "b\xe2\x80\xa9",
            "a\\u2028b\\u2029" },
        { "separator after a backslash", "\\\xe2\x80\xa8", "\\\\\\u2028" },
        { "separator after a cut sequence", "\xe2\x80\xe2\x80\xa9", "\xe2\x80\\u2029" },
        { "other characters of that block unchanged", "\xe2\x80\xa7\xe2\x80\xaa",
            "\xe2\x80\xa7\xe2\x80\xaa" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FilledOption option(c.value);
        std::string const text = option.text();
        EXPECT_EQ(text, c.text);
        // Reading the escaped text back must give the original value, which checks the table's
        // expected texts as well.
        EXPECT_EQ(script_value(text), c.value);
    }
}

TEST(Exporter, PrintsOneDeclarationLineWithTheNameVerbatim)
{
    EXPECT_EQ(captured([] { print_var("lan_ip", "10.0.0.1"); }), "var lan_ip = \"10.0.0.1\";\n");
    // Percent signs in both name and value must come out as they are, so neither may be used as a
    // format.
    EXPECT_EQ(
        captured([] { print_var("a \"b\" %s%n", "%d%%"); }), "var a \"b\" %s%n = \"%d%%\";\n");
    EXPECT_EQ(captured([] { print_var("missing", nullptr); }), "var missing = \"\";\n");
}

TEST(Exporter, RefusesPackagePartsHoldingSlashBeforeAnyLookup)
{
    uci_context* const ctx = uci_alloc_context();
    ASSERT_NE(ctx, nullptr);
    // A non-null starting pointer tells an output left alone from one that was set to null.
    uci_option sentinel {};
    uci_option* const untouched = &sentinel;
    for (char const* path :
        { "sub/inner.s.o", "/etc/config/network.lan.proto", "a/b", "a/b=c.d" }) {
        SCOPED_TRACE(path);
        std::string text = path;
        uci_option* option = untouched;
        EXPECT_EQ(lookup_option(ctx, &option, text.data()), UCI_ERR_INVAL);
        EXPECT_EQ(text, path); // the store never saw it, or it would have split it
        EXPECT_EQ(option, untouched);
    }
    // A slash past the package part is the store's to judge.
    std::string text = "uciexport_test_none.s.o=a/b";
    uci_option* option = untouched;
    EXPECT_NE(lookup_option(ctx, &option, text.data()), UCI_OK);
    // The length stops at the NUL written over the first dot, 19 characters in, which shows that
    // this path did reach the store.
    EXPECT_EQ(std::strlen(text.c_str()), std::strlen("uciexport_test_none"));
    EXPECT_EQ(option, untouched);
    uci_free_context(ctx);
}

TEST(Exporter, PrintsTheEmptyValueWithoutAContext)
{
    // The declaration takes its name from the last argument, not from the path.
    EXPECT_EQ(captured([] {
        std::string path = "network.lan.proto";
        export_pair(nullptr, path.data(), "proto");
    }),
        "var proto = \"\";\n");
}

} // namespace
