// SPDX-License-Identifier: MIT
// tempquery built with its device aimed at a build-tree link, against the simulated controller.
#include "controller.h"
#include "controller_device.h"
#include "emulator.h"
#include "held_pty.h"
#include "line_holder.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Far beyond tempquery's two 10 s read phases: a deadline against hanging, not a measure.
constexpr auto run_limit = 40s;
constexpr auto ready_limit = 10s;

e2e::Result run_tempquery()
{
    return e2e::run_program(e2e::through_wrapper({ TEMPQUERY_PATH }), Clock::now() + run_limit);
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

class Tempquery : public ::testing::Test {
protected:
    void SetUp() override { remove_device(); }
    void TearDown() override { remove_device(); }
    static void remove_device()
    {
        (void)unlink(controller_device);
        (void)rmdir(controller_device);
    }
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

// Callers that come together take turns on the line: each prints a whole report of its own,
// and the controller gets one command per caller. They all wait for a lock that another
// program holds, so that their exchanges really start at once when it goes.
TEST_F(Tempquery, CallersAtOnceEachGetAWholeReport)
{
    for (int const callers : { 2, 4 }) {
        SCOPED_TRACE(std::to_string(callers) + " callers");
        Controller controller("numbered");
        ASSERT_TRUE(controller.ready());
        e2e::LineHolder holder(controller_device);
        ASSERT_TRUE(holder.held(Clock::now() + ready_limit));
        std::vector<std::unique_ptr<e2e::Pipe>> outputs;
        std::vector<std::unique_ptr<e2e::Child>> runs;
        std::vector<pid_t> pids;
        for (int i = 0; i < callers; ++i) {
            outputs.push_back(std::make_unique<e2e::Pipe>());
            runs.push_back(std::make_unique<e2e::Child>());
            ASSERT_TRUE(runs.back()->start(
                e2e::through_wrapper({ TEMPQUERY_PATH }), outputs.back()->write_end, -1));
            outputs.back()->close_write();
            pids.push_back(runs.back()->pid());
        }
        ASSERT_TRUE(e2e::await_lock_waiters(pids, Clock::now() + run_limit));
        holder.release();
        std::multiset<std::string> reports;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            auto const deadline = Clock::now() + run_limit;
            reports.insert(e2e::read_until_closed(outputs[i]->read_end, deadline));
            EXPECT_EQ(e2e::exit_code(runs[i]->wait(deadline)), 0);
        }
        std::multiset<std::string> expected;
        for (int n = 1; n <= callers; ++n)
            expected.insert(numbered_report(n));
        EXPECT_EQ(reports, expected);
        EXPECT_EQ(controller.record(), commands(callers));
    }
}

// Whose lock it is decides: its caller's is its own (a script that serialises its callers
// with flock on the device), another program's it waits for, 10 s at the most, and then
// sends nothing and marks the report incomplete.
TEST_F(Tempquery, TakesItsTurnOnTheLine)
{
    enum class Holder { Caller, OtherUntilWaitedFor, OtherThroughout };
    struct Case {
        char const* name;
        Holder holder;
        std::string output;
        int commands;
    };
    Case const cases[] = {
        { "its caller", Holder::Caller, numbered_report(1), 1 },
        { "another program, until it waits", Holder::OtherUntilWaitedFor, numbered_report(1), 1 },
        { "another program, throughout", Holder::OtherThroughout, "\nERROR\n", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Controller controller("numbered");
        ASSERT_TRUE(controller.ready());
        int caller_lock = -1;
        std::optional<e2e::LineHolder> other;
        if (c.holder == Holder::Caller) {
            caller_lock = open(controller_device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_EQ(flock(caller_lock, LOCK_EX), 0) << std::strerror(errno);
        } else {
            other.emplace(controller_device);
            ASSERT_TRUE(other->held(Clock::now() + ready_limit));
        }
        auto const started = Clock::now();
        e2e::Result const result = e2e::run_program(e2e::through_wrapper({ TEMPQUERY_PATH }),
            started + run_limit, {}, -1, [&](e2e::Child& program) {
                if (c.holder == Holder::OtherUntilWaitedFor) {
                    EXPECT_TRUE(
                        e2e::await_lock_waiters({ program.pid() }, Clock::now() + run_limit));
                    other->release();
                }
            });
        std::printf("[ %s ] tempquery ended after %.1f s\n", c.name,
            std::chrono::duration<double>(Clock::now() - started).count());
        if (caller_lock >= 0)
            close(caller_lock);
        EXPECT_EQ(result.out, c.output);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(controller.record(), commands(c.commands));
    }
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

    if (emulator_words[0] != nullptr)
        GTEST_SKIP() << e2e::traced_emulator;
    std::string const strace = e2e::find_strace();
    if (strace.empty())
        GTEST_SKIP() << e2e::strace_missing;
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
    if (emulator_words[0] != nullptr)
        GTEST_SKIP() << e2e::traced_emulator;
    std::string const strace = e2e::find_strace();
    if (strace.empty())
        GTEST_SKIP() << e2e::strace_missing;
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
    if (emulator_words[0] != nullptr)
        GTEST_SKIP() << e2e::traced_emulator;
    std::string const strace = e2e::find_strace();
    if (strace.empty())
        GTEST_SKIP() << e2e::strace_missing;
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
    if (emulator_words[0] != nullptr)
        GTEST_SKIP() << e2e::traced_emulator;
    std::string const strace = e2e::find_strace();
    if (strace.empty())
        GTEST_SKIP() << e2e::strace_missing;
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

} // namespace
