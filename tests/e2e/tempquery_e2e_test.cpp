// SPDX-License-Identifier: MIT
// tempquery built with its device aimed at a build-tree link, against the simulated controller.
#include "controller.h"
#include "controller_device.h"
#include "emulator.h"
#include "files.h"
#include "held_pty.h"
#include "hexflash_fixture.h"
#include "line_holder.h"
#include "run.h"
#include "tempquery/time_limits.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <regex>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The longest a query may rightly take: its whole wait for a turn on the line, then one phase
// of an exchange (the command's write or the reply) that runs out its limit and so ends it.
constexpr auto tempquery_longest_run
    = std::chrono::milliseconds(turn_wait_ms) + std::chrono::seconds(controller_timeout_seconds);
constexpr auto run_limit = tempquery_longest_run + e2e::hang_margin;
constexpr auto ready_limit = e2e::peer_deadline;

std::vector<std::string> tempquery_argv()
{
    return e2e::through_wrapper({ TEMPQUERY_PATH });
}

e2e::Result run_tempquery()
{
    return e2e::run_program(tempquery_argv(), Clock::now() + run_limit);
}

// The simulated controller, playing one scenario on a pty that the device link points at.
class Controller : public e2e::Controller {
public:
    explicit Controller(char const* scenario)
        : e2e::Controller(SIM_CONTROLLER_PATH, controller_device, scenario)
    {
    }
};

std::string const one_command = "received \"\\rtemp\\r\" echo off 9600\n";
std::string const ports = "Port 1: up\nPort 2: up\nPort 3: up\nPort 4: up\n";

// Whatever a test left at the device path.
void remove_controller_device()
{
    (void)unlink(controller_device);
    (void)rmdir(controller_device);
}

class Tempquery : public ::testing::Test {
protected:
    void SetUp() override { remove_controller_device(); }
    void TearDown() override { remove_controller_device(); }
};

// Each ends by the counter, long before the time limit; "after the end" lines follow the
// fifth counted line and must never be read. The record shows stty set the line first.
TEST_F(Tempquery, PrintsReplyReadUntilTheStopRule)
{
    struct Case {
        char const* scenario;
        std::string output;
    };
    Case const cases[] = {
        { "complete",
            "Port 1: up\r\nPort 2: up\r\nPort 3: up\r\nPort 4: up\r\nReadings 1\r\nT1 T2 T3\r\n"
            "-- -- --\r\n23.50 24.00 24.50\r\n" },
        { "percent", ports + "Load 100% %s %n %d\nT1 T2 T3\n%% %x %n\n23.50 24.00 24.50\n" },
        { "skips", ports + " spaced\n\tT1 T2 T3\nx\n\t23.50 24.00 24.50\n" },
        { "port40",
            "Port 1: up\nPort 40: spare\nPort 2: up\nPort 3: up\nLink Port 40: spare\n"
            "Port 4: up\na\nb Port 40: spare\nc\nd\ne\nf\ng\n" },
        { "marker-inside",
            "Port 1: up\nStatus Port 2: up\nPort 3: up\nPort 4: up\na\nb\nc\nd\n\nERROR\n" },
        { "marker-missing", "Port 1: up\nPort 2: up\nPort 4: up\na\nb\nc\nd\n\nERROR\n" },
        { "eof", ports + "a\nb\nc\nd\n" }, // reading goes on after a read at end of file
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.scenario);
        Controller controller(c.scenario);
        ASSERT_TRUE(controller.ready());
        e2e::Result const result = run_tempquery();
        EXPECT_EQ(result.out, c.output);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(controller.record(), one_command);
    }
}

TEST_F(Tempquery, PrintsSecondReplyAfterA85Reading)
{
    struct Case {
        char const* scenario;
        char const* values;
    };
    constexpr Case cases[] = {
        { "requery-once", "23.50 24.00 24.50\n" },
        { "requery-twice", "85.00 85.00 85.00\n" }, // and never a third query
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.scenario);
        Controller controller(c.scenario);
        ASSERT_TRUE(controller.ready());
        e2e::Result const result = run_tempquery();
        EXPECT_EQ(result.out, ports + "Readings 2\nT1 T2 T3\n-- -- --\n" + c.values);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(controller.record(), one_command + one_command);
    }
}

