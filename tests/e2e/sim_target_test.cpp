// SPDX-License-Identifier: MIT
// sim_target itself, as the hexflash tests rely on it: serving on a master it inherits, making
// its link only where no file stands, recording reply bytes escaped, and refusing option
// values it cannot take.
#include "held_pty.h"
#include "hexflash_fixture.h"
#include "hexflash_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace e2e;
using test_files::file_text;
using test_files::write_file;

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
                                "--data", data_path(), "--timeout", target_lifetime() },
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
