// SPDX-License-Identifier: MIT
// tempquery and its device: one that cannot be read, is missing or is a FIFO, the port held
// across the exchange and the pause in it as the trace shows them, closed standard descriptors,
// and the controller on an inherited pty master.
#include "held_pty.h"
#include "tempquery_fixture.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tempquery_e2e;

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
    EXPECT_EQ(device_reads, 0) << "a directory does not open as the line";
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

} // namespace