// The time limit ends the exchange as incomplete: a silent controller's, and the command's when
// the controller's XOFF stops our output until an XON that never comes (the pty keeps the
// stopped state, as the controller holds its slave), so that the re-query cannot go out.
TEST_F(Tempquery, MarksExchangeCutShortByTheTimeLimit)
{
    for (char const* scenario : { "silent", "xoff" }) {
        SCOPED_TRACE(scenario);
        Controller controller(scenario);
        ASSERT_TRUE(controller.ready());
        e2e::Result const result = run_tempquery();
        EXPECT_EQ(result.out, "\nERROR\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(controller.record(), one_command);
    }
}

// The numbered controller's report to its command number n.
std::string numbered_report(int n)
{
    std::string const k = std::to_string(n);
    return ports + "Readings " + k + "\nT1 T2 T3\n-- -- --\n" + k + ".01 " + k + ".02 " + k
        + ".03\n";
}

std::string commands(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += one_command;
    return text;
}

// The controller line's lock files still in the lock folder, where the other tests' lines
// have theirs: LCK..<the pty> and LCK..<the link's own name>. While the link points at it.
std::vector<std::string> line_lock_files()
{
    std::string const own_name
        = "LCK.." + std::filesystem::path(controller_device).filename().string();
    std::string const pty_name = e2e::lock_file_name(controller_device);
    std::vector<std::string> names;
    for (std::string const& name : e2e::lock_files_left())
        if (name == own_name || name == pty_name)
            names.push_back(name);
    return names;
}

// tempquery started in the background, its standard output on a pipe read at its end.
class Background {
public:
    explicit Background(std::vector<std::string> const& argv)
        : started_(child_.start(argv, out_.write_end, -1))
    {
        out_.close_write();
    }

    bool started() const { return started_; }
    void signal(int number) const { child_.signal(number); }

    // Stops it; true once it has stopped.
    bool stop()
    {
        child_.signal(SIGSTOP);
        siginfo_t info {};
        int const waited
            = waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WSTOPPED | WEXITED | WNOWAIT);
        return waited == 0 && info.si_code == CLD_STOPPED;
    }
    void resume() const { child_.signal(SIGCONT); }

    // Its standard output up to its end, then its wait status.
    std::string output(Clock::time_point deadline)
    {
        return e2e::read_until_closed(out_.read_end, deadline);
    }
    int wait(Clock::time_point deadline) { return child_.wait(deadline); }

private:
    e2e::Pipe out_;
    e2e::Child child_; // killed, if still running, before its pipe closes
    bool started_;
};

// Callers that come together take turns on the line: each prints a whole report of its own,
// and the controller gets one command per caller. They all wait for a terminal program's
// lock file, so that their exchanges really start at once when it goes.
TEST_F(Tempquery, CallersAtOnceEachGetAWholeReport)
{
    for (int const callers : { 2, 4 }) {
        SCOPED_TRACE(std::to_string(callers) + " callers");
        Controller controller("numbered");
        ASSERT_TRUE(controller.ready());
        e2e::LineHolder holder(controller_device, e2e::HoldBy::LockFile);
        ASSERT_TRUE(holder.held(Clock::now() + ready_limit));
        std::string const held_file = e2e::lock_file_for(controller_device);
        std::vector<std::unique_ptr<Background>> runs;
        for (int i = 0; i < callers; ++i) {
            runs.push_back(std::make_unique<Background>(tempquery_argv()));
            ASSERT_TRUE(runs.back()->started());
        }
        // Each is seen trying while the others are stopped, so that the try seen is its own.
        for (auto& run : runs)
            ASSERT_TRUE(run->stop());
        for (auto& run : runs) {
            e2e::LockFolderWatch watch;
            run->resume();
            ASSERT_TRUE(watch.await_waiters(held_file, 1, Clock::now() + run_limit));
            ASSERT_TRUE(run->stop());
        }
        for (auto& run : runs)
            run->resume();
        holder.release();
        std::multiset<std::string> reports;
        for (auto& run : runs) {
            auto const deadline = Clock::now() + run_limit;
            reports.insert(run->output(deadline));
            EXPECT_EQ(e2e::exit_code(run->wait(deadline)), 0);
        }
        std::multiset<std::string> expected;
        for (int n = 1; n <= callers; ++n)
            expected.insert(numbered_report(n));
        EXPECT_EQ(reports, expected);
        EXPECT_EQ(line_lock_files(), std::vector<std::string> {});
        EXPECT_EQ(controller.record(), commands(callers));
    }
}

