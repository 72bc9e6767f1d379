// SPDX-License-Identifier: MIT
// hexflash as built, against sim_target on a pseudo-terminal: exact standard output and
// standard error, exit status, and what the target received.
#include "held_pty.h"
#include "hexflash_fixture.h"
#include "line_holder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace e2e;
using test_files::file_text;
using test_files::write_file;

std::string hex_of(std::vector<std::uint8_t> const& bytes)
{
    std::string hex;
    for (std::uint8_t const byte : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return hex;
}

// The pages as the target must receive them: the image's bytes, 0xFF up to a whole page.
std::vector<std::uint8_t> padded_image(std::size_t length)
{
    std::vector<std::uint8_t> bytes(pages_of(length) * 256, 0xFF);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = image_byte(i);
    return bytes;
}

std::string page_event(std::vector<std::uint8_t> const& image, std::size_t page)
{
    std::vector<std::uint8_t> const bytes(image.begin() + static_cast<long>((page - 1) * 256),
        image.begin() + static_cast<long>(page * 256));
    return "page " + std::to_string(page) + " " + hex_of(bytes);
}

std::string rejected(std::size_t page)
{
    return "info: Error detected while sending page " + std::to_string(page) + "\n";
}

std::string resending(std::size_t page)
{
    return "info: Resending page " + std::to_string(page) + "\n";
}

// The e2e cases read the record without the line settings, and the accepted page data.
class HexflashE2E : public HexflashFixture {
protected:
    // The record without the line settings: "reset ..." and "connect ..." become the word.
    std::vector<std::string> events() const
    {
        std::vector<std::string> lines;
        for (std::string line : record_lines()) {
            if (line.rfind("initial ", 0) == 0)
                continue;
            if (line.rfind("reset ", 0) == 0 || line.rfind("connect ", 0) == 0)
                line.resize(line.find(' '));
            lines.push_back(line);
        }
        return lines;
    }

    std::string settings(char const* event) const
    {
        std::string const prefix = std::string(event) + " ";
        for (std::string const& line : record_lines())
            if (line.rfind(prefix, 0) == 0)
                return line.substr(prefix.size());
        return "(no " + std::string(event) + " line)";
    }

    std::vector<std::uint8_t> data() const
    {
        std::string const bytes = file_text(data_path());
        return { bytes.begin(), bytes.end() };
    }
};

std::string length_event(std::size_t pages)
{
    char line[32];
    std::snprintf(line, sizeof line, "length 00 %02zx %02zx %02zx", pages & 0xFF,
        (pages >> 8) & 0xFF, (pages >> 16) & 0xFF);
    return line;
}

// The record of an exchange up to the first page: reset, connect and length.
std::vector<std::string> opening_events(std::size_t pages)
{
    return { "reset", "connect", "reply connect RDY\\n", length_event(pages),
        "reply length SOK\\n" };
}

std::string end_event(std::size_t transmissions)
{
    return "end closed received=" + std::to_string(6 + transmissions * 256);
}

// The record of an upload of `length` data bytes that the target accepts at once.
std::vector<std::string> accepted_events(std::size_t length)
{
    std::size_t const pages = pages_of(length);
    std::vector<std::uint8_t> const expected = padded_image(length);
    std::vector<std::string> record = opening_events(pages);
    for (std::size_t page = 1; page <= pages; ++page) {
        record.push_back(page_event(expected, page));
        record.push_back("reply page:" + std::to_string(page) + " POK\\n");
    }
    record.push_back("reply final RUN\\n");
    record.push_back(end_event(pages));
    return record;
}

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

TEST_F(HexflashE2E, ResendsRejectedPageUnchanged)
{
    std::string const image = write_image(700);
    std::string const port = start_peer({ "--pnok", "2" });
    Result const r = run({ image, port });
    finish_peer(false);

    std::vector<std::uint8_t> const expected = padded_image(700);
    EXPECT_EQ(r.out,
        connected(700) + sending(1, 3) + sending(2, 3) + rejected(2) + resending(2) + sending(3, 3)
            + closing + banner);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> record = opening_events(3);
    record.insert(record.end(),
        { page_event(expected, 1), "reply page:1 POK\\n", page_event(expected, 2),
            "reply page:2 PNOK\\n", page_event(expected, 2), "reply page:2 POK\\n",
            page_event(expected, 3), "reply page:3 POK\\n", "reply final RUN\\n", end_event(4) });
    EXPECT_EQ(events(), record);
    EXPECT_EQ(data(), expected);
}

TEST_F(HexflashE2E, ToleratesFiveRejectionsPerUpload)
{
    struct Case {
        char const* rejections;
        std::string out;
        std::string err;
        int status;
    };
    std::string const first_page = connected(1024) + sending(1, 4) + rejected(1) + resending(1)
        + rejected(1) + resending(1) + rejected(1) + resending(1) + sending(2, 4) + sending(3, 4)
        + sending(4, 4) + rejected(4) + resending(4);
    Case const cases[] = {
        { "1,1,1,4,4", first_page + rejected(4) + resending(4) + closing + banner, "", 0 },
        { "1,1,1,4,4,4", first_page + rejected(4) + resending(4) + rejected(4) + closing,
            "error: Programming failed -- too many retries\n", 1 },
    };
    std::string const image = write_image(1024);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.rejections);
        std::string const port = start_peer({ "--pnok", c.rejections });
        Result const r = run({ image, port });
        finish_peer(false);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

struct ReplyCase {
    char const* name;
    std::vector<std::string> script;
    std::size_t length;
    std::string out; // after head(length), before the closing lines
    std::string err;
};

class HexflashReplies : public HexflashE2E {
protected:
    void check(std::vector<ReplyCase> const& cases)
    {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            std::string const image = write_image(c.length);
            std::string const port = start_peer(c.script);
            Result const r = run({ image, port });
            finish_peer(false);
            EXPECT_EQ(r.out, head(c.length) + c.out + closing);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, 1);
        }
    }
};

