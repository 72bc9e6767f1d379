// SPDX-License-Identifier: MIT
// Our store layer through its lookups: the file format, parse errors, anonymous names, the
// outcomes of lookup paths, and loading from the config dir.
#include "context_store.h"
#include "delta_file.h"
#include "files.h"
#include "package_tree.h"
#include "text_pieces.h"
#include "uci_test_support.h"

#include <uci.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using test_files::write_file;
using test_text::Pieces;

struct Outcome {
    int code;
    int flags;
    std::optional<std::string> value; // "[a,b]" for a list
};

// Tests put text in with load(), which needs no file, change it with apply_delta_text, and read it
// back through lookup() or through section_names(), which walks the list itself. Using both shows
// whether finding by name and list order agree.
class UciStore : public ::testing::Test {
protected:
    void SetUp() override { ctx = uci_alloc_context(); }
    void TearDown() override { uci_free_context(ctx); }
    // Freeing the context takes its packages with it, so the next table row can load p again. A
    // uci_package pointer got before the call must not be used after it.
    void reset()
    {
        uci_free_context(ctx);
        ctx = uci_alloc_context();
    }

    int load(std::string const& text, char const* name = "p")
    {
        uci_package* package = nullptr;
        return load_package_text(ctx, name, text, &package);
    }

    Outcome lookup(std::string path)
    {
        // path is the function's own copy, because the lookup writes into it. The result code is
        // passed on unchecked, so tests can expect failures.
        uci_ptr ptr {};
        int const code = uci_lookup_ptr(ctx, &ptr, path.data(), true);
        Outcome outcome { code, ptr.flags, std::nullopt };
        // The value stays empty for a path that ends at a section or package as well as for a
        // missing option; the flags tell these apart.
        if (ptr.o != nullptr)
            outcome.value = render(ptr.o);
        return outcome;
    }

    std::vector<std::string> section_names(char const* name = "p")
    {
        std::vector<std::string> names;
        uci_package* package = find_loaded_package(ctx, name);
        uci_element* element = nullptr;
        uci_foreach_element(&package->sections, element)
        {
            names.push_back(element->name);
        }
        return names;
    }

    // The sections of package p in order, as "a,b,c".
    std::string section_order()
    {
        std::string order;
        for (std::string const& name : section_names())
            order += (order.empty() ? "" : ",") + name;
        return order;
    }

    uci_context* ctx = nullptr;
};