// Another program's hold, by a lock file or by flock, is waited for, the turn's wait at most; then
// tempquery sends nothing and marks the report incomplete, the holder's lock file left as it
// was. A waiter shows itself reading the holder's lock file, or, against a flock alone,
// making its own for a try.
TEST_F(Tempquery, TakesItsTurnOnTheLine)
{
    struct Case {
        char const* name;
        e2e::HoldBy how;
        bool released; // once tempquery is seen waiting
        std::string output;
        int commands;
    };
    Case const cases[] = {
        { "lock file, until it waits", e2e::HoldBy::LockFile, true, numbered_report(1), 1 },
        { "lock file, throughout", e2e::HoldBy::LockFile, false, "\nERROR\n", 0 },
        { "flock, until it waits", e2e::HoldBy::Flock, true, numbered_report(1), 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Controller controller("numbered");
        ASSERT_TRUE(controller.ready());
        e2e::LineHolder holder(controller_device, c.how);
        ASSERT_TRUE(holder.held(Clock::now() + ready_limit));
        std::string const held_file = e2e::lock_file_for(controller_device);
        e2e::LockFolderWatch watch;
        auto const started = Clock::now();
        e2e::Result const result
            = e2e::run_program(tempquery_argv(), started + run_limit, {}, -1, [&](e2e::Child&) {
                  if (!c.released)
                      return;
                  auto const deadline = Clock::now() + run_limit;
                  EXPECT_TRUE(c.how == e2e::HoldBy::LockFile
                          ? watch.await_waiters(held_file, 1, deadline)
                          : watch.await(
                              e2e::lock_file_name(controller_device), IN_CREATE, 1, deadline));
                  holder.release();
              });
        std::printf("[ %s ] tempquery ended after %.1f s\n", c.name,
            std::chrono::duration<double>(Clock::now() - started).count());
        std::vector<std::string> const kept = c.how == e2e::HoldBy::LockFile && !c.released
            ? std::vector<std::string> { e2e::lock_file_name(controller_device) }
            : std::vector<std::string> {};
        EXPECT_EQ(line_lock_files(), kept);
        holder.release();
        EXPECT_EQ(result.out, c.output);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(controller.record(), commands(c.commands));
    }
}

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

// A termination signal while it waits for a terminal program's line ends it as the signal
// does: nothing printed, nothing sent, and the holder's lock file left where it was.
TEST_F(Tempquery, EndsBySignalWhileWaitingForTheLine)
{
    struct Case {
        char const* name;
        int signal_number;
    };
    constexpr Case cases[] = { { "SIGTERM", SIGTERM }, { "SIGINT", SIGINT }, { "SIGHUP", SIGHUP } };
    for (auto const& [name, signal_number] : cases) {
        SCOPED_TRACE(name);
        Controller controller("numbered");
        ASSERT_TRUE(controller.ready());
        e2e::LineHolder holder(controller_device, e2e::HoldBy::LockFile);
        ASSERT_TRUE(holder.held(Clock::now() + ready_limit));
        e2e::LockFolderWatch watch;
        Background run(tempquery_argv());
        ASSERT_TRUE(run.started());
        auto const deadline = Clock::now() + run_limit;
        ASSERT_TRUE(watch.await_waiters(e2e::lock_file_for(controller_device), 1, deadline));
        run.signal(signal_number);
        int const status = run.wait(deadline);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
            << "wait status " << status;
        EXPECT_EQ(run.output(deadline), "");
        EXPECT_EQ(
            line_lock_files(), std::vector<std::string> { e2e::lock_file_name(controller_device) });
        holder.release();
        EXPECT_EQ(controller.record(), "");
    }
}

// Where the lock folder is missing the line is shared by flock alone, and the query runs.
TEST_F(Tempquery, RunsByFlockAloneWithoutALockFolder)
{
    Controller controller("numbered");
    ASSERT_TRUE(controller.ready());
    e2e::Result const result = e2e::run_program(
        e2e::through_wrapper({ TEMPQUERY_NO_LOCK_DIR_PATH }), Clock::now() + run_limit);
    EXPECT_EQ(result.out, numbered_report(1));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(controller.record(), one_command);
}

// What a controller sends after the end of its report waits on the line; the next query
// discards it before its command, so that its report starts with its own first line.
TEST_F(Tempquery, DiscardsWhatTheLineHeldBeforeItsCommand)
{
    Controller controller("trailing");
    ASSERT_TRUE(controller.ready());
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("run " + std::to_string(n));
        e2e::Result const result = run_tempquery();
        EXPECT_EQ(result.out, numbered_report(n));
        EXPECT_EQ(result.status, 0);
    }
    EXPECT_EQ(controller.record(), commands(2));
}