std::string const after_connect = "info: Connected\ninfo: Sending program length to programmer\n";
std::string const accepted = after_connect + "info: Program size accepted\n";

TEST_F(HexflashReplies, RejectsWrongConnectAndLengthReplies)
{
    check({
        { "connect not RDY", { "--reply-at", "connect", "OK\n" }, 256, "",
            "error: Incorrect response (OK\n)\n" },
        // The keyword counts only at the start of the reply.
        { "byte before RDY", { "--reply-at", "connect", "xRDY\n" }, 256, "",
            "error: Incorrect response (xRDY\n)\n" },
        { "prompt before RDY", { "--reply-at", "connect", ">RDY\n" }, 256, "",
            "error: Incorrect response (>RDY\n)\n" },
        { "length SNOK", { "--snok" }, 256, after_connect,
            "error: Target rejected program size\n" },
        // Three characters of SNOK are not enough for it.
        { "length SNO", { "--reply-at", "length", "SNO\n" }, 256, after_connect,
            "error: Incorrect response (SNO\n)\n" },
    });
}

TEST_F(HexflashReplies, RejectsWrongPageReplies)
{
    check({
        { "PO", { "--reply-at", "page:1", "PO\n" }, 256, accepted + sending(1, 1),
            "error: Incorrect response (PO\n)\n" },
        { "empty line", { "--reply-at", "page:1", "\n" }, 256, accepted + sending(1, 1),
            "error: Incorrect response (\n)\n" },
        // Nine characters make a reply: POK and six x, then the rest is the next reply.
        { "overlong POK", { "--reply-at", "page:1", "POKxxxxxxxxxxxxx\n" }, 300,
            accepted + sending(1, 2) + sending(2, 2), "error: Incorrect response (xxxxxxx\n)\n" },
    });
}

TEST_F(HexflashReplies, RejectsWrongCompletionReplies)
{
    std::string const sent = accepted + sending(1, 1);
    check({
        { "CHK", { "--final", "CHK\n" }, 256, sent, "error: Checksum failed to match\n" },
        { "lower case run", { "--final", "run\n" }, 256, sent,
            "error: Incorrect response (run\n)\n" },
    });
}

