// SPDX-License-Identifier: MIT
// tempquery and the line's other users: callers that come together, another program's hold by a
// lock file or by flock, a signal while it waits, no lock folder, an upload on the same line.
#include "hexflash_fixture.h"
#include "line_holder.h"
#include "line_query.h"
#include "tempquery_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace tempquery_e2e;

// Callers that come together take turns on the line: each prints a whole report of its own,
// and the controller gets one command per caller. They all wait for a terminal program's
// lock file, so that their exchanges really start at once when it goes.
TEST_F(Tempquery, CallersAtOnceEachGetAWholeReport)
{
    for (int const callers : { 2, 4 }) {
        SCOPED_TRACE(std::to_string(callers) + " callers");
        Controller controller("numbered");
        ASSERT_TRUE(controller.ready());
        e2e::LineHolder holder(controller_device, e2e::HoldBy::LockFile);
        ASSERT_TRUE(holder.held(Clock::now() + ready_limit));
        std::string const held_file = e2e::lock_file_for(controller_device);
        std::vector<std::unique_ptr<Background>> runs;
        for (int i = 0; i < callers; ++i) {
            runs.push_back(std::make_unique<Background>(tempquery_argv()));
            ASSERT_TRUE(runs.back()->started());
        }
        // Each is seen trying while the others are stopped, so that the try seen is its own.
        for (auto& run : runs)
            ASSERT_TRUE(run->stop());
        for (auto& run : runs) {
            e2e::LockFolderWatch watch;
            run->resume();
            ASSERT_TRUE(watch.await_waiters(held_file, 1, Clock::now() + run_limit));
            ASSERT_TRUE(run->stop());
        }
        for (auto& run : runs)
            run->resume();
        holder.release();
        std::multiset<std::string> reports;
        for (auto& run : runs) {
            auto const deadline = Clock::now() + run_limit;
            reports.insert(run->output(deadline));
            EXPECT_EQ(e2e::exit_code(run->wait(deadline)), 0);
        }
        std::multiset<std::string> expected;
        for (int n = 1; n <= callers; ++n)
            expected.insert(numbered_report(n));
        EXPECT_EQ(reports, expected);
        EXPECT_EQ(line_lock_files(), std::vector<std::string> {});
        EXPECT_EQ(controller.record(), commands(callers));
    }
}

// Another program's hold, by a lock file or by flock, is waited for, the turn's wait at most; then
// tempquery sends nothing and marks the report incomplete, the holder's lock file left as it
// was. A waiter shows itself reading the holder's lock file, or, against a flock alone,
// making its own for a try.
TEST_F(Tempquery, TakesItsTurnOnTheLine)
{
    struct Case {
        char const* name;
        e2e::HoldBy how;
        bool released; // once tempquery is seen waiting
        std::string output;
        int commands;
    };
    Case const cases[] = {
        { "lock file, until it waits", e2e::HoldBy::LockFile, true, numbered_report(1), 1 },
        { "lock file, throughout", e2e::HoldBy::LockFile, false, "\nERROR\n", 0 },
        { "flock, until it waits", e2e::HoldBy::Flock, true, numbered_report(1), 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Controller controller("numbered");
        ASSERT_TRUE(controller.ready());
        e2e::LineHolder holder(controller_device, c.how);
        ASSERT_TRUE(holder.held(Clock::now() + ready_limit));
        std::string const held_file = e2e::lock_file_for(controller_device);
        e2e::LockFolderWatch watch;
        auto const started = Clock::now();
        e2e::Result const result
            = e2e::run_program(tempquery_argv(), started + run_limit, {}, -1, [&](e2e::Child&) {
                  if (!c.released)
                      return;
                  auto const deadline = Clock::now() + run_limit;
                  EXPECT_TRUE(c.how == e2e::HoldBy::LockFile
                          ? watch.await_waiters(held_file, 1, deadline)
                          : watch.await(
                              e2e::lock_file_name(controller_device), IN_CREATE, 1, deadline));
                  holder.release();
              });
        std::printf("[ %s ] tempquery ended after %.1f s\n", c.name,
            std::chrono::duration<double>(Clock::now() - started).count());
        std::vector<std::string> const kept = c.how == e2e::HoldBy::LockFile && !c.released
            ? std::vector<std::string> { e2e::lock_file_name(controller_device) }
            : std::vector<std::string> {};
        EXPECT_EQ(line_lock_files(), kept);
        holder.release();
        EXPECT_EQ(result.out, c.output);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(controller.record(), commands(c.commands));
    }
}

// A termination signal while it waits for a terminal program's line ends it as the signal
// does: nothing printed, nothing sent, and the holder's lock file left where it was.
TEST_F(Tempquery, EndsBySignalWhileWaitingForTheLine)
{
    struct Case {
        char const* name;
        int signal_number;
    };
    constexpr Case cases[] = { { "SIGTERM", SIGTERM }, { "SIGINT", SIGINT }, { "SIGHUP", SIGHUP } };
    for (auto const& [name, signal_number] : cases) {
        SCOPED_TRACE(name);
        Controller controller("numbered");
        ASSERT_TRUE(controller.ready());
        e2e::LineHolder holder(controller_device, e2e::HoldBy::LockFile);
        ASSERT_TRUE(holder.held(Clock::now() + ready_limit));
        e2e::LockFolderWatch watch;
        Background run(tempquery_argv());
        ASSERT_TRUE(run.started());
        auto const deadline = Clock::now() + run_limit;
        ASSERT_TRUE(watch.await_waiters(e2e::lock_file_for(controller_device), 1, deadline));
        run.signal(signal_number);
        int const status = run.wait(deadline);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
            << "wait status " << status;
        EXPECT_EQ(run.output(deadline), "");
        EXPECT_EQ(
            line_lock_files(), std::vector<std::string> { e2e::lock_file_name(controller_device) });
        holder.release();
        EXPECT_EQ(controller.record(), "");
    }
}

// Where the lock folder is missing the line is shared by flock alone, and the query runs.
TEST_F(Tempquery, RunsByFlockAloneWithoutALockFolder)
{
    Controller controller("numbered");
    ASSERT_TRUE(controller.ready());
    e2e::Result const result = e2e::run_program(
        e2e::through_wrapper({ TEMPQUERY_NO_LOCK_DIR_PATH }), Clock::now() + run_limit);
    EXPECT_EQ(result.out, numbered_report(1));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(controller.record(), one_command);
}

using TempqueryBesideHexflash = e2e::QueryBesideUpload;

// A device's closes after an open for writing, from the watch's making on: an uploader
// letting its port go.
class CloseWatch {
public:
    explicit CloseWatch(std::string const& path)
        : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_CLOSE_WRITE), 0);
    }
    CloseWatch(CloseWatch const&) = delete;
    CloseWatch& operator=(CloseWatch const&) = delete;
    ~CloseWatch() { (void)close(fd_); }

    // Whether one has come, waiting for it up to the deadline.
    bool await(Clock::time_point deadline) const
    {
        pollfd p { fd_, POLLIN, 0 };
        alignas(inotify_event) std::array<char, 4096> events {};
        return poll(&p, 1, e2e::poll_timeout(deadline)) == 1
            && read(fd_, events.data(), events.size()) > 0;
    }