// Another program may leave the line raw, with no minimum count, as serial libraries set it
// for polled reads: a read then ends with what has come so far, and a report that arrives a
// byte at a time, as on a real line, would fall apart into pieces of lines. tempquery asks for
// canonical input, and only for that.
TEST_F(Tempquery, ReadsWholeReportOnALineLeftRaw)
{
    struct Case {
        char const* name;
        cc_t min;
        cc_t time;
    };
    constexpr Case cases[] = {
        { "min 0 time 0", 0, 0 },
        { "min 0 time 5", 0, 5 },
        { "min 1 time 0", 1, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Controller controller("paced");
        ASSERT_TRUE(controller.ready());
        int const line = open(controller_device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(line, 0) << std::strerror(errno);
        termios raw {};
        ASSERT_EQ(tcgetattr(line, &raw), 0);
        raw.c_lflag &= ~tcflag_t { ICANON };
        raw.c_cc[VMIN] = c.min;
        raw.c_cc[VTIME] = c.time;
        ASSERT_EQ(tcsetattr(line, TCSANOW, &raw), 0);
        auto const started = Clock::now();
        e2e::Result const result = run_tempquery();
        std::printf("[ %s ] tempquery ended after %.2f s\n", c.name,
            std::chrono::duration<double>(Clock::now() - started).count());
        termios after {};
        ASSERT_EQ(tcgetattr(line, &after), 0);
        close(line);
        EXPECT_EQ(result.out, numbered_report(1));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(controller.record(), one_command);
        // Canonical input back, the rest as the line had it (echo and speed are stty's).
        EXPECT_NE(after.c_lflag & ICANON, 0u);
        EXPECT_EQ(after.c_iflag, raw.c_iflag);
        EXPECT_EQ(after.c_lflag & ~tcflag_t { ICANON | ECHO }, raw.c_lflag & ~tcflag_t { ECHO });
        EXPECT_EQ(after.c_cc[VMIN], c.min);
        EXPECT_EQ(after.c_cc[VTIME], c.time);
    }
}

// A device that opens but cannot be read ends the exchange at the first read, not at the time
// limit: the trace shows that one read of it and no alarm expiring, however slowly the program
// starts. The untraced run is the one that a wrapper (valgrind in CI) checks; how long each
// took is printed, not judged.
TEST_F(Tempquery, DeviceThatCannotBeReadGivesTheErrorLineAtOnce)
{
    ASSERT_EQ(mkdir(controller_device, 0700), 0) << std::strerror(errno);
    auto started = Clock::now();
    e2e::Result const result = run_tempquery();
    std::printf("[ untraced ] tempquery ended after %.2f s\n",
        std::chrono::duration<double>(Clock::now() - started).count());
    EXPECT_EQ(result.out, "\nERROR\n");
    EXPECT_EQ(result.status, 0);

    TRACE_OR_SKIP(strace);
    std::string const trace = std::string(controller_device) + ".trace";
    started = Clock::now();
    e2e::Result const traced = e2e::run_traced(
        strace, { "-y", "-e", "trace=read" }, trace, { TEMPQUERY_PATH }, started + run_limit);
    std::printf("[ traced ] tempquery ended after %.2f s\n",
        std::chrono::duration<double>(Clock::now() - started).count());
    EXPECT_EQ(traced.out, "\nERROR\n");
    EXPECT_EQ(traced.status, 0);
    std::string const device = std::string("<") + controller_device + ">";
    int device_reads = 0;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("read(", 0) == 0 && line.find(device) != std::string::npos)
            ++device_reads;
        EXPECT_NE(line.rfind("--- SIGALRM", 0), 0u) << "the time limit ended it: " << line;
    }
    EXPECT_EQ(device_reads, 1);
    (void)unlink(trace.c_str());
}

