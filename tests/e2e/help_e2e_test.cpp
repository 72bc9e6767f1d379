// SPDX-License-Identifier: MIT
// --help and --version of each built program, as the sole argument: usage or version on
// standard output, status 0, and no device touched. With more arguments they are what they
// always were: an image path, pairs.
#include "run.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

e2e::Result run(std::vector<std::string> argv)
{
    return e2e::run_program(argv, e2e::Clock::now() + e2e::run_deadline);
}

struct Program {
    char const* name;
    char const* path;
};

// tempquery's test build: its device is a link in the build tree that no controller serves
// here, so a query would show as stty's complaint on standard error and ERROR after 10 s.
constexpr Program programs[] = {
    { "hexflash", HEXFLASH_PATH },
    { "tempquery", TEMPQUERY_PATH },
    { "uciexport", UCIEXPORT_PATH },
};

TEST(Options, HelpAndVersionAnswerWithoutTouchingADevice)
{
    for (auto const& program : programs) {
        SCOPED_TRACE(program.name);
        e2e::Result const help = run({ program.path, "--help" });
        EXPECT_EQ(help.out.rfind(std::string("usage: ") + program.name, 0), 0U) << help.out;
        EXPECT_FALSE(help.out.ends_with("\nERROR\n")); // a query's failure mark
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(help.status, 0);

        e2e::Result const version = run({ program.path, "--version" });
        EXPECT_EQ(version.out, std::string(program.name) + " " + BOARDTOOLS_VERSION + "\n");
        EXPECT_EQ(version.err, "");
        EXPECT_EQ(version.status, 0);
    }
}

TEST(Options, UciexportNamesTheStoreItReads)
{
    std::string const dirs
        = std::string("config ") + UCIEXPORT_CONFDIR + ", pending changes " + UCIEXPORT_SAVEDIR;
#ifdef UCIEXPORT_SYSTEM_STORE
    std::string const store = "the system's libuci, " + dirs;
#else
    std::string const store = dirs;
#endif
    e2e::Result const help = run({ UCIEXPORT_PATH, "--help" });
    EXPECT_NE(help.out.find("Store: " + store + "\n"), std::string::npos) << help.out;
}

TEST(Options, TakesOptionsOnlyAsTheSoleArgument)
{
    e2e::Result const upload = run({ HEXFLASH_PATH, "--help", "/dev/null" });
    EXPECT_EQ(upload.out, "");
    EXPECT_EQ(upload.err, "error: Unable to open --help\n");
    EXPECT_EQ(upload.status, 1);

    e2e::Result const pair = run({ UCIEXPORT_PATH, "--version", "v" });
    EXPECT_EQ(pair.out, "var v = \"\";\n");
    EXPECT_EQ(pair.status, 0);
}

} // namespace
