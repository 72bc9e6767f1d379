// SPDX-License-Identifier: MIT
// tempquery's exchange and the report it prints: the stop rule, the second query after an 85.00,
// the time limit, what the line held before the command, a line left raw.
#include "tempquery_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace tempquery_e2e;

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

} // namespace
