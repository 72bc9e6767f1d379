// SPDX-License-Identifier: MIT
// hexflash against a target whose line misbehaves: it hangs up after the reset byte, in place
// of a reply or in the middle of a page, its replies carry NUL bytes, bytes with the high bit
// set, or no line end at all, or it holds the line with XOFF. Each run must end with status 1,
// its own error lines and the closing lines, within its time limits, and keep what it sent
// before the failure; a line held for less than the limit only slows the upload.
#include "hexflash_fixture.h"
#include "hexflash_record.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace e2e;

constexpr std::size_t image_length = 700; // three pages, the last one padded

class HexflashLineFaults : public HexflashFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(HexflashFixture::SetUp());
        image_ = write_image(image_length);
    }

    // One upload against a target run with the given script options.
    Result upload(std::vector<std::string> const& options)
    {
        std::string const port = start_peer(options);
        if (port.empty())
            return {};
        Result result = run({ image_, port });
        peer_.signal(SIGTERM);
        (void)peer_.wait(Clock::now() + peer_deadline);
        return result;
    }

    std::string image_;
};

std::string const accepted = connected(image_length);
std::string incorrect(std::string const& shown)
{
    return "error: Incorrect response (" + shown + ")\n";
}

// The canonical line hands NUL and high-bit bytes through unchanged; none of them may pass
// for a keyword, and the message shows the reply as far as a C string reaches.
TEST_F(HexflashLineFaults, RejectsRepliesWithNulOrHighBitBytes)
{
    struct Case {
        char const* name;
        std::vector<std::string> script;
        std::string out; // before the closing lines
        std::string err;
    };
    Case const cases[] = {
        { "connect reply RDY with the high bit set",
            { "--reply-at", "connect", "\\xd2\\xc4\\xd9\\n" }, head(image_length),
            incorrect("\xd2\xc4\xd9\n") },
        { "page reply with a high-bit O", { "--reply-at", "page:1", "P\\xcfK\\n" },
            accepted + sending(1, 3), incorrect("P\xcfK\n") },
        { "page reply with a NUL inside", { "--reply-at", "page:2", "PO\\x00K\\n" },
            accepted + sending(1, 3) + sending(2, 3), incorrect("PO") },
        { "completion reply behind a NUL", { "--final", "\\x00RUN\\n" },
            accepted + sending(1, 3) + sending(2, 3) + sending(3, 3), incorrect("") },
        { "length reply of 0xFF bytes", { "--reply-at", "length", "\\xff\\xff\\xff\\xff\\n" },
            head(image_length) + "info: Connected\ninfo: Sending program length to programmer\n",
            incorrect("\xff\xff\xff\xff\n") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Result const r = upload(c.script);
        EXPECT_EQ(r.out, c.out + closing);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
    }
}

TEST_F(HexflashLineFaults, FailsWhenTargetHangsUpWithinAPage)
{
    Result const r = upload({ "--hangup-in", "page:2", "16" });
    EXPECT_EQ(r.out, accepted + sending(1, 3) + sending(2, 3) + closing);
    // Normally the next byte's write meets the hang-up; should the target's side be slow
    // enough to let the whole page out, the reply read meets it instead.
    std::string const io_error = "error: " + std::string(std::strerror(EIO)) + "\n";
    EXPECT_TRUE(r.err == io_error + "error: Unable to transmit byte\n" || r.err == io_error
        || r.err == incorrect(""))
        << r.err;
    EXPECT_EQ(r.status, 1);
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

// Canonical input hands over nothing until the line ends, so the reply time limit applies.
TEST_F(HexflashLineFaults, GivesUpOnReplyWithoutLineEnd)
{
    Result const r = upload({ "--reply-at", "connect", "RDY" });
    EXPECT_EQ(r.out, head(image_length) + closing);
    EXPECT_EQ(r.err, "error: Programming failed -- target did not respond\n");
    EXPECT_EQ(r.status, 1);
}

// A pseudo-terminal stops our output at XOFF (0x13) as a UART does, with IXON on as the port
// had it; there a write blocks at once, where a UART's takes the bytes into its buffer and
// the reply wait runs out instead. Either way the run ends as with a silent target.
TEST_F(HexflashLineFaults, EndsLikeASilentTargetWhenXoffHoldsTheLine)
{
    struct Case {
        char const* name;
        std::vector<std::string> script;
        std::string out; // before the closing lines
        char const* held; // the record's XOFF event
        char const* never; // what no record line may begin with: the bytes that stayed held
    };
    Case const cases[] = {
        { "XOFF before the connect reply, the length bytes held",
            { "--reply-at", "connect", "\\x13RDY\\n" },
            head(image_length) + "info: Connected\ninfo: Sending program length to programmer\n",
            "reply connect \\x13RDY\\n", "length " },
        { "XOFF within page 2", { "--xoff-in", "page:2", "100" },
            accepted + sending(1, 3) + sending(2, 3), "xoff page:2", "page 2 " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Result const r = upload(c.script);
        EXPECT_EQ(r.out, c.out + closing);
        EXPECT_EQ(r.err, "error: Programming failed -- target did not respond\n");
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> const record = record_lines();
        EXPECT_NE(std::find(record.begin(), record.end(), c.held), record.end());
        for (std::string const& line : record)
            EXPECT_NE(line.rfind(c.never, 0), 0u) << line;
    }
}

// A target may pace the upload with XOFF and XON: held for less than the limit, the upload
// goes on where it stopped.
TEST_F(HexflashLineFaults, UploadsThroughXoffAndXonPacing)
{
    struct Case {
        char const* name;
        std::vector<std::string> script;
    };
    Case const cases[] = {
        { "XOFF before the connect reply, XON a tenth of the limit later",
            { "--reply-at", "connect", "\\x13RDY\\n", "--xon-after", xon_after_tenths(1) } },
        { "XOFF within page 2, XON a fifth of the limit later",
            { "--xoff-in", "page:2", "100", "--xon-after", xon_after_tenths(2) } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Result const r = upload(c.script);
        EXPECT_EQ(r.out, transcript(image_length));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> const record = record_lines();
        EXPECT_NE(std::find(record.begin(), record.end(), "xon"), record.end());
        EXPECT_EQ(record.back(), "end closed received=" + std::to_string(6 + 3 * 256));
    }
}

// A UART whose CLOCAL is still off makes a blocking open wait for a carrier that a three-wire
// cable never raises. A pseudo-terminal never waits for one, so the trace shows the flag that
// keeps the open from waiting; the emulated board shows the wait itself.
TEST_F(HexflashLineFaults, OpensThePortWithoutWaitingForACarrier)
{
    TRACE_OR_SKIP(strace);
    std::string const port = start_peer();
    ASSERT_FALSE(port.empty());
    std::string const trace = dir_.file("trace");
    Result const r = run_traced(strace, { "-e", "trace=open,openat" }, trace,
        { HEXFLASH_PATH, image_, port }, Clock::now() + hexflash_deadline);
    (void)peer_.wait(Clock::now() + peer_deadline);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> opens;
    for (std::string const& line : test_files::file_lines(trace))
        if (line.find("\"" + port + "\"") != std::string::npos)
            opens.push_back(line);
    ASSERT_EQ(opens.size(), 2u) << "the reset and the data opens";
    for (std::string const& open : opens)
        EXPECT_NE(open.find("|O_NONBLOCK"), std::string::npos) << open;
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
        { HEXFLASH_PATH, image, port }, Clock::now() + hexflash_deadline);
    finish_peer(false);
    EXPECT_EQ(r.out,
        head(256) + "info: Connected\ninfo: Sending program length to programmer\n" + closing);
    EXPECT_EQ(r.err, "error: Incorrect response (oader v2\n)\n");
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> const record = events();
    EXPECT_NE(std::find(record.begin(), record.end(), length_event(1)), record.end())
        << "the length bytes never reached the target";
    std::string const calls = test_files::file_text(trace);
    EXPECT_NE(calls.find("TIOCOUTQ"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("TCFLSH"), std::string::npos) << calls;
}

} // namespace