// The controller gets a moment after the command before the reply is read: the trace shows a
// sleep between each command's write and the first read of the device that follows it.
TEST_F(Tempquery, PausesBetweenTheCommandAndTheReply)
{
    TRACE_OR_SKIP(strace);
    Controller controller("requery-once");
    ASSERT_TRUE(controller.ready());
    std::string const trace = std::string(controller_device) + ".trace";
    e2e::Result const result
        = e2e::run_traced(strace, { "-y", "-e", "trace=read,write,/nanosleep" }, trace,
            { TEMPQUERY_PATH }, Clock::now() + run_limit);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(controller.record(), one_command + one_command);

    // The command's line names its descriptor's file, "<...>"; so do the reads of the reply.
    std::regex const command_write(R"re(^write\(\d+(<[^>]*>), "\\rtemp\\r")re");
    std::optional<std::string> sent_to; // the device of a command not yet followed by a read
    bool paused = false;
    int commands = 0;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_search(line, match, command_write)) {
            sent_to = match[1];
            paused = false;
            ++commands;
        } else if (std::optional<std::chrono::nanoseconds> const sleep
            = e2e::requested_sleep(line)) {
            paused = paused || (sent_to && sleep->count() > 0);
        } else if (sent_to && line.rfind("read(", 0) == 0
            && line.find(*sent_to) != std::string::npos) {
            EXPECT_TRUE(paused) << "the reply read with no pause after the command: " << line;
            sent_to.reset();
        }
    }
    EXPECT_EQ(commands, 2);
    EXPECT_FALSE(sent_to) << "no read of the device after the last command";
    (void)unlink(trace.c_str());
}

// A real driver shuts the port down at its last close, and what the controller sends in the
// 1 ms between the command's stream and the reply's is lost. A pseudo-terminal, whose slave
// the controller holds, keeps it; the trace shows that a descriptor on the device stays open
// from before the command's stream until the reply's is open.
TEST_F(Tempquery, HoldsThePortFromTheCommandUntilTheReplyStreamIsOpen)
{
    TRACE_OR_SKIP(strace);
    Controller controller("complete");
    ASSERT_TRUE(controller.ready());
    std::string const trace = std::string(controller_device) + ".trace";
    e2e::Result const result = e2e::run_traced(strace, { "-e", "trace=open,openat,close" }, trace,
        { TEMPQUERY_PATH }, Clock::now() + run_limit);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(controller.record(), one_command);

    // The device's opens and closes in order: "+<flags> <fd>" and "-<fd>".
    std::regex const open_call(
        R"re(open(?:at)?\((?:AT_FDCWD, )?"([^"]*)", ([A-Z_|]+).*\) += (\d+))re");
    std::regex const close_call(R"re(^close\((\d+)\) += 0)re");
    std::ifstream in(trace);
    std::set<std::string> open_fds;
    bool command_opened = false;
    bool reply_opened = false;
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_search(line, match, open_call) && match[1] == controller_device) {
            if (match[2].str().find("O_WRONLY") != std::string::npos) {
                EXPECT_FALSE(open_fds.empty()) << "the command's stream opened unheld";
                command_opened = true;
            } else if (match[2].str().rfind("O_RDONLY", 0) == 0) {
                EXPECT_TRUE(command_opened) << line;
                reply_opened = true;
            }
            open_fds.insert(match[3]);
        } else if (std::regex_search(line, match, close_call) && open_fds.erase(match[1]) != 0) {
            EXPECT_TRUE(!command_opened || reply_opened || !open_fds.empty())
                << "the port was closed for good between the streams: " << line;
        }
    }
    EXPECT_TRUE(reply_opened);
    EXPECT_TRUE(open_fds.empty()) << "a descriptor on the device was left open";
    (void)unlink(trace.c_str());
}

