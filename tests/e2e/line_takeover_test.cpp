// SPDX-License-Identifier: MIT
// Who gets a line that a stale lock file names, when two callers under one handed-down flock
// come for it at once: the one holding the stale file's flock removes it, the other waits its
// turn. And a descriptor handed down without an exclusive flock hands nothing down.
#include "hexflash_fixture.h"
#include "line_events.h"
#include "line_holder.h"
#include "line_query.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace e2e;

// Where the first caller stops in its takeover of the stale file, and what the second does
// meanwhile that the test waits for before letting the first go on.
struct Placement {
    char const* name;
    char const* call; // stopped as this call on the stale file returns
    std::uint32_t second_event; // on the stale file's name in the lock folder
    int second_events;
    bool stopped_goes_first; // else the second takes the line while the first is stopped
};

// Holding the stale file's flock, not yet removed: the second reads the file twice, one try
// and the next, both finding the flock taken. Removed, its own file not yet made: the second
// makes its file where the stale one was. Judged stale, its flock not yet taken: the second
// takes the stale file over and makes its own, which the first must then leave alone.
constexpr Placement holding_flock { "stopped holding the stale file's flock", "flock", IN_OPEN, 2,
    true };
constexpr Placement after_unlink { "stopped after removing the stale file", "unlink", IN_CREATE, 1,
    false };
constexpr Placement after_reading { "stopped having read the stale file", "read", IN_CREATE, 1,
    false };

// An exclusive flock on an open of the port, as `flock DEV ...` takes it; the test hands the
// descriptor to both callers as their 3.
int locked_open(std::string const& port)
{
    int const fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(flock(fd, LOCK_EX), 0) << std::strerror(errno);
    return fd;
}

using QueryTakeover = QueryLineTest;

// Two queries under one handed-down flock, only their lock files to part them, and a stale
// LCK..<pty>: whichever the first is stopped in, each gets a whole report of its own, in turn.
// The controller sends a byte a millisecond and records a command that comes mid-reply.
TEST_F(QueryTakeover, TwoQueriesTakeTurnsOverAStaleLockFile)
{
    TRACE_OR_SKIP(strace);
    for (Placement const& c : { holding_flock, after_unlink }) {
        SCOPED_TRACE(c.name);
        QueryController controller("paced");
        ASSERT_TRUE(controller.ready());
        std::string const stale = lock_file_for(controller_device);
        ASSERT_TRUE(test_files::write_file(stale, dead_process_text()));
        int const lock = locked_open(controller_device);
        std::string const trace = dir_.file("trace");
        Background first(
            signalled_on(strace, trace, stale, c.call, "SIGSTOP", 1, { TEMPQUERY_PATH }), lock);
        ASSERT_TRUE(first.started());
        ASSERT_TRUE(await_trace(trace, stopped_line, Clock::now() + run_limit));
        LockFolderWatch watch;
        Background second(query_argv(), lock);
        ASSERT_TRUE(second.started());
        (void)close(lock); // theirs stay open, and locked
        ASSERT_TRUE(watch.await(lock_file_name(controller_device), c.second_event, c.second_events,
            Clock::now() + run_limit));
        resume_tracee(first.child());
        auto const deadline = Clock::now() + run_limit;
        bool const first_went_first = c.stopped_goes_first;
        EXPECT_EQ(first.output(deadline), numbered_report(first_went_first ? 1 : 2));
        EXPECT_EQ(exit_code(first.wait(deadline)), 0);
        EXPECT_EQ(second.output(deadline), numbered_report(first_went_first ? 2 : 1));
        EXPECT_EQ(exit_code(second.wait(deadline)), 0);
        EXPECT_EQ(query_lock_files(), std::vector<std::string> {});
        EXPECT_EQ(controller.record(), query_commands(2));
    }
}

using UploadBesideQuery = QueryBesideUpload;

