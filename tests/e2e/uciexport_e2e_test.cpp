// SPDX-License-Identifier: MIT
// The built uciexport, its store aimed at a config dir in the build tree: exact standard
// output, empty standard error and status 0 for every command line.
#include "files.h"
#include "run.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs uciexport with the arguments.
e2e::Result run(std::vector<std::string> arguments)
{
    // The vector is this function's own copy, so the program's path can go in front of it without
    // changing the caller's list; callers pass just what follows the program name.
    arguments.insert(arguments.begin(), UCIEXPORT_PATH);
    // The deadline is worked out anew for each run, so a long table of cases does not use up the
    // time of its later rows.
    return e2e::run_program(e2e::through_wrapper(arguments), e2e::Clock::now() + e2e::run_deadline);
}

// All three checks are non-fatal, so a run with wrong output still reports its error text and
// status. Comparing standard error with the empty string means that even a warning fails the case.
void expect_output(std::vector<std::string> const& arguments, std::string const& expected)
{
    e2e::Result const result = run(arguments);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// One command line and what it must print. The output is the whole of standard output, final line
// feeds included, as it is compared for equality and not searched; the name serves to tell rows
// apart in a failure message.
struct Case {
    char const* name;
    std::vector<std::string> arguments;
    std::string output;
};

// Each row is a process of its own, so nothing carries over from one to the next, and a failing
// row does not stop those after it. The trace is needed because all rows fail at the same source
// line.
void expect_cases(std::vector<Case> const& cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        expect_output(c.arguments, c.output);
    }
}

// Arguments are taken two at a time, a path and then the variable name to declare. A path left
// without a name prints nothing and is no error: three arguments give one line, one argument gives
// none.
TEST(UciexportRun, PrintsOneLinePerCompletePair)
{
    // The percent row also shows that a stored value is printed as data: "100%s %n" comes out
    // unchanged. The last row repeats a pair and expects its line twice, so a cache or a set keyed
    // by name would break it.
    expect_cases({
        { "no argument", {}, "" },
        { "one argument", { "shop.main.title" }, "" },
        { "three arguments", { "shop.main.percent", "a", "shop.main.title" },
            "var a = \"100%s %n\";\n" },
        { "pairs in order, nothing merged",
            { "shop.@item[0].name", "x", "shop.@item[0].name", "x", "shop.main.quote", "q" },
            "var x = \"first\";\nvar x = \"first\";\nvar q = \"say \\\"hi\\\"\";\n" },
    });
}

// A failed lookup still declares its variable and still ends with status 0, so whoever reads the
// output finds every requested name defined.
TEST(UciexportRun, PrintsTheEmptyValueForWhatDoesNotResolve)
{
    // The items hold "first", "second" and "last" at indexes 0 to 2, so index 3 is just past the
    // end. In the broken package the option stands before the error and still yields nothing: a
    // package that fails to parse gives no partial values. The last row puts two different
    // failures before a good lookup, so error state left over from one pair would show in z.
    expect_cases({
        { "missing package", { "nopkg.main.title", "v" }, "var v = \"\";\n" },
        { "missing section", { "shop.nosection.title", "v" }, "var v = \"\";\n" },
        { "missing option", { "shop.main.nooption", "v" }, "var v = \"\";\n" },
        { "section without option", { "shop.main", "v" }, "var v = \"\";\n" },
        { "package alone", { "shop", "v" }, "var v = \"\";\n" },
        { "parse error after the option", { "broken.main.title", "v" }, "var v = \"\";\n" },
        { "malformed path", { "shop.main.title.x", "v" }, "var v = \"\";\n" },
        { "bad type syntax", { "shop.@item.name", "v" }, "var v = \"\";\n" },
        { "index out of range", { "shop.@item[3].name", "v" }, "var v = \"\";\n" },
        { "package part under a folder", { "sub/inner.main.title", "v" }, "var v = \"\";\n" },
        { "failures do not stop later pairs",
            { "nopkg.a.b", "x", "broken.main.title", "y", "shop.@item[1].name", "z" },
            "var x = \"\";\nvar y = \"\";\nvar z = \"second\";\n" },
    });
}

// The planted file has the same base name, section and option as the stored package, so a mix-up
// between the two would show as a wrong value, not as a missing one.
TEST(UciexportRun, RefusesAbsolutePackagePaths)
{
    test_files::TempDir const folder("uciexport");
    ASSERT_TRUE(folder.made());
    std::string const file = folder.file("shop");
    // The text is a valid package. Were the path accepted, the first variable would print
    // "foreign"; an empty value therefore comes from the refusal and not from a parse error.
    ASSERT_TRUE(test_files::write_file(file, "config store 'main'\n\toption title 'foreign'\n"));
    // Nor does the refused file take the short name for later pairs.
    expect_output({ file + ".main.title", "a", "shop.main.title", "b" },
        "var a = \"\";\nvar b = \"Bob's shop\";\n");
}