// Started with descriptors 0 and 1 closed, the device's descriptors would take them; the
// report and stty's messages need them on /dev/null.
TEST_F(Tempquery, FillsClosedStandardDescriptorsWithDevNull)
{
    TRACE_OR_SKIP(strace);
    Controller controller("complete");
    ASSERT_TRUE(controller.ready());
    std::string const trace = std::string(controller_device) + ".trace";
    e2e::Result result;
    for (std::string const& problem : e2e::check_writes_with_closed_output(
             strace, trace, { TEMPQUERY_PATH }, result, Clock::now() + run_limit))
        ADD_FAILURE() << problem;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(controller.record(), one_command);
    (void)unlink(trace.c_str());
}

// On the board the controller's pty is made by the stage, its slave held by the emulator and
// its master inherited by sim_controller; here the test holds the slave and points the device
// link at it. The exchange runs as on the controller's own pty; the controller leaves the
// line's settings alone (so tempquery's stty makes all of them) and still reads them.
TEST_F(Tempquery, ControllerServesAnInheritedMaster)
{
    e2e::HeldPty const pty;
    ASSERT_TRUE(pty.ready()) << std::strerror(errno);
    ASSERT_EQ(symlink(pty.slave_path().c_str(), controller_device), 0) << std::strerror(errno);
    int const inherited = pty.master_for_child();
    e2e::Pipe out;
    e2e::Pipe in;
    e2e::Child controller;
    ASSERT_TRUE(controller.start({ SIM_CONTROLLER_PATH, "--master-fd", "3", "requery-once" },
        out.write_end, -1, inherited, in.read_end));
    out.close_write();
    in.close_read();
    close(inherited);

    e2e::Result const result = run_tempquery();
    in.close_write();
    EXPECT_EQ(e2e::read_until_closed(out.read_end, Clock::now() + ready_limit),
        "ready\n" + one_command + one_command);
    int const status = controller.wait(Clock::now() + ready_limit);
    EXPECT_EQ(e2e::exit_code(status), 0) << "wait status " << status;
    EXPECT_EQ(result.out, ports + "Readings 2\nT1 T2 T3\n-- -- --\n23.50 24.00 24.50\n");
    EXPECT_EQ(result.status, 0);
}

// Opening the device must never create it: a file left there would answer every later run.
TEST_F(Tempquery, MissingDeviceGivesTheErrorLineAndCreatesNothing)
{
    std::string const dangling_target = std::string(controller_device) + " target";
    struct Case {
        char const* name;
        char const* link_target; // null: no link at all
        std::string created; // the path that must still not exist
    };
    Case const cases[] = {
        { "no link", nullptr, controller_device },
        { "dangling link", dangling_target.c_str(), dangling_target },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        (void)unlink(controller_device);
        (void)unlink(c.created.c_str());
        if (c.link_target != nullptr) {
            ASSERT_EQ(symlink(c.link_target, controller_device), 0);
        }
        e2e::Result const result = run_tempquery();
        EXPECT_EQ(result.out, "\nERROR\n");
        EXPECT_EQ(result.status, 0);
        struct stat info { };
        EXPECT_NE(stat(c.created.c_str(), &info), 0) << "a file was created at " << c.created;
    }
}

