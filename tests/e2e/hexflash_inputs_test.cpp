// SPDX-License-Identifier: MIT
// hexflash and what it is given: missing arguments, files it cannot open, an image that is no
// regular file and a port that is no terminal, at the first open or the second, are refused
// before the target gets a byte; an image changed during its upload ends it.
#include "hexflash_fixture.h"
#include "hexflash_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace e2e;
using test_files::file_text;
using test_files::write_file;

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

} // namespace
