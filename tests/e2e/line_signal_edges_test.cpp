// SPDX-License-Identifier: MIT
// Termination signals at the moments a serial program has something half made: its lock files
// being created, tempquery's stty child running, the line raw for the discard before a command.
// Each is made whole before the signal ends the program, or undone by its handler.
#include "files.h"
#include "held_pty.h"
#include "hexflash_transcript.h"
#include "line_events.h"
#include "line_holder.h"
#include "line_query.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace e2e;

using LineSignalEdges = QueryLineTest;

std::string describe(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// A signal on any call that makes one of the lock files (its create, the fstat that records
// it, the write of the number) waits until the file is whole and recorded as ours; the handler
// then removes it: no lock file is left, none empty. hexflash, given a link to the port, makes
// two, as tempquery does for its device link; the trace counts the calls on each file alone.
TEST_F(LineSignalEdges, SignalsAroundTheLockFilesLeaveNoneBehind)
{
    TRACE_OR_SKIP(strace);
    HeldPty const pty;
    ASSERT_TRUE(pty.ready()) << std::strerror(errno);
    // hexflash never gets past its first open: a port with no target behind it will do.
    std::string const port_link = dir_.file("signal-edges-port");
    ASSERT_EQ(symlink(pty.slave_path().c_str(), port_link.c_str()), 0);
    ASSERT_EQ(symlink(pty.slave_path().c_str(), controller_device), 0);
    std::string const image = dir_.file("image.hex");
    write_image(image, 256);
    struct Program {
        char const* name;
        std::vector<std::string> argv;
        std::vector<std::string> files; // in the order the program makes them
        bool ends_by_signal; // else with status 1
    };
    Program const programs[] = {
        { "hexflash", { HEXFLASH_PATH, image, port_link },
            { lock_file_for(port_link), lock_file_named("signal-edges-port") }, false },
        { "tempquery", { TEMPQUERY_PATH }, { lock_file_for(controller_device), link_lock_file() },
            true },
    };
    struct Call {
        char const* name;
        char const* calls; // strace's names
    };
    constexpr Call calls[] = {
        { "create", "open,openat" },
        { "fstat", "%fstat" },
        { "write", "write" },
    };
    constexpr char const* signals[] = { "SIGINT", "SIGTERM" };
    std::string const trace = dir_.file("trace");
    for (Program const& program : programs) {
        for (std::size_t file = 0; file < program.files.size(); ++file) {
            for (Call const& call : calls) {
                for (char const* signal : signals) {
                    SCOPED_TRACE(std::string(program.name) + ", " + call.name + " of lock file "
                        + std::to_string(file + 1) + ", " + signal);
                    Background run(signalled_on(
                        strace, trace, program.files[file], call.calls, signal, 1, program.argv));
                    ASSERT_TRUE(run.started());
                    auto const deadline = Clock::now() + run_limit;
                    (void)run.output(deadline);
                    int const status = run.wait(deadline);
                    int const signal_number = std::string(signal) == "SIGINT" ? SIGINT : SIGTERM;
                    if (program.ends_by_signal) {
                        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
                            << describe(status);
                    } else {
                        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
                            << describe(status);
                    }
                    std::string const calls_seen = test_files::file_text(trace);
                    EXPECT_NE(calls_seen.find(std::string("--- ") + signal), std::string::npos)
                        << "the signal never came:\n"
                        << calls_seen;
                    for (std::string const& path : program.files)
                        EXPECT_FALSE(fs::exists(fs::symlink_status(path)))
                            << path << " left holding \"" << test_files::file_text(path) << "\"";
                }
            }
        }
    }
}

// Runs tempquery with a stty of the test's first in PATH: it says on standard error that it
// runs, then waits for a line on standard input, tempquery's, which the test holds.
class SttyHeld {
public:
    explicit SttyHeld(std::string const& folder)
        : path_before_(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin")
    {
        std::string const stty = folder + "/stty";
        EXPECT_TRUE(test_files::write_file(
            stty, "#!/bin/sh\necho \"stty $*\" >&2\nread -r go\nexec /bin/true\n"));
        EXPECT_EQ(chmod(stty.c_str(), 0755), 0);
        setenv("PATH", (folder + ":" + path_before_).c_str(), 1);
        started_ = query_.start(query_argv(), out_.write_end, err_.write_end, -1, in_.read_end);
        setenv("PATH", path_before_.c_str(), 1);
        out_.close_write();
        err_.close_write();
        in_.close_read();
    }

    bool started() const { return started_; }
    Child& query() { return query_; }
    // The line stty wrote as it started.
    std::optional<std::string> stty_line(Clock::time_point deadline)
    {
        return read_line(err_.read_end, deadline);
    }
    // Lets a stty still running end.
    void let_stty_go() { in_.close_write(); }
    std::string output(Clock::time_point deadline)
    {
        return read_until_closed(out_.read_end, deadline);
    }
    std::string errors(Clock::time_point deadline)
    {
        return read_until_closed(err_.read_end, deadline);
    }

private:
    std::string path_before_;
    Pipe in_;
    Pipe out_;
    Pipe err_;
    Child query_;
    bool started_ = false;
};

// Ctrl-C while stty runs ends tempquery as SIGINT ends it: stty with it, the line released,
// nothing sent. A caller that ignored SIGINT while its child ran would go on to query.
TEST_F(LineSignalEdges, SigintWhileSttyRunsEndsTheQuery)
{
    QueryController controller("numbered");
    ASSERT_TRUE(controller.ready());
    SttyHeld run(dir_.path().string());
    ASSERT_TRUE(run.started());
    auto const deadline = Clock::now() + run_limit;
    std::optional<std::string> const line = run.stty_line(deadline);
    ASSERT_TRUE(line.has_value()) << "stty never ran";
    EXPECT_EQ(*line, "stty -F " + std::string(controller_device) + " -echo 9600");
    run.query().signal(SIGINT);
    // Only now may a stty that outlived the signal end; one ended with tempquery never reads it.
    run.let_stty_go();
    int const status = run.query().wait(deadline);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << describe(status);
    EXPECT_EQ(run.output(deadline), "");
    EXPECT_EQ(run.errors(deadline), "");
    EXPECT_EQ(query_lock_files(), std::vector<std::string> {});
    EXPECT_EQ(controller.record(), "");
}

// The settings another program sees on the line at path.
termios line_settings(std::string const& path)
{
    termios settings {};
    int const fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(tcgetattr(fd, &settings), 0);
    if (fd >= 0)
        (void)close(fd);
    return settings;
}

// A SIGTERM while the line is raw for the discard before the command (the trace sends it as
// the discard's first poll starts) ends tempquery with the line's settings put back:
// canonical, everything as it was.
TEST_F(LineSignalEdges, SigtermInTheDiscardPutsTheSettingsBack)
{
    TRACE_OR_SKIP(strace);
    QueryController controller("numbered");
    ASSERT_TRUE(controller.ready());
    // As tempquery's stty leaves it, so that all the discard changes shows.
    {
        int const fd = open(controller_device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        termios settings {};
        ASSERT_EQ(tcgetattr(fd, &settings), 0);
        settings.c_lflag |= tcflag_t { ICANON };
        settings.c_lflag &= ~tcflag_t { ECHO };
        ASSERT_EQ(cfsetspeed(&settings, B9600), 0);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &settings), 0);
        (void)close(fd);
    }
    termios const before = line_settings(controller_device);
    std::string const trace = dir_.file("trace");
    Background run(
        signalled_on(strace, trace, "", "poll", "SIGTERM", 1, { TEMPQUERY_PATH }, "poll,ioctl"));
    ASSERT_TRUE(run.started());
    auto const deadline = Clock::now() + run_limit;
    EXPECT_EQ(run.output(deadline), "");
    int const status = run.wait(deadline);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << describe(status);
    // The signal came in the poll, after the line was made raw.
    std::string const calls = test_files::file_text(trace);
    std::size_t const poll = calls.find("\npoll(");
    ASSERT_NE(poll, std::string::npos) << calls;
    std::size_t const raw = calls.rfind("TCSETS, {", poll);
    ASSERT_NE(raw, std::string::npos) << calls;
    std::string const raw_line = calls.substr(raw, calls.find('\n', raw) - raw);
    EXPECT_EQ(raw_line.find("ICANON"), std::string::npos) << raw_line;
    EXPECT_NE(calls.find("--- SIGTERM", poll), std::string::npos) << calls;
    termios const after = line_settings(controller_device);
    EXPECT_NE(after.c_lflag & ICANON, 0u);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    EXPECT_EQ(query_lock_files(), std::vector<std::string> {});
    EXPECT_EQ(controller.record(), "");
}

} // namespace
