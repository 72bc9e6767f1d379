// SPDX-License-Identifier: MIT
// hexflash on a line that others share: a caller that hands it a locked descriptor, a flock
// another program holds at either open, lock files of terminal programs (live, stale, not a
// lock file at all), its own lock files from the first open to every end, and a verdict that
// no signal overturns once it is read.
#include "hexflash_fixture.h"
#include "hexflash_record.h"
#include "line_events.h"
#include "line_holder.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace e2e;
using namespace std::chrono_literals;

class HexflashLock : public HexflashFixture {
protected:
    // hexflash IMAGE PORT as a shell's words, for the idioms that hand it the line.
    static std::string command(std::string const& image, std::string const& port)
    {
        return "'" HEXFLASH_PATH "' '" + image + "' '" + port + "'";
    }
};

// A caller that locked an open of the port and passed the descriptor down has handed the line
// over: the upload runs at once, as on a port nobody locked.
TEST_F(HexflashLock, UploadsOnALineHandedDown)
{
    if (emulator_words[0] != nullptr)
        GTEST_SKIP() << shell_under_emulator;
    struct Case {
        char const* name;
        char const* script; // PORT and CMD stand for the port and the quoted command
    };
    Case const cases[] = {
        { "flock PORT CMD", "flock PORT CMD" },
        { "( flock 9; CMD ) 9<>PORT", "( flock 9 && CMD ) 9<>PORT" },
        { "exec 9<>PORT; flock 9; CMD", "exec 9<>PORT; flock 9; CMD" },
        { "a wrapper that locks and execs", "exec 9<>PORT && flock 9 && exec CMD" },
    };
    std::string const image = write_image(300);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const port = start_peer();
        std::string const lock_file = lock_file_for(port);
        std::string script = c.script;
        script.replace(script.find("PORT"), 4, "'" + port + "'");
        script.replace(script.find("CMD"), 3, command(image, port));
        Result const r = run_program({ "/bin/sh", "-c", script }, Clock::now() + hexflash_deadline);
        finish_peer(false);
        EXPECT_EQ(r.out, transcript(300));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(lock_file)));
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

// What stands in the lock folder under the port's name decides: a live terminal program's
// file refuses the upload, naming it, however wide it wrote its number; a dead one's, or one
// whose number never came, is taken over; what is no lock file at all (a FIFO, a link, even
// one to a stale file) is taken as held, never removed, and never read through.
TEST_F(HexflashLock, JudgesTheLockFilesItFinds)
{
    struct Case {
        char const* name;
        std::function<void(std::string const& lock_file)> make;
        bool refused;
        bool kept; // the thing in the lock file's place is there afterwards
        std::string holder = "another program"; // as the refusal names it
    };
    auto const write_text
        = [](std::string const& path, std::string const& text) { std::ofstream(path) << text; };
    std::string const dead = [] {
        std::ifstream max("/proc/sys/kernel/pid_max");
        long pid = 0;
        max >> pid;
        char number[16];
        std::snprintf(number, sizeof number, "%10ld\n", pid);
        return std::string(number);
    }();
    std::string const live = std::to_string(getpid()); // the test's own: it lives throughout
    std::string const stale_target = dir_.file("stale-target");
    Case const cases[] = {
        { "a process that is gone (the highest number there can be)",
            [&](std::string const& file) { write_text(file, dead); }, false, false },
        { "garbage written two seconds ago",
            [&](std::string const& file) {
                write_text(file, "locked by me\n");
                fs::last_write_time(file, fs::file_time_type::clock::now() - 2s);
            },
            false, false },
        { "a FIFO", [](std::string const& file) { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); }, true,
            true },
        { "a symbolic link", [](std::string const& file) { fs::create_symlink("/dev/null", file); },
            true, true },
        { "a symbolic link to a file naming a process that is gone",
            [&](std::string const& file) {
                write_text(stale_target, dead);
                fs::create_symlink(stale_target, file);
            },
            true, true },
        { "a live process's number after a line end and blanks",
            [&](std::string const& file) { write_text(file, "\n     " + live + "\n"); }, true, true,
            "process " + live },
        { "a live process's number after 40 blanks",
            [&](std::string const& file) { write_text(file, std::string(40, ' ') + live + "\n"); },
            true, true, "process " + live },
    };
    std::string const image = write_image(256);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const port = start_peer();
        std::string const lock_file = lock_file_for(port);
        c.make(lock_file);
        Result const r = run({ image, port });
        finish_peer(c.refused);
        if (c.refused) {
            EXPECT_EQ(r.out, refused_out);
            EXPECT_EQ(r.err, refused_by(port, c.holder));
            EXPECT_EQ(r.status, 1);
        } else {
            EXPECT_EQ(r.out, transcript(256));
            EXPECT_EQ(r.status, 0);
        }
        EXPECT_EQ(fs::exists(fs::symlink_status(lock_file)), c.kept);
        fs::remove(lock_file);
    }
    EXPECT_EQ(test_files::file_text(stale_target), dead); // what a link leads to is not ours
}