// Started with descriptors 0 and 1 closed, a configuration file would take one of them; the
// declarations need descriptor 1 on /dev/null.
TEST(UciexportRun, FillsClosedStandardDescriptorsWithDevNull)
{
    TRACE_OR_SKIP(strace);
    test_files::TempDir const folder("uciexport");
    ASSERT_TRUE(folder.made());
    std::string const trace = folder.file("trace");
    e2e::Result result;
    // The two pairs name two packages, so more than one configuration file is opened while the low
    // descriptors are at stake. The helper hands back a list of problems, each reported as its own
    // failure, and fills in result for the checks below. The declarations go to the null device
    // here, which is why result.out is not compared.
    for (std::string const& problem : e2e::check_writes_with_closed_output(strace, trace,
             { UCIEXPORT_PATH, "shop.main.title", "title", "firewall.@zone[1].network", "v" },
             result, e2e::Clock::now() + e2e::run_deadline))
        ADD_FAILURE() << problem;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// List items are joined by one blank, and an empty item keeps its separator: an empty item and "x"
// give " x", while "a", an empty item and "b" give "a", two blanks and "b".
TEST(UciexportRun, RendersStringsAndLists)
{
    expect_cases({
        { "string", { "shop.main.title", "title" }, "var title = \"Bob's shop\";\n" },
        { "three items", { "shop.main.three", "v" }, "var v = \"a b c\";\n" },
        { "empty first item", { "shop.main.first_empty", "v" }, "var v = \" x\";\n" },
        { "empty middle item", { "shop.main.middle_empty", "v" }, "var v = \"a  b\";\n" },
        { "real list", { "firewall.@zone[1].network", "v" }, "var v = \"wan wan6\";\n" },
    });
}

// Values are escaped for a double-quoted JavaScript string, but names are copied as they come,
// even where the result is no valid declaration. Callers must therefore choose names that are
// valid identifiers.
TEST(UciexportRun, EscapesValuesAndPrintsNamesVerbatim)
{
    expect_cases({
        { "double quote", { "shop.main.quote", "v" }, "var v = \"say \\\"hi\\\"\";\n" },
        { "single backslash", { "shop.main.backslash", "v" }, "var v = \"\\\\\";\n" },
        { "backslash then quote", { "shop.main.backslash_quote", "v" }, "var v = \"\\\\\\\"\";\n" },
        { "line feed", { "shop.main.lines", "v" }, "var v = \"one\\ntwo\";\n" },
        { "carriage return", { "shop.main.cr", "v" }, "var v = \"a\\rb\";\n" },
        { "angle bracket", { "shop.main.tag", "v" },
            "var v = \"\\u003C/script>\\u003Cscript>alert(1)\\u003C/script>\";\n" },
        { "percent in name and value", { "shop.main.percent", "%s%n%d" },
            "var %s%n%d = \"100%s %n\";\n" },
        { "name with blank and quote", { "shop.main.title", "a \"b\" c" },
            "var a \"b\" c = \"Bob's shop\";\n" },
        { "real value with percent", { "uhttpd.defaults.commonname", "cn" }, "var cn = \"%D\";\n" },
    });
}

// An index counts from 0 within its type, a negative one counts from the end, and an empty type
// counts all sections together.
TEST(UciexportRun, FindsSectionsByTypeIndexAndGeneratedName)
{
    // Both @item[0] and @[1] reach "first", since a section of another type stands ahead of the
    // items in the overall count.
    expect_cases({
        { "first of a type", { "shop.@item[0].name", "v" }, "var v = \"first\";\n" },
        { "last of a type", { "shop.@item[-1].name", "v" }, "var v = \"last\";\n" },
        { "any type", { "shop.@[1].name", "v" }, "var v = \"first\";\n" },
        { "anonymous by generated name", { "shop.cfg039e34.name", "v" }, "var v = \"second\";\n" },
        { "real anonymous section", { "firewall.cfg0592bd.name", "v" },
            "var v = \"Allow-DHCP-Renew\";\n" },
    });
}

// A package of the test's own: its config file and, unless delta is null, its saved delta file,
// both left as they were found at the end of the scope.
class StoredPackage {
public:
    // The config file is written before the delta, and members are destroyed in reverse, so the
    // delta is put back first. A null delta writes nothing to the save dir, which differs from an
    // empty string: that would create an empty file.
    StoredPackage(std::string const& name, std::string const& config, char const* delta)
        : config_(std::string(UCIEXPORT_CONFDIR) + "/" + name, config)
    {
        // A constructor cannot use the fatal assertions, as they return from the function. A
        // failed write is reported here, but the test goes on.
        EXPECT_TRUE(config_.written()) << config_.path();
        if (delta != nullptr) {
            delta_.emplace(std::string(UCIEXPORT_SAVEDIR) + "/" + name, delta);
            EXPECT_TRUE(delta_->written()) << delta_->path();
        }
    }

private:
    test_files::ScopedFile const config_;
    // Optional because building a ScopedFile already writes the file; without a delta there must
    // be no object at all.
    std::optional<test_files::ScopedFile> delta_;
};

// One delta and the single lookup that shows its effect. In the table of commands, delta is the
// complete file and brings its own line feeds; in the table of malformed lines it is one line, to
// which the test adds the line feed.
struct DeltaCase {
    char const* name;
    char const* delta;
    char const* path;
    char const* value; // as printed, escaped
};

// The third section, anonymous, is cfg03b617.
constexpr char const* command_config = "config t s\n"
                                       "\toption o 'v'\n"
                                       "\tlist l 'a'\n"
                                       "\tlist l 'b'\n"
                                       "\tlist l 'a'\n"
                                       "config t u\n"
                                       "\toption o 'u1'\n"
                                       "config r\n"
                                       "\toption o 'anon'\n";

// Every row starts from the same config: s and u of type t, then an anonymous section of type r,
// with the list a, b, a in s. Removing or retyping s is seen through @t[0], which then moves on to
// u and reads "u1"; a section added with type t becomes @t[2].
TEST(UciexportDeltas, AppliesEachCommand)
{
    // List indexes shift after each removal, so removing index 0 three times empties the list. The
    // index ' 2x' is read as 2 and takes the last item, leaving "a b", while 3, -1 and x leave the
    // list alone. Deleting by value takes both a items at once. Reordering counts all sections:
    // moving the anonymous one to 1 gives s, anonymous, u. A place past the end means last, and -1
    // means the front here, unlike in a lookup.
    DeltaCase const cases[] = {
        { "set", "cmd.s.o='w'\n", "cmd.s.o", "w" },
        { "set creates an option", "cmd.s.n='x'\n", "cmd.s.n", "x" },
        { "set turns a list into a string", "cmd.s.l='x'\n", "cmd.s.l", "x" },
        { "later lines win", "cmd.s.o='w'\ncmd.s.o='x'\n", "cmd.s.o", "x" },
        // Removed, not emptied: an empty string would join the new list as an empty item.
        { "set empty removes the option", "cmd.s.o=''\n|cmd.s.o='z'\n", "cmd.s.o", "z" },
        { "set creates a section last", "cmd.n='t'\ncmd.n.o='x'\n", "cmd.@t[-1].o", "x" },
        { "set retypes a section", "cmd.u='w'\n", "cmd.@w[0].o", "u1" },
        { "retyped section leaves its old type", "cmd.s='w'\n", "cmd.@t[0].o", "u1" },
        { "set empty removes the section", "cmd.s=''\n", "cmd.@t[0].o", "u1" },
        { "add creates a section", "+cmd.n='t'\ncmd.n.o='x'\n", "cmd.@t[2].o", "x" },
        { "remove an option", "-cmd.s.o\n", "cmd.s.o", "" },
        { "remove a list", "-cmd.s.l\n", "cmd.s.l", "" },
        { "remove a section", "-cmd.s\n", "cmd.@t[0].o", "u1" },
        { "remove a section with its options", "-cmd.s\n", "cmd.s.o", "" },
        { "remove a list item", "-cmd.s.l=1\n", "cmd.s.l", "a a" },
        { "remove the first list item", "-cmd.s.l=0\n", "cmd.s.l", "b a" },
        { "item index read as by %d", "-cmd.s.l=' 2x'\n", "cmd.s.l", "a b" },
        { "item index out of range", "-cmd.s.l=3\n", "cmd.s.l", "a b a" },
        { "negative item index", "-cmd.s.l=-1\n", "cmd.s.l", "a b a" },
        { "item index without a number", "-cmd.s.l=x\n", "cmd.s.l", "a b a" },
        { "index on a string removes it", "-cmd.s.o=5\n", "cmd.s.o", "" },
        { "rename an option", "@cmd.s.o='n'\n", "cmd.s.n", "v" },
        { "renamed option leaves its name", "@cmd.s.o='n'\n", "cmd.s.o", "" },
        { "rename a section", "@cmd.s='n'\n", "cmd.n.o", "v" },
        { "renamed section leaves its name", "@cmd.s='n'\n", "cmd.s.o", "" },
        { "rename an anonymous section", "@cmd.cfg03b617='named'\n", "cmd.named.o", "anon" },
        { "reorder to the front", "^cmd.u='0'\n", "cmd.@t[0].o", "u1" },
        { "reorder among all types", "^cmd.cfg03b617=1\n", "cmd.@[1].o", "anon" },
        { "reorder beyond the end", "^cmd.s='99'\n", "cmd.@[-1].o", "v" },
        { "reorder to a negative place", "^cmd.cfg03b617='-1'\n", "cmd.@[0].o", "anon" },
        { "list add", "|cmd.s.l='c'\n", "cmd.s.l", "a b a c" },
        { "list add to a string", "|cmd.s.o='w'\n", "cmd.s.o", "v w" },
        { "list add creates a list", "|cmd.s.n='x'\n", "cmd.s.n", "x" },
        { "list delete removes every equal item", "~cmd.s.l='a'\n", "cmd.s.l", "b" },
        { "list delete leaves a string", "~cmd.s.o='v'\n", "cmd.s.o", "v" },
        { "list emptied by deletes", "~cmd.s.l='a'\n~cmd.s.l='b'\n", "cmd.s.l", "" },
        { "list emptied by removes", "-cmd.s.l=0\n-cmd.s.l=0\n-cmd.s.l=0\n", "cmd.s.l", "" },
        { "plain word", "cmd.s.o=w\n", "cmd.s.o", "w" },
        { "quote in single quotes", "cmd.s.o='it'\\''s'\n", "cmd.s.o", "it's" },
        { "escape in double quotes", "cmd.s.o=\"a\\\"b\"\n", "cmd.s.o", "a\\\"b" },
        { "quoted path", "'cmd.s.o'=w\n", "cmd.s.o", "w" },
        { "single quotes span lines", "cmd.s.o='a\nb'\n", "cmd.s.o", "a\\nb" },
        { "backslash joins lines", "cmd.s.o=a\\\nb\n", "cmd.s.o", "ab" },
        { "last line without line feed", "cmd.s.o='w'", "cmd.s.o", "w" },
        { "comment right after the word", "cmd.s.o='w'#c\n", "cmd.s.o", "w" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop so that both files are put back before the next row writes its
        // own; no delta can add to an earlier one.
        StoredPackage const package("cmd", command_config, c.delta);
        expect_output({ c.path, "v" }, std::string("var v = \"") + c.value + "\";\n");
    }
}

// Each malformed line is followed by a good one that sets n. A value of "v" or "a" means the
// stored content survived, and an empty one that no missing section was created by the bad line.
TEST(UciexportDeltas, SkipsMalformedLinesAndAppliesTheRest)
{
    DeltaCase const cases[] = {
        { "blank after the word", "skip.s.o='x' ", "skip.s.o", "v" },
        { "tab after the word", "skip.s.o='x'\t", "skip.s.o", "v" },
        { "carriage return after the word", "skip.s.o='x'\r", "skip.s.o", "v" },
        { "second word", "skip.s.o=x y", "skip.s.o", "v" },
        { "second command", "skip.s.o='x';skip.s.o='y'", "skip.s.o", "v" },
        { "comment line", "# skip.s.o='x'", "skip.s.o", "v" },
        { "empty line", "", "skip.s.o", "v" },
        { "another package", "other.s.o='x'", "skip.s.o", "v" },
        { "four path parts", "skip.s.o.x='x'", "skip.s.o", "v" },
        { "section by type", "skip.@t[0].o='x'", "skip.s.o", "v" },
        { "control byte in the value", "skip.s.o='x\x01'", "skip.s.o", "v" },
        { "control byte in a remove", "-skip.s.o='\x1b'", "skip.s.o", "v" },
        { "set without a value", "skip.s.o", "skip.s.o", "v" },
        { "rename without a value", "@skip.s.o", "skip.s.o", "v" },
        { "rename to an invalid name", "@skip.s.o='a-b'", "skip.s.o", "v" },
        { "list add without a value", "|skip.s.l", "skip.s.l", "a" },
        { "invalid type", "skip.s='a b'", "skip.@t[0].o", "v" },
        { "option of a missing section", "skip.x.o='x'", "skip.x.o", "" },
        { "list add in a missing section", "|skip.x.l='x'", "skip.x.l", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The joined text is a temporary that ends with this declaration, so the constructor may
        // use the pointer just while it runs and must not keep it.
        StoredPackage const package("skip", "config t s\n\toption o 'v'\n\tlist l 'a'\n",
            (std::string(c.delta) + "\nskip.s.n='after'\n").c_str());
        // Both options are read in one run: the first shows that the bad line changed nothing, the
        // second that parsing went on after it.
        expect_output({ c.path, "v", "skip.s.n", "n" },
            std::string("var v = \"") + c.value + "\";\nvar n = \"after\";\n");
    }
}

// A quote may span lines, so one that is never closed takes in everything up to the end of the
// file. The line before it is already applied, giving "before"; o keeps its stored "v", and the
// line that would set n is swallowed as part of the open word.
TEST(UciexportDeltas, LosesTheRestOfTheFileToAnOpenQuote)
{
    StoredPackage const package("open", "config t s\n\toption o 'v'\n",
        "open.s.m='before'\nopen.s.o=\"x\nopen.s.n='after'\n");
    expect_output({ "open.s.m", "m", "open.s.o", "o", "open.s.n", "n" },
        "var m = \"before\";\nvar o = \"v\";\nvar n = \"\";\n");
}

// The saved delta and the config file fail differently: without a usable delta the stored value
// stands, but without a usable config file the delta is not applied to nothing, and the value is
// empty.
TEST(UciexportDeltas, AppliesSavedDeltasOnlyOverAReadableConfigFile)
{
    char const* const config = "config t s\n\toption o 'v'\n";
    {
        StoredPackage const package("nodelta", config, nullptr);
        expect_output({ "nodelta.s.o", "v" }, "var v = \"v\";\n");
    }
    {
        // Unreadable as a file, whoever runs the test.
        std::string const folder = std::string(UCIEXPORT_SAVEDIR) + "/dirdelta";
        // A directory in the delta's place cannot be read as a file even by root, whom permission
        // bits would not stop. One left behind by a broken-off run is accepted, hence EEXIST.
        ASSERT_TRUE(::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST);
        // The delta is null because the directory already occupies its path.
        StoredPackage const package("dirdelta", config, nullptr);
        expect_output({ "dirdelta.s.o", "v" }, "var v = \"v\";\n");
        ::rmdir(folder.c_str());
    }
    {
        // The delta is valid and would give "w", and the option itself stands before the bad line
        // and would give "v". The empty result rules out both.
        StoredPackage const package(
            "brokendelta", config + std::string("bogus\n"), "brokendelta.s.o='w'\n");
        expect_output({ "brokendelta.s.o", "v" }, "var v = \"\";\n");
    }
    {
        StoredPackage const package("onlydelta", config, "onlydelta.s.o='w'\n");
        std::string const config_path = std::string(UCIEXPORT_CONFDIR) + "/onlydelta";
        // The config file is removed after both were written, leaving the delta alone. The check
        // is fatal because with the config file still there the lookup would rightly give "w".
        ASSERT_EQ(std::remove(config_path.c_str()), 0);
        expect_output({ "onlydelta.s.o", "v" }, "var v = \"\";\n");
    }
}

// The store's library also searches its built-in save dir and override dir; a build aimed at
// other dirs reads neither, so what other programs left there changes nothing. Both dirs are
// the machine's: the planted files leave them as they were found.
TEST(UciexportDeltas, ReadsOnlyTheBuildsOwnDirs)
{
    // The process id keeps the name apart from real packages in the machine's shared dirs and from
    // another run of this test at the same time.
    std::string const package = "uciexport_e2e_" + std::to_string(getpid());
    StoredPackage const stored(package, "config t s\n\toption o 'v'\n", nullptr);
    test_files::ScopedFile const saved(
        "/tmp/.uci/" + package, package + ".s.o='saved elsewhere'\n");
    // This is a complete config file, whereas the one above is a delta line; each has its own
    // value, so a wrong result tells which dir was read.
    test_files::ScopedFile const overriding(
        "/var/run/uci/" + package, "config t s\n\toption o 'overridden'\n");
    // Both files must be in place, or the test would pass without proving anything. Skipping
    // returns from the test, and the destructors still put back whatever was written.
    for (test_files::ScopedFile const* planted : { &saved, &overriding }) {
        if (!planted->written())
            GTEST_SKIP() << "needs to write " << planted->path() << " (CI runs as root)";
    }
    expect_output({ package + ".s.o", "v" }, "var v = \"v\";\n");
}

} // namespace