// A FIFO at the device path has no other end: opening it must not wait for one, so the run
// ends within its time limit with the reply marked incomplete.
TEST_F(Tempquery, FifoAsDeviceEndsWithTheErrorLine)
{
    ASSERT_EQ(mkfifo(controller_device, 0600), 0) << std::strerror(errno);
    e2e::Result const result = run_tempquery();
    EXPECT_EQ(result.out, "\nERROR\n");
    EXPECT_EQ(result.status, 0);
}

// The controller's link aimed at hexflash's target: a query and an upload on one line.
class TempqueryBesideHexflash : public e2e::HexflashFixture {
protected:
    void SetUp() override
    {
        remove_controller_device();
        HexflashFixture::SetUp();
    }
    void TearDown() override
    {
        HexflashFixture::TearDown();
        remove_controller_device();
    }
};

// A device's closes after an open for writing, from the watch's making on: an uploader
// letting its port go.
class CloseWatch {
public:
    explicit CloseWatch(std::string const& path)
        : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_CLOSE_WRITE), 0);
    }
    CloseWatch(CloseWatch const&) = delete;
    CloseWatch& operator=(CloseWatch const&) = delete;
    ~CloseWatch() { (void)close(fd_); }

    // Whether one has come, waiting for it up to the deadline.
    bool await(Clock::time_point deadline) const
    {
        pollfd p { fd_, POLLIN, 0 };
        alignas(inotify_event) std::array<char, 4096> events {};
        return poll(&p, 1, e2e::poll_timeout(deadline)) == 1
            && read(fd_, events.data(), events.size()) > 0;
    }

private:
    int fd_;
};

// hexflash closes the line between the reset and the connect, its lock files kept: a query
// that starts then waits for the whole upload. Its command reaches the target only after the
// verdict, never among the pages; the target does not answer it, hence ERROR after its time.
TEST_F(TempqueryBesideHexflash, WaitsOutAnUploadBetweenItsTwoOpens)
{
    std::string const image = write_image(256);
    std::string const port = start_peer({ "--link", controller_device });
    ASSERT_FALSE(port.empty());
    std::string const lock_file = e2e::lock_file_for(port);
    CloseWatch const first_close(port); // the target holds its side open from its start
    std::optional<Background> query;
    e2e::Result const upload
        = run_held({ image, port }, e2e::head(256), "info: Serial port closed\n", [&] {
              EXPECT_TRUE(first_close.await(Clock::now() + e2e::peer_deadline));
              e2e::LockFolderWatch watch;
              query.emplace(tempquery_argv());
              EXPECT_TRUE(watch.await_waiters(lock_file, 1, Clock::now() + run_limit));
          });
    EXPECT_EQ(upload.out, e2e::transcript(256));
    EXPECT_EQ(upload.err, "");
    EXPECT_EQ(upload.status, 0);
    ASSERT_TRUE(query && query->started());
    auto const deadline = Clock::now() + run_limit;
    EXPECT_EQ(query->output(deadline), "\nERROR\n");
    EXPECT_EQ(e2e::exit_code(query->wait(deadline)), 0);
    finish_peer(false);

    std::string page;
    for (std::size_t i = 0; i < 256; ++i)
        page += static_cast<char>(e2e::image_byte(i));
    EXPECT_EQ(test_files::file_text(data_path()), page);
    std::vector<std::string> const record = record_lines();
    auto const verdict = std::find(record.begin(), record.end(), "reply final RUN\\n");
    ASSERT_NE(verdict, record.end());
    for (auto line = record.begin(); line != verdict; ++line)
        EXPECT_NE(line->rfind("unexpected", 0), 0u) << *line;
    // The upload's 262 bytes, then the command's 6.
    std::vector<std::string> const after_verdict(verdict + 1, record.end());
    EXPECT_EQ(after_verdict,
        (std::vector<std::string> { "unexpected 0d", "unexpected 74", "unexpected 65",
            "unexpected 6d", "unexpected 70", "unexpected 0d", "end closed received=268" }));
}

} // namespace