TEST_F(HexflashE2E, FailsWhenTargetHangsUp)
{
    std::string const image = write_image(256);
    {
        SCOPED_TRACE("after the reset byte: the port is gone when it is reopened");
        std::string const port = start_peer({ "--hangup-at", "reset" });
        Result const r = run({ image, port });
        finish_peer(false);
        EXPECT_EQ(r.out,
            "info: Hex file opened\n"
            "info: Serial port opened at reset baud\n"
            "info: Start of hex file found\n"
            "info: Valid address info found\n"
            "info: End of hex file found\n"
            "info: Program length is 256 bytes\n"
            "info: 1 pages to be programmed\n"
            "info: Waiting for target to reset\n"
            "info: Serial port closed\n"
            "info: Closing hex file\n");
        EXPECT_EQ(r.err, "error: Unable to re-open " + port + "\n");
        EXPECT_EQ(r.status, 1);
    }
    {
        SCOPED_TRACE("instead of a page reply");
        std::string const port = start_peer({ "--hangup-at", "page:1" });
        Result const r = run({ image, port });
        finish_peer(false);
        EXPECT_EQ(r.out, connected(256) + sending(1, 1) + closing);
        // The kernel reports the hang-up as a read error or as an empty read, by timing.
        EXPECT_TRUE(r.err == "error: " + std::string(std::strerror(EIO)) + "\n"
            || r.err == "error: Incorrect response ()\n")
            << r.err;
        EXPECT_EQ(r.status, 1);
    }
}

