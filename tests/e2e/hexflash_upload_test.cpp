// SPDX-License-Identifier: MIT
// hexflash as built, against sim_target on a pseudo-terminal, in uploads the target accepts:
// exact standard output and standard error, exit status, and what the target received (its
// pages, the line settings, the pause after each page byte); with lines to purge after the
// reset, a reader of its output that leaves, and its standard descriptors closed.
#include "hexflash_fixture.h"
#include "hexflash_record.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace e2e;

TEST_F(HexflashE2E, UploadsImagesInPaddedPages)
{
    struct Case {
        std::size_t length;
        std::vector<std::string> extra_args;
    };
    Case const cases[] = {
        { 0, {} },
        { 256, {} },
        { 257, { "ignored third argument" } },
        { 300, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE("data bytes: " + std::to_string(c.length));
        std::string const image = write_image(c.length);
        std::string const port = start_peer();
        std::vector<std::string> args { image, port };
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        Result const r = run(args);
        finish_peer(false);

        EXPECT_EQ(r.out, transcript(c.length));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(events(), accepted_events(c.length));
        EXPECT_EQ(data(), padded_image(c.length));
    }
}

TEST_F(HexflashE2E, SetsLineSettingsForResetAndData)
{
    std::string const image = write_image(0);
    std::string const port = start_peer();
    Result const r = run({ image, port });
    finish_peer(false);
    ASSERT_EQ(r.status, 0) << r.err;

    // The target starts the port with stop bits, flow control, echo and output processing on,
    // so each setting below is one the program made.
    std::string const initial = settings("initial");
    std::string const iflag = initial.substr(initial.find("iflag="));
    std::string const line = " csize=cs8 parenb=0 cstopb=0 crtscts=0 cread=1 clocal=1 "
                             "lflag=ICANON opost=0 onlcr=0 ";
    EXPECT_EQ(settings("reset"), "speed=300" + line + iflag);
    EXPECT_EQ(settings("connect"), "speed=38400" + line + iflag);
}

TEST_F(HexflashE2E, PurgesLinesSentAfterReset)
{
    std::string const image = write_image(256);
    // Lines come in the reset pause and after the reopen. The program is held in its re-opened
    // line until the target has sent the last, so all of them meet the purge however late
    // they come.
    std::string const port = start_peer({ "--junk", "8" });
    std::string const out = connected(256) + sending(1, 1) + closing + banner;
    Result const r
        = run_held({ image, port }, out, "info: Serial port re-opened at data baud\n", "junk 8");
    finish_peer(false);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> record { "reset" };
    for (int line = 1; line <= 8; ++line)
        record.push_back("junk " + std::to_string(line));
    std::vector<std::string> const rest = opening_events(1);
    record.insert(record.end(), rest.begin() + 1, rest.end());
    record.insert(record.end(),
        { page_event(padded_image(256), 1), "reply page:1 POK\\n", "reply final RUN\\n",
            end_event(1) });
    EXPECT_EQ(events(), record);
}

// As "hexflash IMAGE PORT | head -2": the reader leaves after two lines, the upload goes on to
// the target's verdict, and the lines that no one reads are dropped without a word.
TEST_F(HexflashE2E, FinishesUploadWhenItsOutputReaderLeaves)
{
    std::string const image = write_image(700);
    std::string const port = start_peer();
    Pipe out;
    Pipe err;
    Child program;
    ASSERT_TRUE(program.start({ HEXFLASH_PATH, image, port }, out.write_end, err.write_end));
    out.close_write();
    err.close_write();
    auto const deadline = Clock::now() + hexflash_deadline;
    std::string lines;
    while (std::count(lines.begin(), lines.end(), '\n') < 2) {
        pollfd p { out.read_end, POLLIN, 0 };
        char buffer[256];
        ssize_t count = 0;
        ASSERT_TRUE(poll(&p, 1, poll_timeout(deadline)) == 1
            && (count = read(out.read_end, buffer, sizeof buffer)) > 0);
        lines.append(buffer, static_cast<std::size_t>(count));
    }
    // The reset pause alone keeps the rest of the log for after this.
    out.close_read();
    std::string const errors = read_until_closed(err.read_end, deadline);
    int const status = program.wait(deadline);
    finish_peer(false);
    EXPECT_EQ(lines.substr(0, lines.find("info: Start")),
        "info: Hex file opened\ninfo: Serial port opened at reset baud\n");
    EXPECT_EQ(exit_code(status), 0) << "wait status " << status;
    EXPECT_EQ(errors, "");
    EXPECT_EQ(events(), accepted_events(700));
    EXPECT_EQ(data(), padded_image(700));
}

// Started with descriptors 0 and 1 closed, the image and the port would take them, and the
// info lines would reach the target as data, taken for the length bytes.
TEST_F(HexflashE2E, UploadsWhenStartedWithClosedStandardDescriptors)
{
    if (emulator_words[0] != nullptr)
        GTEST_SKIP() << "the emulator opens files of its own first, at the lowest numbers";
    std::string const image = write_image(700);
    std::string const port = start_peer();
    Pipe err;
    Child program;
    ASSERT_TRUE(program.start(
        { HEXFLASH_PATH, image, port }, closed_in_child, err.write_end, -1, closed_in_child));
    err.close_write();
    auto const deadline = Clock::now() + hexflash_deadline;
    std::string const errors = read_until_closed(err.read_end, deadline);
    int const status = program.wait(deadline);
    finish_peer(false);
    EXPECT_EQ(exit_code(status), 0) << "wait status " << status;
    EXPECT_EQ(errors, "");
    EXPECT_EQ(events(), accepted_events(700));
    EXPECT_EQ(data(), padded_image(700));
}

// Page bytes go out paced, a pause after each; the connect byte and the length bytes go out
// unpaused. The trace shows every write to the port in order, the reset byte first (its own
// pause follows), and the call after each: a sleep of some length after every page byte, and
// no sleep after the other bytes. A pty takes bytes at any pace, so only the trace tells.
TEST_F(HexflashE2E, PausesAfterEachPageByteAndNoOtherByte)
{
    TRACE_OR_SKIP(strace);
    std::string const image = write_image(300);
    std::string const port = start_peer();
    std::string const trace = dir_.file("trace");
    Result const r = run_traced(strace, { "-y", "-e", "trace=write,/nanosleep" }, trace,
        { HEXFLASH_PATH, image, port }, Clock::now() + hexflash_deadline);
    finish_peer(false);
    EXPECT_EQ(r.out, transcript(300));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(events(), accepted_events(300));

    // Each write to the port, and whether a sleep of some length came next.
    std::string const on_port = "<" + port + ">, ";
    std::vector<std::string> const lines = test_files::file_lines(trace);
    std::vector<std::pair<std::string, bool>> writes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("write(", 0) != 0 || lines[i].find(on_port) == std::string::npos)
            continue;
        std::optional<std::chrono::nanoseconds> const sleep
            = i + 1 < lines.size() ? requested_sleep(lines[i + 1]) : std::nullopt;
        writes.emplace_back(lines[i], sleep.value_or(std::chrono::nanoseconds(0)).count() > 0);
    }
    constexpr std::size_t unpaused = 5; // the connect byte, the four length bytes
    ASSERT_EQ(writes.size(), 1 + unpaused + 2 * 256) << "reset, connect, length, two pages";
    int misplaced = 0;
    for (std::size_t i = 1; i < writes.size(); ++i) {
        bool const paused = i > unpaused;
        if (writes[i].second != paused && ++misplaced <= 3)
            ADD_FAILURE() << "write " << i << (paused ? " not" : "")
                          << " followed by a pause: " << writes[i].first;
    }
    EXPECT_EQ(misplaced, 0) << "writes with the pause misplaced";
}

} // namespace
