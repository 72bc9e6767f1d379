// SPDX-License-Identifier: MIT
// hexflash against a target that answers wrong or not at all: pages it rejects, sent again up
// to the retry limit; replies other than those awaited; a target that falls silent; and an
// upload that a termination signal ends. A rejection within the limit costs a resend; every
// failure ends with status 1 and the closing lines.
#include "hexflash_fixture.h"
#include "hexflash_record.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace e2e;

// Built apart from the fixture's text because the tests compare whole output streams: wording,
// punctuation and newline must match what hexflash prints exactly.
std::string rejected(std::size_t page)
{
    return "info: Error detected while sending page " + std::to_string(page) + "\n";
}

std::string resending(std::size_t page)
{
    return "info: Resending page " + std::to_string(page) + "\n";
}

// 700 bytes make three pages, 768 bytes once padded with 0xFF. The target answers page 2 with PNOK
// once and then POK, so the upload succeeds after four transmissions.
TEST_F(HexflashE2E, ResendsRejectedPageUnchanged)
{
    std::string const image = write_image(700);
    std::string const port = start_peer({ "--pnok", "2" });
    Result const r = run({ image, port });
    finish_peer(false);

    std::vector<std::uint8_t> const expected = padded_image(700);
    // A resend is announced by its own line only; "Sending page 2 of 3" must not appear a second
    // time.
    EXPECT_EQ(r.out,
        connected(700) + sending(1, 3) + sending(2, 3) + rejected(2) + resending(2) + sending(3, 3)
            + closing + banner);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> record = opening_events(3);
    // The same page_event for page 2 stands on both sides of PNOK, which is what proves the resent
    // bytes are identical. end_event(4) counts the rejected copy too: 6 + 4 * 256 = 1030 bytes
    // received.
    record.insert(record.end(),
        { page_event(expected, 1), "reply page:1 POK\\n", page_event(expected, 2),
            "reply page:2 PNOK\\n", page_event(expected, 2), "reply page:2 POK\\n",
            page_event(expected, 3), "reply page:3 POK\\n", "reply final RUN\\n", end_event(4) });
    EXPECT_EQ(events(), record);
    // The rejected copy must leave no trace in the data: three pages, not four.
    EXPECT_EQ(data(), expected);
}

// The limit counts rejections over the whole upload, not per page. Three on page 1 and two on page
// 4 make five, and the upload completes; a third on page 4 is the sixth and ends it, though
// neither page alone was rejected more than three times.
TEST_F(HexflashE2E, ToleratesFiveRejectionsPerUpload)
{
    struct Case {
        char const* rejections;
        std::string out;
        std::string err;
        int status;
    };
    // Output shared by both cases, up to the resend after the fourth rejection, which is page 4's
    // first. Each case adds what follows from the fifth on.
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
    // Arguments handed to the simulated target as they are.
    std::vector<std::string> script;
    std::size_t length;
    std::string out; // after head(length), before the closing lines
    std::string err;
};

class HexflashReplies : public HexflashE2E {
protected:
    // Fits failing runs only: it demands status 1 and output that stops at the closing lines, with
    // no banner. Each case gets its own image and target, since lengths and scripts differ.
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
// Must stay below after_connect: strings at namespace scope are initialised in order of definition
// within a file.
std::string const accepted = after_connect + "info: Program size accepted\n";

// The error quotes the reply with its newline, so the closing parenthesis lands on the next line.
// A bad connect reply leaves nothing between head and the closing lines.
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

// Unlike PNOK, an unknown reply brings no resend. The overlong case needs 300 bytes, hence two
// pages: the first nine characters begin with POK and accept page 1, and the leftover is then read
// as the answer to page 2.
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

// These replies come after the only page was accepted. CHK has an error of its own, while the
// lower case run shows that the match is case-sensitive.
TEST_F(HexflashReplies, RejectsWrongCompletionReplies)
{
    std::string const sent = accepted + sending(1, 1);
    check({
        { "CHK", { "--final", "CHK\n" }, 256, sent, "error: Checksum failed to match\n" },
        { "lower case run", { "--final", "run\n" }, 256, sent,
            "error: Incorrect response (run\n)\n" },
    });
}

// The page has been accepted and only the final verdict is missing, yet the run must count as
// failed.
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
        // Silence at page 1 keeps the upload waiting for a reply, so it cannot complete before the
        // signal arrives.
        std::string const port = start_peer({ "--silent-at", "page:1" });
        bool sent = false;
        Result const r = run({ image, port }, [&](std::string const& out, Child& program) {
            // The flag limits the run to one signal, even if the callback sees the line again.
            if (!sent && out.find("info: Sending page 1 of 1\n") != std::string::npos) {
                program.signal(c.number);
                sent = true;
            }
        });
        finish_peer(false);
        EXPECT_TRUE(sent);
        EXPECT_EQ(r.out, connected(256) + sending(1, 1) + closing);
        // Empty error output tells this ending from giving up on a silent target, which also gives
        // status 1 but prints an error.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
}

} // namespace