TEST_F(HexflashE2E, GivesUpOnSilentTarget)
{
    std::string const image = write_image(256);
    std::string const port = start_peer({ "--silent-at", "final" });
    Result const r = run({ image, port });
    finish_peer(false);
    EXPECT_EQ(r.out, connected(256) + sending(1, 1) + closing);
    EXPECT_EQ(r.err, "error: Programming failed -- target did not respond\n");
    EXPECT_EQ(r.status, 1);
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

TEST_F(HexflashE2E, TerminationSignalEndsUploadAsFailure)
{
    struct Case {
        char const* name;
        int number;
    };
    constexpr Case cases[] = { { "SIGINT", SIGINT }, { "SIGTERM", SIGTERM }, { "SIGHUP", SIGHUP } };
    std::string const image = write_image(256);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const port = start_peer({ "--silent-at", "page:1" });
        bool sent = false;
        Result const r = run({ image, port }, [&](std::string const& out, Child& program) {
            if (!sent && out.find("info: Sending page 1 of 1\n") != std::string::npos) {
                program.signal(c.number);
                sent = true;
            }
        });
        finish_peer(false);
        EXPECT_TRUE(sent);
        EXPECT_EQ(r.out, connected(256) + sending(1, 1) + closing);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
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
    auto const deadline = Clock::now() + run_deadline;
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
    auto const deadline = Clock::now() + run_deadline;
    std::string const errors = read_until_closed(err.read_end, deadline);
    int const status = program.wait(deadline);
    finish_peer(false);
    EXPECT_EQ(exit_code(status), 0) << "wait status " << status;
    EXPECT_EQ(errors, "");
    EXPECT_EQ(events(), accepted_events(700));
    EXPECT_EQ(data(), padded_image(700));
}

TEST_F(HexflashE2E, RejectsMissingArgumentsBeforeOpeningAnything)
{
    std::string const image = write_image(256);
    // The kernel notes every open of the image here, whatever the program prints.
    int const watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0) << std::strerror(errno);
    ASSERT_GE(inotify_add_watch(watch, image.c_str(), IN_OPEN), 0) << std::strerror(errno);
    struct Case {
        char const* name;
        std::vector<std::string> args;
        std::string err;
    };
    Case const cases[] = {
        { "no argument", {}, "error: Hex file for programming not specified\n" },
        { "image only", { image }, "error: Serial port for programming not specified\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Result const r = run(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
    }
    char event[sizeof(inotify_event) + 256];
    EXPECT_EQ(read(watch, event, sizeof event), -1) << "the image was opened";
    close(watch);
}

TEST_F(HexflashE2E, ReportsFilesThatCannotBeOpened)
{
    std::string const image = write_image(256);
    std::string const missing = dir_.file("missing");
    {
        SCOPED_TRACE("image");
        Result const r = run({ missing, "/dev/null" });
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: Unable to open " + missing + "\n");
        EXPECT_EQ(r.status, 1);
    }
    {
        SCOPED_TRACE("port");
        Result const r = run({ image, missing });
        EXPECT_EQ(r.out, "info: Hex file opened\ninfo: Closing hex file\n");
        EXPECT_EQ(r.err, "error: Unable to open " + missing + "\n");
        EXPECT_EQ(r.status, 1);
    }
}

// Anything but a regular file is refused before the port is opened: a pipe or a directory
// cannot be read twice, and a device would be counted for ever or upload nothing.
TEST_F(HexflashE2E, RefusesImageThatIsNoRegularFile)
{
    std::string const text = "\x02 $A0000, 01 02 03 \x03\n";
    std::string const fifo = dir_.file("image.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Missing: had the program touched the port, it would say it cannot open it.
    std::string const port = dir_.file("port");
    struct Case {
        char const* name;
        std::string image;
    };
    Case const cases[] = {
        { "pipe", "/dev/fd/3" },
        { "FIFO without a writer", fifo }, // opening it must not block the run
        { "directory", dir_.path().string() },
        { "endless device", "/dev/zero" },
        { "empty device", "/dev/null" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe feed;
        ASSERT_EQ(
            write(feed.write_end, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        feed.close_write();
        // Above 3, so that the child's dup2 to 3 clears close-on-exec.
        int const extra_fd = fcntl(feed.read_end, F_DUPFD_CLOEXEC, 10);
        Result const r = run({ c.image, port }, {}, extra_fd);
        close(extra_fd);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(
            r.err, "error: Hex file " + c.image + " cannot be read twice (not a regular file)\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(fs::exists(port));
    }
}

// What is no terminal would get the reset byte over its first byte: it is refused as if it
// had not opened, and left as it was.
TEST_F(HexflashE2E, RefusesPortThatIsNoTerminal)
{
    std::string const image = write_image(256);
    std::string const notes = dir_.file("notes.txt");
    ASSERT_TRUE(write_file(notes, "first line\nsecond line\n"));
    struct Case {
        char const* name;
        std::string port;
    };
    Case const cases[] = {
        { "regular file", notes },
        { "the image itself", image },
        { "character device", "/dev/null" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const before = file_text(c.port);
        Result const r = run({ image, c.port });
        EXPECT_EQ(r.out, "info: Hex file opened\ninfo: Closing hex file\n");
        EXPECT_EQ(r.err, "error: Serial port " + c.port + " is not a terminal\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(file_text(c.port), before);
    }
}

// The port's path leads elsewhere by the time it is reopened: the connect byte must not land
// in that file. The target swaps the link on the reset byte; the program, held in the line
// that follows its close, reopens only once the swap is recorded.
TEST_F(HexflashE2E, RefusesReopenedPortThatIsNoTerminal)
{
    std::string const image = write_image(256);
    std::string const link = dir_.file("port-link");
    std::string const notes = dir_.file("notes.txt");
    ASSERT_TRUE(write_file(notes, "first line\n"));
    std::string const port = start_peer({ "--rename-at", "reset", link, notes });
    ASSERT_EQ(symlink(port.c_str(), link.c_str()), 0) << std::strerror(errno);
    Result const r
        = run_held({ image, link }, head(256), "info: Serial port closed\n", "renamed reset");
    finish_peer(true);
    EXPECT_EQ(r.out,
        head(256).substr(0, head(256).find("info: Serial port re-opened"))
            + "info: Closing hex file\n");
    EXPECT_EQ(r.err, "error: Serial port " + link + " is not a terminal\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(file_text(link), "first line\n");
    // Only the reset byte arrived; the target ends by our signal, or by itself once the port
    // has stayed closed.
    std::vector<std::string> const record = events();
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record[0], "reset");
    EXPECT_EQ(record[1], "renamed reset");
    EXPECT_TRUE(record[2] == "end signal received=1" || record[2] == "end closed received=1")
        << record[2];
}

// The line settings of the port at path, as another program on it sees them.
std::optional<termios> port_settings(std::string const& path)
{
    int const fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios settings {};
    bool const read = fd >= 0 && tcgetattr(fd, &settings) == 0;
    if (fd >= 0)
        close(fd);
    return read ? std::optional<termios>(settings) : std::nullopt;
}

bool same_settings(std::optional<termios> const& a, std::optional<termios> const& b)
{
    return a && b && a->c_iflag == b->c_iflag && a->c_oflag == b->c_oflag
        && a->c_cflag == b->c_cflag && a->c_lflag == b->c_lflag
        && cfgetospeed(&*a) == cfgetospeed(&*b);
}

// A port that another program holds (a terminal program attached to it) is refused before
// anything reaches the target, and left as that program has it: at the first open, and at the
// second when the lock was taken while the port stood closed between the two.
TEST_F(HexflashE2E, RefusesPortInUseByAnotherProgram)
{
    std::string const image = write_image(256);
    {
        SCOPED_TRACE("locked before the first open");
        std::string const port = start_peer();
        e2e::LineHolder holder(port);
        ASSERT_TRUE(holder.held(Clock::now() + peer_deadline));
        std::optional<termios> const before = port_settings(port);
        Result const r = run({ image, port });
        EXPECT_TRUE(same_settings(port_settings(port), before));
        holder.release();
        finish_peer(true);
        EXPECT_EQ(r.out, "info: Hex file opened\ninfo: Closing hex file\n");
        EXPECT_EQ(r.err,
            "error: Serial port " + port + " is in use by another program\nerror: Unable to open "
                + port + "\n");
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> const record = events();
        ASSERT_EQ(record.size(), 1u);
        EXPECT_TRUE(record[0] == "end signal received=0" || record[0] == "end closed received=0")
            << record[0];
    }
    {
        SCOPED_TRACE("locked between the two opens");
        std::string const port = start_peer();
        std::optional<e2e::LineHolder> holder;
        // Once the reset byte is out, the first open is past: the holder gets the lock as
        // the port closes, while the program is held in the line that follows the close.
        Result const r = run_held({ image, port }, head(256), "info: Serial port closed\n", [&] {
            EXPECT_TRUE(await_record_line("reset", Clock::now() + peer_deadline));
            holder.emplace(port);
            EXPECT_TRUE(holder->held(Clock::now() + peer_deadline));
        });
        holder.reset();
        finish_peer(true);
        EXPECT_EQ(r.out,
            head(256).substr(0, head(256).find("info: Serial port re-opened"))
                + "info: Closing hex file\n");
        EXPECT_EQ(r.err,
            "error: Serial port " + port
                + " is in use by another program\nerror: Unable to re-open " + port + "\n");
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> const record = events();
        ASSERT_EQ(record.size(), 2u);
        EXPECT_EQ(record[0], "reset");
        EXPECT_TRUE(record[1] == "end signal received=1" || record[1] == "end closed received=1")
            << record[1];
    }
}

// A caller that locks the port and hands the locked descriptor down (as the program's 3) holds
// the line for us: the upload runs as it does on a port nobody locked.
TEST_F(HexflashE2E, UploadsUnderItsCallersLock)
{
    std::string const image = write_image(300);
    std::string const port = start_peer();
    int const lock = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_EQ(flock(lock, LOCK_EX), 0) << std::strerror(errno);
    Result const r = run({ image, port }, {}, lock);
    close(lock);
    finish_peer(false);
    EXPECT_EQ(r.out, transcript(300));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(events(), accepted_events(300));
}

// A failure must not take back what was already sent: a chatty target's connect reply is read
// in pieces of nine, its rest fails as the length reply, and the length bytes written before
// must still reach the target. A pseudo-terminal, whose port never holds output (TIOCOUTQ
// reads 0), drops what its peer has not taken in yet when that output is flushed, more often
// the busier the machine: the trace shows no flush at all.
TEST_F(HexflashE2E, FailureKeepsWhatWasSent)
{
    TRACE_OR_SKIP(strace);
    std::string const image = write_image(256);
    std::string const port = start_peer({ "--reply-at", "connect", "RDY bootloader v2\n" });
    std::string const trace = dir_.file("trace");
    Result const r = run_traced(strace, { "-e", "trace=ioctl" }, trace,
        { HEXFLASH_PATH, image, port }, Clock::now() + run_deadline);
    finish_peer(false);
    EXPECT_EQ(r.out, head(256) + after_connect + closing);
    EXPECT_EQ(r.err, "error: Incorrect response (oader v2\n)\n");
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> const record = events();
    EXPECT_NE(std::find(record.begin(), record.end(), length_event(1)), record.end())
        << "the length bytes never reached the target";
    std::string const calls = file_text(trace);
    EXPECT_NE(calls.find("TIOCOUTQ"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("TCFLSH"), std::string::npos) << calls;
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
        { HEXFLASH_PATH, image, port }, Clock::now() + run_deadline);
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

// A rebuild that rewrites the image in place while it is uploaded: the target gets no page
// read after the change and never answers RUN. One that renames a new file over the path
// leaves the open image as it was.
TEST_F(HexflashE2E, EndsWhenImageChangesDuringUpload)
{
    std::string const image = dir_.file("image.hex");
    std::string const shorter = write_image(300);
    // The same length and data count, other bytes: only the modification time tells.
    std::string const other = dir_.file("other.hex");
    e2e::write_image(other, 700);
    std::string other_text = file_text(other);
    std::replace(other_text.begin(), other_text.end(), '0', '1');
    ASSERT_TRUE(write_file(other, other_text));

    std::vector<std::uint8_t> const expected = padded_image(700);
    std::string const changed = "error: Hex file " + image + " changed during the upload\n";
    std::vector<std::string> at_reset = opening_events(3);
    at_reset.insert(at_reset.begin() + 1, "rewritten reset");
    at_reset.push_back(end_event(0));
    std::vector<std::string> after_page = opening_events(3);
    after_page.insert(after_page.end(),
        { page_event(expected, 1), "rewritten page:1", "reply page:1 POK\\n", end_event(1) });
    std::vector<std::string> renamed = opening_events(3);
    renamed.insert(renamed.begin() + 1, "renamed reset");
    for (std::size_t page = 1; page <= 3; ++page)
        renamed.insert(renamed.end(),
            { page_event(expected, page), "reply page:" + std::to_string(page) + " POK\\n" });
    renamed.insert(renamed.end(), { "reply final RUN\\n", end_event(3) });

    struct Case {
        char const* name;
        std::vector<std::string> script;
        std::string out;
        std::string err;
        int status;
        std::vector<std::string> record;
    };
    Case const cases[] = {
        { "rewritten shorter in the reset pause", { "--rewrite-at", "reset", image, shorter },
            connected(700) + closing, changed, 1, at_reset },
        { "rewritten alike after the first page", { "--rewrite-at", "page:1", image, other },
            connected(700) + sending(1, 3) + closing, changed, 1, after_page },
        { "renamed over in the reset pause", { "--rename-at", "reset", image, shorter },
            transcript(700), "", 0, renamed },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::write_image(image, 700);
        std::string const port = start_peer(c.script);
        Result const r = run({ image, port });
        finish_peer(false);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(events(), c.record);
    }
}

// On the board the target's pty is made by the stage, its slave held by the emulator and its
// master inherited by sim_target; here the test holds the slave. The upload runs as on a pty
// of the target's own, whose settings it reads through the master, and the target ends when
// its standard input closes, having printed no path.
TEST_F(HexflashE2E, TargetServesAnInheritedMaster)
{
    e2e::HeldPty const pty;
    ASSERT_TRUE(pty.ready()) << std::strerror(errno);
    std::string const& slave_path = pty.slave_path();
    int const inherited = pty.master_for_child();
    Pipe out;
    Pipe in;
    ASSERT_TRUE(peer_.start({ SIM_TARGET_PATH, "--master-fd", "3", "--record", record_path(),
                                "--data", data_path(), "--timeout", "50" },
        out.write_end, -1, inherited, in.read_end));
    out.close_write();
    in.close_read();
    close(inherited);

    std::string const image = write_image(700);
    Result const r = run({ image, slave_path });
    in.close_write();
    finish_peer(false);
    EXPECT_EQ(read_until_closed(out.read_end, Clock::now() + peer_deadline), "");
    EXPECT_EQ(r.out, transcript(700));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(events(), accepted_events(700));
    EXPECT_EQ(data(), padded_image(700));
    EXPECT_EQ(settings("connect").substr(0, 12), "speed=38400 ");
}

// The test target must not take a file it finds at its link's path for its own link.
TEST_F(HexflashE2E, TargetReplacesOnlyALinkAtItsLinkPath)
{
    std::string const path = dir_.file("device");
    ASSERT_TRUE(write_file(path, "keep me\n"));
    Result const refused = run_program(
        { SIM_TARGET_PATH, "--link", path, "--timeout", "5" }, Clock::now() + run_deadline);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "sim_target: " + path + " exists and is not a symbolic link\n");
    EXPECT_EQ(file_text(path), "keep me\n");

    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink("stale", path.c_str()), 0);
    std::string const port = start_peer({ "--link", path });
    EXPECT_EQ(fs::read_symlink(path).string(), port);
    finish_peer(true);
    EXPECT_FALSE(fs::is_symlink(path)) << "the link outlived the target";
}

// Both peers' records escape bytes alike; here the target's, of a reply its script gave in C
// escapes.
TEST_F(HexflashE2E, TargetRecordsReplyBytesEscaped)
{
    std::string const escaped = "R D\\tY\\\"\\\\\\x7f\\xe9\\x01\\n";
    std::string const port = start_peer({ "--reply-at", "connect", escaped });
    Result const r = run({ write_image(256), port });
    finish_peer(false);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> const record = events();
    EXPECT_NE(std::find(record.begin(), record.end(), "reply connect " + escaped), record.end());
}

// A value an option cannot take is a usage error, named with what the option needs, before
// any pseudo-terminal is made.
TEST(SimTargetOptions, RefusesValuesItCannotTake)
{
    struct Case {
        std::vector<std::string> options;
        char const* err;
    };
    Case const cases[] = {
        { { "--timeout", "x" },
            "--timeout needs a whole number of seconds from 1 to 86400, not \"x\"" },
        { { "--timeout", "0" },
            "--timeout needs a whole number of seconds from 1 to 86400, not \"0\"" },
        { { "--timeout", "86401" },
            "--timeout needs a whole number of seconds from 1 to 86400, not \"86401\"" },
        { { "--junk", "-1" }, "--junk needs a whole number of lines from 0 to 1000, not \"-1\"" },
        { { "--junk", "8x" }, "--junk needs a whole number of lines from 0 to 1000, not \"8x\"" },
        { { "--xon-after", "99999999999999999999" },
            "--xon-after needs a whole number of milliseconds from 0 to 86400000, not "
            "\"99999999999999999999\"" },
        { { "--master-fd", " 3" },
            "--master-fd needs a descriptor number from 0 to 2147483647, not \" 3\"" },
        { { "--pnok", "1,,2" },
            "--pnok needs page numbers from 1 to 16777215 joined by commas, not \"1,,2\"" },
        { { "--reply-at", "page:0", "RDY\\n" },
            "--reply-at needs page:N with a page number from 1 to 16777215, not \"page:0\"" },
        { { "--xoff-in", "length", "10" },
            "--xoff-in needs page:N with a page number from 1 to 16777215, not \"length\"" },
        { { "--hangup-in", "page:2", "256" },
            "--hangup-in needs a byte count from 1 to 255, not \"256\"" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        std::vector<std::string> argv { SIM_TARGET_PATH };
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        Result const r = run_program(argv, Clock::now() + run_deadline);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("sim_target: ") + c.err + "\n");
        EXPECT_EQ(r.status, 2);
    }
}

} // namespace