// A terminal program attached to the port: refused after a second's tries, its process named,
// its file left as it was, nothing sent.
TEST_F(HexflashLock, RefusesAPortATerminalProgramHolds)
{
    std::string const image = write_image(256);
    std::string const port = start_peer();
    std::string const lock_file = lock_file_for(port);
    LineHolder holder(port, HoldBy::LockFile);
    ASSERT_TRUE(holder.held(Clock::now() + peer_deadline));
    pid_t const holder_pid = holder.pid();
    Result const r = run({ image, port });
    EXPECT_TRUE(fs::exists(lock_file));
    holder.release();
    finish_peer(true);
    EXPECT_EQ(r.out, refused_out);
    EXPECT_EQ(r.err, refused_by(port, "process " + std::to_string(holder_pid)));
    EXPECT_EQ(r.status, 1);
    for (std::string const& line : record_lines())
        EXPECT_EQ(line.rfind("reset", 0), std::string::npos) << "the target was reset";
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
        EXPECT_EQ(r.out, refused_out);
        EXPECT_EQ(r.err, refused_by(port, "another program"));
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

// The lock file is ours from the first open to the end, across the close between the opens,
// and goes at every end: success, failure, and each termination signal.
TEST_F(HexflashLock, HoldsItsLockFileToEveryEnd)
{
    enum class End { Success, Failure, Signal };
    struct Case {
        char const* name;
        End end;
        int signal;
    };
    Case const cases[] = {
        { "success", End::Success, 0 },
        { "a target that answers wrong", End::Failure, 0 },
        { "SIGINT", End::Signal, SIGINT },
        { "SIGTERM", End::Signal, SIGTERM },
        { "SIGHUP", End::Signal, SIGHUP },
    };
    std::string const image = write_image(256);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const port = c.end == End::Failure
            ? start_peer({ "--reply-at", "connect", "NAK\n" })
            : start_peer();
        std::string const lock_file = lock_file_for(port);
        std::string in_gap;
        Result const r = run_held({ image, port }, head(256), "info: Serial port closed\n", [&] {
            EXPECT_TRUE(await_record_line("reset", Clock::now() + peer_deadline));
            std::ifstream(lock_file) >> in_gap;
            if (c.end == End::Signal && !in_gap.empty()) {
                EXPECT_EQ(kill(std::stoi(in_gap), c.signal), 0);
            }
        });
        EXPECT_FALSE(in_gap.empty()) << "no lock file between the opens";
        EXPECT_EQ(r.status, c.end == End::Success ? 0 : 1);
        finish_peer(c.end == End::Signal);
        EXPECT_FALSE(fs::exists(fs::symlink_status(lock_file)));
    }
}

// The verdict is final once read: a SIGINT that comes with the read of the RUN line (the trace
// sends it as that read starts, the wait having found the line there) is held, and the run
// ends with the banner and status 0. Before the target has answered (it withholds the verdict),
// a SIGINT in the wait ends the upload as any signal does: status 1, no word of a silent
// target. With the RUN line, the trace counts the calls on the port alone: the purge's read,
// one for each reply.
TEST_F(HexflashLock, SignalAroundTheVerdict)
{
    TRACE_OR_SKIP(strace);
    struct Case {
        char const* name;
        std::vector<std::string> options; // the target's
        char const* call; // the signal's
        int when;
        std::string out;
        int status;
    };
    std::string const untold
        = transcript(256).substr(0, transcript(256).size() - (sizeof banner - 1));
    Case const cases[] = {
        { "with the RUN line there", {}, "read", 5, transcript(256), 0 },
        { "while the target withholds it", { "--silent-at", "final" }, "ppoll", 1, untold, 1 },
    };
    std::string const image = write_image(256);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const port = start_peer(c.options);
        std::string const trace = dir_.file("trace");
        // The verdict's is hexflash's one ppoll: counted on every file, it needs no filter by
        // path, and the count cannot miss it.
        std::string const only = c.status == 0 ? port : "";
        Result const r = run_program(signalled_on(strace, trace, only, c.call, "SIGINT", c.when,
                                         { HEXFLASH_PATH, image, port }, "ppoll,read"),
            Clock::now() + hexflash_deadline);
        finish_peer(c.status != 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
        // The signal came where it was meant to: on the read right after the wait, and never
        // delivered; or in the wait, and delivered there.
        std::vector<std::string> const calls = test_files::file_lines(trace);
        auto const wait = std::find_if(calls.begin(), calls.end(),
            [](std::string const& line) { return line.rfind("ppoll(", 0) == 0; });
        ASSERT_NE(wait, calls.end()) << test_files::file_text(trace);
        if (c.status == 0) {
            ASSERT_NE(wait + 1, calls.end());
            EXPECT_NE(wait->find(" = 1 "), std::string::npos) << *wait;
            EXPECT_EQ((wait + 1)->rfind("read(", 0), 0u) << *(wait + 1);
            EXPECT_NE((wait + 1)->find("RUN\\n"), std::string::npos) << *(wait + 1);
            int reads = 0;
            for (auto line = calls.begin(); line <= wait + 1; ++line)
                reads += line->rfind("read(", 0) == 0 ? 1 : 0;
            EXPECT_EQ(reads, c.when);
            EXPECT_EQ(test_files::file_text(trace).find("--- SIGINT"), std::string::npos)
                << test_files::file_text(trace);
        } else {
            ASSERT_NE(wait + 1, calls.end());
            EXPECT_EQ((wait + 1)->rfind("--- SIGINT", 0), 0u) << test_files::file_text(trace);
        }
    }
}

} // namespace