// An upload and a query under one handed-down flock, and a stale LCK..<pty>: one is stopped in
// the stale file's takeover, the other starts meanwhile. The upload runs whole, and the query's
// command reaches the target only after the verdict (unanswered there, hence its ERROR).
TEST_F(UploadBesideQuery, UploadAndQueryTakeTurnsOverAStaleLockFile)
{
    TRACE_OR_SKIP(strace);
    struct Case {
        Placement placement;
        bool upload_stopped; // else the query is
    };
    Case const cases[] = {
        { holding_flock, true },
        { after_unlink, false },
        { after_reading, false },
    };
    std::string const image = write_image(256);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.placement.name);
        SCOPED_TRACE(c.upload_stopped ? "the upload stopped" : "the query stopped");
        std::string const port = start_peer({ "--link", controller_device });
        ASSERT_FALSE(port.empty());
        std::string const stale = lock_file_for(port);
        ASSERT_TRUE(test_files::write_file(stale, dead_process_text()));
        int const lock = locked_open(port);
        std::string const trace = dir_.file("trace");
        std::string const stale_name = lock_file_name(port);
        auto const stop_on = [&](std::vector<std::string> const& argv) {
            return signalled_on(strace, trace, stale, c.placement.call, "SIGSTOP", 1, argv);
        };
        std::vector<std::string> const upload_argv { HEXFLASH_PATH, image, port };
        std::optional<Background> query;
        std::optional<LockFolderWatch> watch;
        if (!c.upload_stopped) {
            query.emplace(stop_on({ TEMPQUERY_PATH }), lock);
            ASSERT_TRUE(await_trace(trace, stopped_line, Clock::now() + run_limit));
            watch.emplace();
        }
        Result const upload = run_program(c.upload_stopped ? stop_on(upload_argv) : upload_argv,
            Clock::now() + run_limit, {}, lock, [&](Child& uploader) {
                if (c.upload_stopped) {
                    ASSERT_TRUE(await_trace(trace, stopped_line, Clock::now() + run_limit));
                    watch.emplace();
                    query.emplace(query_argv(), lock);
                }
                (void)close(lock); // theirs stay open, and locked
                ASSERT_TRUE(watch->await(stale_name, c.placement.second_event,
                    c.placement.second_events, Clock::now() + run_limit));
                resume_tracee(c.upload_stopped ? uploader : query->child());
            });
        EXPECT_EQ(upload.out, transcript(256));
        EXPECT_EQ(upload.err, "");
        EXPECT_EQ(upload.status, 0);
        ASSERT_TRUE(query && query->started());
        auto const deadline = Clock::now() + run_limit;
        EXPECT_EQ(query->output(deadline), "\nERROR\n");
        EXPECT_EQ(exit_code(query->wait(deadline)), 0);
        finish_peer(false);
        std::vector<std::string> const record = record_lines();
        auto const verdict = std::find(record.begin(), record.end(), "reply final RUN\\n");
        ASSERT_NE(verdict, record.end());
        for (auto line = record.begin(); line != verdict; ++line)
            EXPECT_NE(line->rfind("unexpected", 0), 0u) << *line;
        EXPECT_EQ(std::vector<std::string>(verdict + 1, record.end()),
            (std::vector<std::string> { "unexpected 0d", "unexpected 74", "unexpected 65",
                "unexpected 6d", "unexpected 70", "unexpected 0d", "end closed received=268" }));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(stale)));
    }
}

// A descriptor of the port that a caller hands down holds the line for us only when its open
// holds an exclusive flock. One that holds none, or only a shared one (flock -s), while another
// program holds the port's flock, is no hand-down: the upload is refused as for any holder.
TEST_F(UploadBesideQuery, HandedDownOpenWithoutAnExclusiveFlockHoldsNothing)
{
    struct Case {
        char const* name;
        int other; // the other program's lock: LOCK_EX or LOCK_SH
        int handed_down; // the lock on the open handed down: 0, or LOCK_SH
    };
    constexpr Case cases[] = {
        { "an open that holds no lock", LOCK_EX, 0 },
        { "an open that holds a shared lock", LOCK_SH, LOCK_SH },
    };
    std::string const image = write_image(256);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const port = start_peer();
        ASSERT_FALSE(port.empty());
        // The other program's open, never handed to hexflash (close-on-exec): to hexflash it
        // is another program's, as a LineHolder's is.
        int const other = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_EQ(flock(other, c.other | LOCK_NB), 0) << std::strerror(errno);
        int const handed = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(handed, 0) << std::strerror(errno);
        if (c.handed_down != 0) {
            ASSERT_EQ(flock(handed, c.handed_down | LOCK_NB), 0) << std::strerror(errno);
        }
        Result const r = run({ image, port }, {}, handed);
        (void)close(handed);
        (void)close(other);
        finish_peer(true);
        EXPECT_EQ(r.out, refused_out);
        EXPECT_EQ(r.err, refused_by(port, "another program"));
        EXPECT_EQ(r.status, 1);
        for (std::string const& line : record_lines())
            EXPECT_EQ(line.rfind("reset", 0), std::string::npos) << "the target was reset";
    }
}

} // namespace