TEST_F(UciStore, ReadsWordsAsTheShellWould)
{
    struct Case {
        char const* name;
        std::string text; // after "config t s\n"
        char const* path;
        std::optional<std::string> value;
    };
    // A semicolon has two effects. Right after a word of plain bytes it ends the word and the rest
    // of the line is dropped, so "option o 1;option x 2" sets o and leaves x unset. After a quote,
    // an escape or joined lines it ends the command, and the next one is read. An empty value sets
    // nothing for an option but counts as an item of a list, so two empty items and x give
    // "[,,x]".
    Case const cases[] = {
        { "unquoted escapes", R"(option o a\ b\"c\\)", "p.s.o", R"(a b"c\)" },
        { "single quotes are literal", R"(option o 'a\nb\')", "p.s.o", R"(a\nb\)" },
        { "single quotes span lines", "option o 'a\nb'", "p.s.o", "a\nb" },
        { "double quotes take the escaped byte", R"(option o "a\\b\"c\n")", "p.s.o", R"(a\b"cn)" },
        { "double quotes span lines", "option o \"a\nb\"", "p.s.o", "a\nb" },
        { "pieces join", R"(option o "a"'b'c"d")", "p.s.o", "abcd" },
        { "empty pieces join", R"(option o ''""x)", "p.s.o", "x" },
        { "backslash joins lines", "option o ab\\\ncd", "p.s.o", "abcd" },
        { "backslash joins lines in double quotes", "option o \"ab\\\ncd\"", "p.s.o", "abcd" },
        { "backslash joins CRLF lines", "option o ab\\\r\ncd", "p.s.o", "abcd" },
        { "backslash joins CRLF lines in double quotes", "option o \"ab\\\r\ncd\"", "p.s.o",
            "abcd" },
        { "backslash before a lone CR takes it", "option o ab\\\rcd", "p.s.o", "ab\rcd" },
        { "backslash and line end kept in single quotes", "option o 'ab\\\ncd'", "p.s.o",
            "ab\\\ncd" },
        { "comment inside a word", "option o a#b", "p.s.o", "a" },
        { "comment after a value", "option o 'a' # b c d", "p.s.o", "a" },
        { "hash inside quotes", "option o 'a#b'", "p.s.o", "a#b" },
        { "semicolon as a word", "option x 1 ; option o 2", "p.s.o", "2" },
        { "semicolon after a quote", "option x '1';option o 2", "p.s.o", "2" },
        { "semicolon for a missing value", "option o v\noption o ;\noption x w", "p.s.o", "v" },
        { "semicolon after a plain byte ends the word", "option o 1;option x 2", "p.s.o", "1" },
        { "semicolon after a plain byte drops the line", "option o 1;option x 2", "p.s.x", {} },
        { "semicolon after an escape ends the command", "option x a\\\\b;option o 2", "p.s.o",
            "2" },
        { "semicolon after a quote and a plain byte ends the command", "option x 'a'b;option o 2",
            "p.s.o", "2" },
        { "semicolon after joined lines ends the command", "option x a\\\nb;option o 2", "p.s.o",
            "2" },
        { "CRLF lines", "option o v\r\noption x w\r\n", "p.s.o", "v" },
        { "CR kept inside quotes", "option o 'a\r'\r\n", "p.s.o", "a\r" },
        { "tabs between words", "\toption\to\tv\t", "p.s.o", "v" },
        { "vertical tabs and form feeds are blanks", "\v\foption o v\v\f#c\n\f\n", "p.s.o", "v" },
        { "last line without line feed", "option o v", "p.s.o", "v" },
        { "control bytes and high bytes", "option o '\x01\x7f\xff'", "p.s.o", "\x01\x7f\xff" },
        { "one-letter commands", "o o v\nc t u\nl o x", "p.u.o", "[x]" },
        { "empty value sets nothing", "option o ''", "p.s.o", {} },
        { "empty value keeps the old one", "option o v\noption o ''\noption o", "p.s.o", "v" },
        { "last value wins", "option o v\noption o w", "p.s.o", "w" },
        { "list after string", "option o a\nlist o b", "p.s.o", "[a,b]" },
        { "string after list", "list o a\noption o b", "p.s.o", "b" },
        { "empty items keep their place", "list o ''\nlist o\nlist o x", "p.s.o", "[,,x]" },
        { "reopened section appends", "list o a\nconfig u x\nconfig t s\nlist o b", "p.s.o",
            "[a,b]" },
        { "package statement does not rename", "package other\noption o v", "p.s.o", "v" },
        { "empty word after all the words", "option o v ''", "p.s.o", "v" },
        { "empty word after a semicolon for the value", "option o ; \"\"\noption o v", "p.s.o",
            "v" },
        { "command after an empty word", "option x v '' option o w", "p.s.o", "w" },
        { "command after an empty word and a vertical tab", "option x v ''\vo o w", "p.s.o", "w" },
        { "comment after an empty word", "option o v ''#c\noption x ''  # c", "p.s.o", "v" },
        { "blanks after an empty word ending the text", "option o v ''  ", "p.s.o", "v" },
        { "blanks after a semicolon ending the text", "option o v ; \t", "p.s.o", "v" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ASSERT_EQ(load("config t s\n" + c.text), UCI_OK);
        Outcome const outcome = lookup(c.path);
        EXPECT_EQ(outcome.code, UCI_OK);
        EXPECT_EQ(outcome.value, c.value);
    }
}

TEST_F(UciStore, FailsTheWholePackageOnAParseError)
{
    struct Case {
        char const* name;
        char const* text;
    };
    // Some rows differ by only a byte or two from texts that load. An extra '' after the value is
    // accepted when the text ends there, even after further blanks, but a blank and a line feed
    // behind it make it an error. Likewise "option o v ;" fails before a line feed and loads when
    // only blanks follow up to the end of the text.
    constexpr Case cases[] = {
        { "single quote left open", "config t s\noption o 'v\n" },
        { "double quote left open", "config t s\noption o \"v\n" },
        { "too many words", "config t s\noption o v w\n" },
        { "too many words for config", "config t s x\n" },
        { "too many words for package", "package a b\n" },
        { "keyword in other case", "Config t s\n" },
        { "unknown command", "config t s\nvalue o v\n" },
        { "bare config", "config\n" },
        { "bare option", "config t s\noption\n" },
        { "bare list at the end", "config t s\nlist" },
        { "option before any section", "option o v\nconfig t s\n" },
        { "list before any section", "list o v\n" },
        { "invalid section name", "config t a-b\n" },
        { "invalid option name", "config t s\noption a.b v\n" },
        { "invalid list name", "config t s\nlist a-b v\n" },
        { "empty type", "config '' s\n" },
        { "type with a blank", "config 'a b' s\n" },
        { "section reopened with another type", "config t s\nconfig u s\n" },
        { "invalid package name", "package a.b\n" },
        { "quoted empty command", "'' o v\n" },
        { "quoted command", "config t s\n'option' o v\n" },
        { "partly quoted command", "config t s\nop'tion' o v\n" },
        { "command ended by a CR", "config t s\noption\ro v\n" },
        { "command ended by a vertical tab", "config t s\noption\vo v\n" },
        { "nothing after a semicolon", "config t s\noption o v ;\n" },
        { "command after a semicolon for a missing value", "config t s\noption o ;option x w\n" },
        { "command after a quote and a semicolon for a missing value",
            "config t s\noption 'o';option x w\n" },
        { "vertical tab after a semicolon", "config t s\noption o v ;\voption x w\n" },
        { "word after an empty word", "config t s\noption o v '' x\n" },
        { "empty word after an empty word", "config t s\noption o v '' ''\n" },
        { "word after an empty value", "config t s\noption o '' v\n" },
        { "semicolon after an empty word", "config t s\noption o v '';option x w\n" },
        { "blank and line end after an empty word", "config t s\noption o v '' \n" },
        { "CR and line end after an empty word", "config t s\noption o v ''\r\n" },
        { "error after good lines", "config t s\noption o v\nbogus\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // No reset() is needed between rows: a failed load leaves no package p behind, so the next
        // row can use the name.
        EXPECT_EQ(load(c.text), UCI_ERR_PARSE);
        EXPECT_EQ(find_loaded_package(ctx, "p"), nullptr); // nothing of it is kept
    }
}

TEST_F(UciStore, NamesAnonymousSectionsByCountAndType)
{
    struct Case {
        char const* name;
        char const* text;
        std::vector<std::string> names;
    };
    // The digits after cfg are the section's place among all sections, from 1, and the last four
    // come from its type. The anonymous section after x is therefore number 2. Writing x twice
    // makes one section, so the next one is number 2 again, and a quoted empty name counts as no
    // name.
    Case const cases[] = {
        { "one", "config rule\n", { "cfg0192bd" } },
        { "types", "config t\nconfig b\nconfig c\n", { "cfg01b619", "cfg02b607", "cfg03b608" } },
        { "named sections count", "config t x\nconfig t\n", { "x", "cfg02b619" } },
        { "reopening does not count", "config t x\nconfig t x\nconfig t ''\n",
            { "x", "cfg02b619" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ASSERT_EQ(load(c.text), UCI_OK);
        EXPECT_EQ(section_names(), c.names);
    }
    reset();

    std::string many;
    // Option i holds the section's index, so the lookup further down can prove that a generated
    // name leads to the right section and not merely to one of the same type.
    for (int i = 0; i < 300; ++i)
        many += "config t\noption i " + std::to_string(i) + "\n";
    ASSERT_EQ(load(many), UCI_OK);
    std::vector<std::string> const names = section_names();
    // Index 254 is section 255, or ff. The next is 256, or 100 in hex, so the number grows to
    // three digits instead of wrapping; index 299 is section 300, or 12c.
    EXPECT_EQ(names[254], "cfgffb619");
    EXPECT_EQ(names[255], "cfg100b619");
    EXPECT_EQ(names[299], "cfg12cb619");
    EXPECT_EQ(lookup("p.cfg12cb619.i").value, "299");
    EXPECT_TRUE(find_section(find_loaded_package(ctx, "p"), "cfg12cb619")->anonymous);
}

TEST_F(UciStore, ReportsTheOutcomeOfEachPath)
{
    // Sections s and the unnamed one are of type t, and n is of type u. Type t thus has the
    // indexes 0 and 1, or -2 and -1 from the end.
    ASSERT_EQ(load("config t s\n option o v\nconfig t\n option o w\nconfig u n\n"), UCI_OK);
    // DONE is 1, COMPLETE 2 and EXTENDED 4, so a full find is 3, one through @type[N] is 7 and a
    // miss through @type[N] is 5.
    int const found = uci_ptr::UCI_LOOKUP_DONE | uci_ptr::UCI_LOOKUP_COMPLETE;
    int const found_by_type = found | uci_ptr::UCI_LOOKUP_EXTENDED;
    int const missing_by_type = uci_ptr::UCI_LOOKUP_DONE | uci_ptr::UCI_LOOKUP_EXTENDED;
    struct Case {
        char const* path;
        Outcome outcome;
    };
    Case const cases[] = {
        { "p.s.o", { UCI_OK, found, "v" } },
        { "p.@t[0].o", { UCI_OK, found_by_type, "v" } },
        { "p.@t[1].o", { UCI_OK, found_by_type, "w" } },
        { "p.@t[-1].o", { UCI_OK, found_by_type, "w" } },
        { "p.@t[-2].o", { UCI_OK, found_by_type, "v" } },
        { "p.@[1].o", { UCI_OK, found_by_type, "w" } },
        { "p.@t[2].o", { UCI_OK, missing_by_type, {} } },
        { "p.@t[-3].o", { UCI_OK, missing_by_type, {} } },
        { "p.@x[0].o", { UCI_OK, missing_by_type, {} } },
        { "p.@u[0]", { UCI_OK, found_by_type, {} } },
        { "p.@t[].o", { UCI_OK, found_by_type, "v" } },
        { "p.@t[+1].o", { UCI_OK, found_by_type, "w" } },
        { "p.s", { UCI_OK, found, {} } },
        { "p", { UCI_OK, found, {} } },
        { "p.s.x", { UCI_OK, uci_ptr::UCI_LOOKUP_DONE, {} } },
        { "p.x.o", { UCI_OK, uci_ptr::UCI_LOOKUP_DONE, {} } },
        { "p.s.o=anything", { UCI_OK, found, "v" } },
        { "p.s.o=a.b=c\td", { UCI_OK, found, "v" } },
        { "p.s.o.x", { UCI_ERR_PARSE, 0, {} } },
        { "p.s.o-x", { UCI_ERR_PARSE, 0, {} } },
        { "p.s.", { UCI_ERR_PARSE, 0, {} } },
        { "", { UCI_ERR_PARSE, 0, {} } },
        { "p q.s.o", { UCI_ERR_PARSE, 0, {} } },
        { "p.s.o=a\x01", { UCI_ERR_PARSE, 0, {} } },
        { "p.@t.o", { UCI_ERR_INVAL, 0, {} } },
        { "p.@t[x].o", { UCI_ERR_INVAL, 0, {} } },
        { "p.@t[0]x.o", { UCI_ERR_INVAL, 0, {} } },
        { "p.@t[0", { UCI_ERR_INVAL, 0, {} } },
        { "p.l-an.o", { UCI_ERR_INVAL, 0, {} } },
        { "p..o", { UCI_ERR_INVAL, 0, {} } },
        { "p.@t b[0].o", { UCI_ERR_INVAL, 0, {} } },
        { "nopkg.s.o", { UCI_ERR_NOTFOUND, uci_ptr::UCI_LOOKUP_DONE, {} } },
        { "nopkg.@t[0].o", { UCI_ERR_NOTFOUND, missing_by_type, {} } },
        { "nopkg.@bad.x", { UCI_ERR_NOTFOUND, missing_by_type, {} } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        Outcome const outcome = lookup(c.path);
        EXPECT_EQ(outcome.code, c.outcome.code);
        EXPECT_EQ(outcome.flags, c.outcome.flags);
        EXPECT_EQ(outcome.value, c.outcome.value);
    }
}

TEST_F(UciStore, SplitsThePathInPlace)
{
    ASSERT_EQ(load("config t s\n option o v\n"), UCI_OK);
    // A writable array, because the lookup cuts it up. It has to outlive ptr, whose strings may
    // point into it.
    char path[] = "p.@t[0].o=x";
    uci_ptr ptr {};
    ASSERT_EQ(uci_lookup_ptr(ctx, &ptr, path, true), UCI_OK);
    EXPECT_STREQ(ptr.package, "p");
    EXPECT_STREQ(ptr.section, "s"); // the section's own name
    EXPECT_STREQ(ptr.option, "o");
    EXPECT_STREQ(ptr.value, "x");
    EXPECT_EQ(ptr.target, UCI_TYPE_OPTION);
    EXPECT_EQ(ptr.last, &ptr.o->e);
    EXPECT_EQ(ptr.o->section, ptr.s);
    EXPECT_EQ(ptr.s->package, ptr.p);
}

TEST_F(UciStore, MarksSectionsAddedByDeltasAnonymousUntilRenamed)
{
    // The second section is unnamed, number 2 and of type t, which gives cfg02b619, the name that
    // the rename below uses.
    ASSERT_EQ(load("config t s\nconfig t\n"), UCI_OK);
    uci_package* const package = find_loaded_package(ctx, "p");
    // '+' adds a section at the end and marks it anonymous; '@' renames one, which keeps its
    // place. Adding s again makes no second s but sets the mark on the existing one.
    ASSERT_EQ(apply_delta_text(package, "+p.a='t'\n+p.s='t'\n@p.cfg02b619='named'\n"), UCI_OK);
    EXPECT_EQ(section_names(), (std::vector<std::string> { "s", "named", "a" }));
    EXPECT_TRUE(find_section(package, "a")->anonymous);
    EXPECT_TRUE(find_section(package, "s")->anonymous); // added again over the named one
    EXPECT_FALSE(find_section(package, "named")->anonymous);
}

TEST_F(UciStore, FindsTheFirstOfEqualNamesAfterDeltas)
{
    struct Case {
        char const* name;
        char const* text;
        char const* delta;
        char const* path;
        char const* value;
    };
    constexpr char const* three = "config t a\n option o 1\n option x 9\n"
                                  "config t b\n option o 2\n"
                                  "config t c\n option o 3\n";
    // Place in the list decides, not the age of a name. After @p.c='a' the order is a, b, a with
    // the values 1, 2, 3, so p.a.o is 1. Once the first a is removed, moved last or renamed away,
    // the other one is first and the answer is 3. The last row gets its clash without a rename: a
    // section named cfg02b619 comes first, and the unnamed second section generates the same name.
    constexpr Case cases[] = {
        { "renamed onto a later name", three, "@p.c='a'\n", "p.a.o", "1" },
        { "renamed onto an earlier name", three, "@p.a='c'\n", "p.c.o", "1" },
        { "first of two removed", three, "@p.c='a'\n-p.a\n", "p.a.o", "3" },
        { "first of two moved last", three, "@p.c='a'\n^p.a='9'\n", "p.a.o", "3" },
        { "first of two renamed away", three, "@p.c='a'\n@p.a='d'\n", "p.a.o", "3" },
        { "option renamed onto another", three, "@p.a.x='o'\n", "p.a.o", "1" },
        { "first of two options removed", three, "@p.a.x='o'\n-p.a.o\n", "p.a.o", "9" },
        { "generated name used before",
            "config t cfg02b619\n option o named\nconfig t\n option o anon\n", "-p.cfg02b619\n",
            "p.cfg02b619.o", "anon" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ASSERT_EQ(load(c.text), UCI_OK);
        ASSERT_EQ(apply_delta_text(find_loaded_package(ctx, "p"), c.delta), UCI_OK);
        EXPECT_EQ(lookup(c.path).value, c.value);
    }
}

// Lines as the store's tool writes them or a hand edits them, with the numbers it keeps in
// an int; the order of sections shows as "a,b,c,d".
constexpr char const* four = "config t a\n option o 1\n list l x\n list l y\n list l z\n"
                             "config t b\nconfig t c\nconfig t d\n";

TEST_F(UciStore, AppliesDeltaLinesAsTheStoreReadsThem)
{
    struct Case {
        char const* name;
        char const* delta;
        char const* path;
        std::optional<std::string> value;
        char const* order;
    };
    // Numbers just too large for an int come out negative: 2147483648 as a place moves c to the
    // front as -1 does, and as a list index it matches no item. An empty index removes the whole
    // list. A '#' right after the word, or a ';' right after a plain byte, ends the line, so
    // "p.a.o=2;p.a.o=3" sets 2. After a blank or a quote respectively they spoil the line, which
    // is passed over, and o stays 1.
    Case const cases[] = {
        { "reorder to -1 moves to the front", "^p.c='-1'\n", "p.a.o", "1", "c,a,b,d" },
        { "reorder past the end", "^p.b='9'\n", "p.a.o", "1", "a,c,d,b" },
        { "reorder beyond int is negative", "^p.c='2147483648'\n", "p.a.o", "1", "c,a,b,d" },
        { "reorder saturated", "^p.d='99999999999999999999'\n", "p.a.o", "1", "d,a,b,c" },
        { "empty index removes the list", "-p.a.l=\n", "p.a.l", {}, "a,b,c,d" },
        { "quoted empty index removes the list", "-p.a.l=''\n", "p.a.l", {}, "a,b,c,d" },
        { "index beyond int is negative", "-p.a.l=2147483648\n", "p.a.l", "[x,y,z]", "a,b,c,d" },
        { "leading blanks", " \t\v\f\rp.a.o='2'\n", "p.a.o", "2", "a,b,c,d" },
        { "comment right after the word", "p.a.o='2'#c\n", "p.a.o", "2", "a,b,c,d" },
        { "semicolon right after a plain byte", "p.a.o=2;p.a.o=3\n", "p.a.o", "2", "a,b,c,d" },
        { "comment after a blank", "p.a.o='2' #c\n", "p.a.o", "1", "a,b,c,d" },
        { "semicolon after a quote", "p.a.o='2';\n", "p.a.o", "1", "a,b,c,d" },
        { "vertical tab after the word", "p.a.o=2\v\n", "p.a.o", "1", "a,b,c,d" },
        { "backslash before CR LF", "p.a.o=2\\\r\n3\n", "p.a.o", "23", "a,b,c,d" },
        { "one blank ending the text", "p.a.o='2' ", "p.a.o", "2", "a,b,c,d" },
        { "CR ending the text", "-p.a.o\r", "p.a.o", {}, "a,b,c,d" },
        { "two blanks ending the text", "p.a.o='2' \t", "p.a.o", "1", "a,b,c,d" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ASSERT_EQ(load(four), UCI_OK);
        // UCI_OK is expected even where the line has no effect: unlike a config file, delta text
        // does not fail because of a bad line.
        ASSERT_EQ(apply_delta_text(find_loaded_package(ctx, "p"), c.delta), UCI_OK);
        EXPECT_EQ(lookup(c.path).value, c.value);
        EXPECT_EQ(section_order(), c.order);
    }
}

// Beyond int, numbers follow the C library's long, of 64 bits here and 32 on the board, and
// then the int the store keeps. Each outcome: what the path finds, then the sections' order.
TEST_F(UciStore, KeepsNumbersBeyondIntAsTheLibraryDoes)
{
    struct Case {
        char const* delta;
        char const* path;
        char const* wide_long;
        char const* narrow_long;
    };
    // 4294967297 is 2^32 + 1. A 64-bit long holds it, and 1 is left as an int, so c moves to place
    // 1 and, as a list index, it removes y. -99999999999999999999 is clamped to the lowest long,
    // whose low 32 bits are 0, so it means the first item or section. -4294967300 leaves -4, the
    // first of four sections. A 32-bit long cannot hold 4294967296, and @t[4294967296] then finds
    // nothing.
    constexpr Case cases[] = {
        { "^p.c='4294967297'\n", "p.a.o", "1 a,c,b,d", "1 c,a,b,d" },
        { "^p.d='-4294967295'\n", "p.a.o", "1 a,d,b,c", "1 a,d,b,c" },
        { "-p.a.l=4294967297\n", "p.a.l", "[x,z] a,b,c,d", "[x,y,z] a,b,c,d" },
        { "-p.a.l=-99999999999999999999\n", "p.a.l", "[y,z] a,b,c,d", "[x,y,z] a,b,c,d" },
        { "", "p.@t[4294967296].o", "1 a,b,c,d", "- a,b,c,d" },
        { "", "p.@t[-99999999999999999999].o", "1 a,b,c,d", "- a,b,c,d" },
        { "", "p.@t[-4294967300].o", "1 a,b,c,d", "- a,b,c,d" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.delta) + c.path);
        reset();
        ASSERT_EQ(load(four), UCI_OK);
        ASSERT_EQ(apply_delta_text(find_loaded_package(ctx, "p"), c.delta), UCI_OK);
        // A '-' stands for no option found, so that value and order fit into one string to
        // compare.
        std::string const outcome = lookup(c.path).value.value_or("-") + " " + section_order();
        EXPECT_EQ(outcome, sizeof(long) == 8 ? c.wide_long : c.narrow_long);
    }
}

// The text with every '#' replaced by the number.
std::string numbered(std::string text, int number)
{
    std::string const digits = std::to_string(number);
    // The search goes on behind the digits just put in. With 7, "@p.s#='r#'" becomes "@p.s7='r7'".
    for (std::size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at)) {
        text.replace(at, 1, digits);
        at += digits.size();
    }
    return text;
}

// Removes and renames take names out of the index one by one; every name left must still be
// found, and none of those gone.
TEST_F(UciStore, FindsEveryNameLeftAfterManyRemovesAndRenames)
{
    constexpr int count = 500;
    // The remainder of i / 3 picks the change: 0 removes the section, 1 renames it and then its
    // option o, 2 removes option x. The second line of the rename entry uses the new section name,
    // so it works only if the store finds that name straight away.
    char const* const deltas[] = { "-p.s#\n", "@p.s#='r#'\n@p.r#.o#='y'\n", "-p.s#.x\n" };
    std::string text;
    std::string delta;
    for (int i = 0; i < count; ++i) {
        text += numbered("config t s#\n option o# #\n option x #\n", i);
        delta += numbered(deltas[i % 3], i);
    }
    ASSERT_EQ(load(text), UCI_OK);
    ASSERT_EQ(apply_delta_text(find_loaded_package(ctx, "p"), delta), UCI_OK);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        std::optional<std::string> const none;
        std::optional<std::string> const value = std::to_string(i);
        // For i = 4 the section is now r4, with y and x both 4, and nothing is found under s4. For
        // i = 5, s5.o5 is still 5 and s5.x is gone. For i = 3 the four lookups come back empty.
        EXPECT_EQ(lookup(numbered("p.s#.o#", i)).value, i % 3 == 2 ? value : none);
        EXPECT_EQ(lookup(numbered("p.s#.x", i)).value, none);
        EXPECT_EQ(lookup(numbered("p.r#.y", i)).value, i % 3 == 1 ? value : none);
        EXPECT_EQ(lookup(numbered("p.r#.x", i)).value, i % 3 == 1 ? value : none);
    }
}

// Many sections come to share a few names through renames, moves, removals and additions in
// any order; each change must find the first of its name as a plain list would, and the order
// after each move must be the list's. The model is that plain list.
TEST_F(UciStore, FollowsAPlainListThroughManyChangesToSharedNames)
{
    struct Section {
        std::string name;
        // Stays with the section through renames and moves and is stored as its option id, so a
        // lookup shows which of several sections with one name it reached.
        int id;
    };
    std::vector<Section> model;
    std::string text;
    for (int id = 0; id < 300; ++id) {
        model.push_back({ "s" + std::to_string(id), id });
        text += numbered("config t s#\n option id #\n option o #\n", id);
    }
    ASSERT_EQ(load(text), UCI_OK);
    auto const first = [&model](std::string const& name) {
        return std::find_if(model.begin(), model.end(),
            [&name](Section const& section) { return section.name == name; });
    };
    // The standard fixes the numbers mt19937 gives for a seed, so a failure repeats on the next
    // run.
    std::mt19937 draw(7);
    auto const below = [&draw](std::size_t n) { return static_cast<std::size_t>(draw() % n); };
    char const* const names[] = { "a", "b", "c", "s1", "s2", "s250" };
    std::string delta;
    int next_id = 300;
    for (int step = 0; step < 4000; ++step) {
        // About one step in three picks the name of a section that exists, the others one of the
        // six shared names, which may be taken or free.
        std::string const name = below(3) == 0 ? model[below(model.size())].name : names[below(6)];
        auto const found = first(name);
        // 0 sets an existing section again, 1 to 4 rename, 5 to 7 move, 8 and 9 remove. A name
        // that is not in the model takes the first branch whatever the number.
        std::size_t const kind = below(10);
        if (found == model.end() || kind == 0) { // a new section, or nothing if the name is taken
            delta += "p." + name + "='t'\n";
            if (found == model.end())
                model.push_back({ name, next_id });
            delta += numbered(
                "p." + name + ".id='#'\n", found == model.end() ? next_id++ : found->id);
        } else if (kind < 5) {
            // The new name may be taken already, or be the section's own. The model changes the
            // name only and keeps the section's place.
            std::string const to = names[below(6)];
            delta += "@p." + name + "='" + to + "'\n";
            found->name = to;
        } else if (kind < 8) {
            // Places past the end, at the front and anywhere between.
            std::size_t const place = below(model.size() + 3);
            delta += "^p." + name + "='" + std::to_string(place) + "'\n";
            // Copied before the erase, which destroys or overwrites the element that found points
            // to.
            Section const moved = *found;
            model.erase(found);
            // place counts positions with the section already taken out, and larger ones mean the
            // end: with 30 sections left, 30 to 33 put it last.
            model.insert(
                model.begin() + static_cast<std::ptrdiff_t>(std::min(place, model.size())), moved);
        } else if (model.size() > 20) {
            // With 20 sections or fewer a removal is left out, so the model never runs empty and
            // below(model.size()) never divides by 0.
            delta += "-p." + name + "\n";
            model.erase(found);
        }
    }
    ASSERT_EQ(apply_delta_text(find_loaded_package(ctx, "p"), delta), UCI_OK);

    std::vector<std::string> names_in_order;
    for (Section const& section : model)
        names_in_order.push_back(section.name);
    EXPECT_EQ(section_names(), names_in_order);
    for (Section const& section : model) {
        SCOPED_TRACE(section.name);
        // Sections that share a name must give the id of the first of them, so the expected id
        // comes from first() and not from section itself.
        EXPECT_EQ(
            lookup("p." + section.name + ".id").value, std::to_string(first(section.name)->id));
    }
}

// Everything a package holds, in order: "name=type" per section, "name=value" per option.
std::string dump(uci_package* package)
{
    std::string text;
    uci_element* s = nullptr;
    uci_foreach_element(&package->sections, s)
    {
        text += std::string(s->name) + "=" + section_of(s)->type + "\n";
        uci_element* o = nullptr;
        uci_foreach_element(&section_of(s)->options, o)
        {
            text += " " + std::string(o->name) + "=" + render(option_of(o)) + "\n";
        }
    }
    return text;
}

// Read in pieces, a file parses as it does whole, whatever the pieces: commands and quotes
// that go on over many lines, lines longer than a piece, and the end of the text anywhere.
TEST_F(UciStore, ReadsFilesInPiecesAsWhole)
{
    // Longer than the largest step below, 70000, so the value cannot arrive in fewer than three
    // pieces.
    std::string const long_value(200000, 'v');
    struct Case {
        char const* name;
        std::string config;
        std::string delta;
    };
    Case const cases[] = {
        { "quotes over lines", "config t s\noption a 'x\ny\n'\noption b \"p\nq\"\nlist l '\n'\n",
            "p.s.c='1\n2'\n-p.s.a\n" },
        { "joined lines", "config t s\noption a x\\\ny\\\r\nz\noption b \"1\\\n2\"\n",
            "p.s.c=x\\\ny\n" },
        { "commands after semicolons", "config t s\noption a 1 ; option b 2\noption c ;\n",
            "p.s.d=4\n" },
        { "comments and blank lines", "# c\n\nconfig t s # c\n\toption a 1#c\n\n",
            "# c\n\np.s.b=2#c\n" },
        { "no line feed at the end", "config t s\noption a 'x\ny'", "p.s.b='1\n2'" },
        { "error at the end", "config t s\noption a 1\noption b 'open\n", "p.s.b='open\n" },
        { "a value longer than a piece", "config t s\noption a '" + long_value + "'\n",
            "p.s.b='" + long_value + "\n" + long_value + "'\n" },
        { "a line longer than a piece", "config t s\n#" + long_value + "\noption a 1\n",
            "#" + long_value + "\np.s.b=2\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        int const whole = load(c.config);
        // Null for the row whose config fails to parse; its delta is then not applied, and only
        // the result codes are compared.
        uci_package* const reference = find_loaded_package(ctx, "p");
        if (reference != nullptr) {
            ASSERT_EQ(apply_delta_text(reference, c.delta), UCI_OK);
        }
        std::string const expected = reference == nullptr ? "" : dump(reference);
        // A step of 1 cuts between a backslash and the byte it escapes, between CR and LF and
        // inside keywords; 70000 takes the short texts in one piece.
        constexpr std::size_t steps[] = { 1, 2, 5, 70000 };
        for (std::size_t const step : steps) {
            SCOPED_TRACE(step);
            uci_package* package = create_package(ctx, "p");
            Pieces config { c.config, step };
            EXPECT_EQ(parse_config_pieces(package, Pieces::read, &config), whole);
            if (whole == UCI_OK) {
                Pieces delta { c.delta, step };
                EXPECT_EQ(apply_delta_pieces(package, Pieces::read, &delta), UCI_OK);
                EXPECT_EQ(dump(package), expected);
            }
            // Each step builds its own package and frees it here. The checks above are EXPECT,
            // which carries on after a failure, so this line is still reached.
            free_package(package);
        }
    }
}

// Files in the test's config dir; each test uses names of its own, as tests run in parallel.
class UciStoreFiles : public UciStore {
protected:
    static std::string file(char const* name) { return std::string(TEST_CONFDIR) + "/" + name; }
};

TEST_F(UciStoreFiles, LoadsAPackageOnceFromTheConfigDir)
{
    ASSERT_TRUE(write_file(file("loadonce"), "config t s\n option o v\n"));
    EXPECT_EQ(lookup("loadonce.s.o").value, "v");
    // The file now says w, but the package already held by ctx is used and the file is not read
    // again.
    ASSERT_TRUE(write_file(file("loadonce"), "config t s\n option o w\n"));
    EXPECT_EQ(lookup("loadonce.@t[0].o").value, "v");
}

TEST_F(UciStoreFiles, ReadsABrokenFileAgainOnEachLookup)
{
    ASSERT_TRUE(write_file(file("broken"), "config t s\n option o v\n option\n"));
    EXPECT_EQ(lookup("broken.s.o").code, UCI_ERR_PARSE);
    EXPECT_EQ(lookup("broken").code, UCI_ERR_PARSE);
    // The context is the same as before: the failure is not remembered, so the next lookup reads
    // the mended file.
    ASSERT_TRUE(write_file(file("broken"), "config t s\n option o v\n"));
    EXPECT_EQ(lookup("broken.s.o").value, "v");
}

TEST_F(UciStoreFiles, LoadsAnEmptyFileAsAnEmptyPackage)
{
    ASSERT_TRUE(write_file(file("empty"), "# only a comment"));
    // The package itself is found in full though it has no sections; an option in it is a miss,
    // with UCI_LOOKUP_DONE alone.
    EXPECT_EQ(lookup("empty").flags, uci_ptr::UCI_LOOKUP_DONE | uci_ptr::UCI_LOOKUP_COMPLETE);
    EXPECT_EQ(lookup("empty.s.o").flags, uci_ptr::UCI_LOOKUP_DONE);
}

TEST_F(UciStoreFiles, FindsNothingButRegularFilesOfTheConfigDir)
{
    ::mkdir(file("adir").c_str(), 0755);
    ::mkdir(file("sub").c_str(), 0755);
    // Ends the test if the directory sub is not there. The results of mkdir above are not checked,
    // so a directory left from an earlier run will do.
    ASSERT_TRUE(write_file(file("sub/inner"), "config t s\n option o v\n"));
    test_files::TempDir const outside("ucistore");
    ASSERT_TRUE(outside.made());
    std::string const foreign = outside.file("foreign");
    ASSERT_TRUE(write_file(foreign, "config t s\n option o v\n"));

    EXPECT_EQ(lookup("absent.s.o").code, UCI_ERR_NOTFOUND);
    EXPECT_EQ(lookup("adir.s.o").code, UCI_ERR_NOTFOUND);
    // A slash in the package name neither descends into a subdirectory nor, in the next line,
    // leads out of the config dir through an absolute path.
    EXPECT_EQ(lookup("sub/inner.s.o").code, UCI_ERR_NOTFOUND);
    EXPECT_EQ(lookup(foreign + ".s.o").code, UCI_ERR_NOTFOUND);
    EXPECT_EQ(load("config t s\n", "foreign"), UCI_OK); // nothing took the short name
}

} // namespace