private:
    int fd_;
};

// hexflash closes the line between the reset and the connect, its lock files kept: a query
// that starts then waits for the whole upload. Its command reaches the target only after the
// verdict, never among the pages; the target does not answer it, hence ERROR after its time.
TEST_F(TempqueryBesideHexflash, WaitsOutAnUploadBetweenItsTwoOpens)
{
    std::string const image = write_image(256);
    std::string const port = start_peer({ "--link", controller_device });
    ASSERT_FALSE(port.empty());
    std::string const lock_file = e2e::lock_file_for(port);
    CloseWatch const first_close(port); // the target holds its side open from its start
    std::optional<Background> query;
    e2e::Result const upload
        = run_held({ image, port }, e2e::head(256), "info: Serial port closed\n", [&] {
              EXPECT_TRUE(first_close.await(Clock::now() + e2e::peer_deadline));
              e2e::LockFolderWatch watch;
              query.emplace(tempquery_argv());
              EXPECT_TRUE(watch.await_waiters(lock_file, 1, Clock::now() + run_limit));
          });
    EXPECT_EQ(upload.out, e2e::transcript(256));
    EXPECT_EQ(upload.err, "");
    EXPECT_EQ(upload.status, 0);
    ASSERT_TRUE(query && query->started());
    auto const deadline = Clock::now() + run_limit;
    EXPECT_EQ(query->output(deadline), "\nERROR\n");
    EXPECT_EQ(e2e::exit_code(query->wait(deadline)), 0);
    finish_peer(false);

    std::string page;
    for (std::size_t i = 0; i < 256; ++i)
        page += static_cast<char>(e2e::image_byte(i));
    EXPECT_EQ(test_files::file_text(data_path()), page);
    std::vector<std::string> const record = record_lines();
    auto const verdict = std::find(record.begin(), record.end(), "reply final RUN\\n");
    ASSERT_NE(verdict, record.end());
    for (auto line = record.begin(); line != verdict; ++line)
        EXPECT_NE(line->rfind("unexpected", 0), 0u) << *line;
    // The upload's 262 bytes, then the command's 6.
    std::vector<std::string> const after_verdict(verdict + 1, record.end());
    EXPECT_EQ(after_verdict,
        (std::vector<std::string> { "unexpected 0d", "unexpected 74", "unexpected 65",
            "unexpected 6d", "unexpected 70", "unexpected 0d", "end closed received=268" }));
}

} // namespace
