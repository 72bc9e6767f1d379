// The built uciexport, its store aimed at a config dir in the build tree: exact standard
// output, empty standard error and status 0 for every command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Run {
    std::string out;
    std::string err;
    int status = -1;
};

std::string contents(std::FILE* f)
{
    std::string text;
    std::rewind(f);
    char buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, count);
    std::fclose(f);
    return text;
}

// Runs uciexport with the arguments; its output goes to files, so no pipe can fill up.
Run run(std::vector<std::string> arguments)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(out), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(err), STDERR_FILENO);
    std::string program = UCIEXPORT_PATH;
    std::vector<char*> argv { program.data() };
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    Run result;
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = contents(out);
    result.err = contents(err);
    return result;
}

void expect_output(std::vector<std::string> const& arguments, std::string const& expected)
{
    Run const result = run(arguments);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

struct Case {
    char const* name;
    std::vector<std::string> arguments;
    std::string output;
};

void expect_cases(std::vector<Case> const& cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        expect_output(c.arguments, c.output);
    }
}

TEST(UciexportRun, PrintsOneLinePerCompletePair)
{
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

TEST(UciexportRun, PrintsTheEmptyValueForWhatDoesNotResolve)
{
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

TEST(UciexportRun, RefusesAbsolutePackagePaths)
{
    char folder[] = "/tmp/uciexportXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string const file = std::string(folder) + "/shop";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("config store 'main'\n\toption title 'foreign'\n", f);
    std::fclose(f);
    // Nor does the refused file take the short name for later pairs.
    expect_output({ file + ".main.title", "a", "shop.main.title", "b" },
        "var a = \"\";\nvar b = \"Bob's shop\";\n");
    std::remove(file.c_str());
    rmdir(folder);
}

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

TEST(UciexportRun, FindsSectionsByTypeIndexAndGeneratedName)
{
    expect_cases({
        { "first of a type", { "shop.@item[0].name", "v" }, "var v = \"first\";\n" },
        { "last of a type", { "shop.@item[-1].name", "v" }, "var v = \"last\";\n" },
        { "any type", { "shop.@[1].name", "v" }, "var v = \"first\";\n" },
        { "anonymous by generated name", { "shop.cfg039e34.name", "v" }, "var v = \"second\";\n" },
        { "real anonymous section", { "firewall.cfg0592bd.name", "v" },
            "var v = \"Allow-DHCP-Renew\";\n" },
    });
}

} // namespace
