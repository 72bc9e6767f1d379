// SPDX-License-Identifier: MIT
// tempquery under a lock its caller hands down: a script's flock found among its descriptors,
// queries that share one such lock, and a plain query beside one.
#include "emulator.h"
#include "files.h"
#include "line_holder.h"
#include "tempquery_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace tempquery_e2e;

// sh -c script: $1 the controller's pty (the link's device node, as a caller's script names
// it), then the words given, then tempquery's command.
std::vector<std::string> script_argv(char const* script, std::vector<std::string> const& words)
{
    std::vector<std::string> argv { "/bin/sh", "-c", script, "sh",
        std::filesystem::canonical(controller_device).string() };
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> const command = tempquery_argv();
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

// A script that serialises its callers with flock on the device hands its lock down: tempquery
// finds it among its descriptors and runs at once, however the script took it. A lock kept
// from it (flock -o) is another program's: it waits its turn out, sends nothing, prints ERROR.
// Each script runs the command only once its lock is held.
TEST_F(Tempquery, TakesTheLineItsCallerHandsDown)
{
    if (emulator_words[0] != nullptr)
        GTEST_SKIP() << shell_under_emulator;
    struct Case {
        char const* name;
        char const* script;
        std::string output;
        int commands;
    };
    Case const cases[] = {
        { "flock DEV CMD", R"(dev=$1; shift; flock "$dev" "$@")", numbered_report(1), 1 },
        { "( flock 9; CMD ) 9<>DEV", R"(dev=$1; shift; ( flock 9 && "$@" ) 9<>"$dev")",
            numbered_report(1), 1 },
        { "exec 9<>DEV; flock 9; CMD", R"(dev=$1; shift; exec 9<>"$dev" && flock 9 && "$@")",
            numbered_report(1), 1 },
        { "a wrapper that locks and execs",
            R"(dev=$1; shift; exec 9<>"$dev" && flock 9 && exec "$@")", numbered_report(1), 1 },
        { "flock -o DEV CMD", R"(dev=$1; shift; flock -o "$dev" "$@")", "\nERROR\n", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Controller controller("numbered");
        ASSERT_TRUE(controller.ready());
        auto const started = Clock::now();
        e2e::Result const result = e2e::run_program(script_argv(c.script, {}), started + run_limit);
        std::printf("[ %s ] ended after %.1f s\n", c.name,
            std::chrono::duration<double>(Clock::now() - started).count());
        EXPECT_EQ(line_lock_files(), std::vector<std::string> {});
        EXPECT_EQ(result.out, c.output);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(controller.record(), commands(c.commands));
    }
}

// Three queries at once under one flock, each writing its report to a file of its own.
constexpr char three_under_one_lock[] = R"(dev=$1; shift; flock "$dev" /bin/sh -c ')"
                                        R"(a=$1 b=$2 c=$3; shift 3; )"
                                        R"("$@" >"$a" & "$@" >"$b" & "$@" >"$c" & wait' sh "$@")";

// Queries that a script starts together under the one lock it hands down all find it theirs;
// the lock files still put them in turn. The controller sends a byte a millisecond: a query
// that went ahead before the reply before it ended shows as a command mid-reply.
TEST_F(Tempquery, QueriesUnderOneHandedDownLockTakeTurns)
{
    if (emulator_words[0] != nullptr)
        GTEST_SKIP() << shell_under_emulator;
    Controller controller("paced");
    ASSERT_TRUE(controller.ready());
    test_files::TempDir const dir("tempquery");
    std::vector<std::string> const files { dir.file("a"), dir.file("b"), dir.file("c") };
    e2e::Result const result
        = e2e::run_program(script_argv(three_under_one_lock, files), Clock::now() + run_limit);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    std::multiset<std::string> reports;
    for (std::string const& file : files)
        reports.insert(test_files::file_text(file));
    EXPECT_EQ(reports,
        (std::multiset<std::string> {
            numbered_report(1), numbered_report(2), numbered_report(3) }));
    EXPECT_EQ(line_lock_files(), std::vector<std::string> {});
    EXPECT_EQ(controller.record(), commands(3));
}

// A query under flock that goes on once its standard input says so.
constexpr char locked_until_told[] = R"(dev=$1; shift; flock "$dev" /bin/sh -c ')"
                                     R"(echo locked >&2 && read -r go && exec "$@"' sh "$@")";

// A query under a lock its script hands down, and a plain one that tries while that lock is
// held: the plain one lets its lock files go when the flock refuses it, so the other gets
// the line; had it kept them, each would wait for the other until both gave up.
TEST_F(Tempquery, HandedDownAndPlainQueriesBothGetTheirReport)
{
    if (emulator_words[0] != nullptr)
        GTEST_SKIP() << shell_under_emulator;
    Controller controller("numbered");
    ASSERT_TRUE(controller.ready());
    e2e::Pipe go;
    e2e::Pipe locked;
    e2e::Pipe out;
    e2e::Child handed_down;
    ASSERT_TRUE(handed_down.start(
        script_argv(locked_until_told, {}), out.write_end, locked.write_end, -1, go.read_end));
    out.close_write();
    locked.close_write();
    go.close_read();
    ASSERT_EQ(e2e::read_line(locked.read_end, Clock::now() + ready_limit), "locked");
    e2e::LockFolderWatch watch;
    Background plain(tempquery_argv());
    ASSERT_TRUE(plain.started());
    ASSERT_TRUE(watch.await(
        e2e::lock_file_name(controller_device), IN_CREATE, 1, Clock::now() + run_limit));
    ASSERT_EQ(write(go.write_end, "go\n", 3), 3);
    go.close_write();
    auto const deadline = Clock::now() + run_limit;
    EXPECT_EQ(e2e::read_until_closed(out.read_end, deadline), numbered_report(1));
    EXPECT_EQ(e2e::exit_code(handed_down.wait(deadline)), 0);
    EXPECT_EQ(plain.output(deadline), numbered_report(2));
    EXPECT_EQ(e2e::exit_code(plain.wait(deadline)), 0);
    EXPECT_EQ(line_lock_files(), std::vector<std::string> {});
    EXPECT_EQ(controller.record(), commands(2));
}

} // namespace
