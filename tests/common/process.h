// SPDX-License-Identifier: MIT
// Child processes for the end-to-end tests, the one way they start one: pipes, a child
// waited for with a deadline through a pidfd, the remaining time of a deadline as a poll
// timeout, a program run to its end with its output captured or held up, and programs run
// under strace.
#pragma once

#include "emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace e2e {

using Clock = std::chrono::steady_clock;

// Generous: they only bound a hung run, they measure nothing.
inline constexpr auto run_deadline = std::chrono::seconds(40);
inline constexpr auto peer_deadline = std::chrono::seconds(15);

struct Pipe {
    int read_end = -1;
    int write_end = -1;

    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~Pipe()
    {
        close_read();
        close_write();
    }
    Pipe(Pipe const&) = delete;
    Pipe& operator=(Pipe const&) = delete;
    void close_read()
    {
        if (read_end >= 0)
            close(read_end);
        read_end = -1;
    }
    void close_write()
    {
        if (write_end >= 0)
            close(write_end);
        write_end = -1;
    }
};

// For Child::start: the child gets that standard descriptor closed.
inline constexpr int closed_in_child = -2;

inline int poll_timeout(Clock::time_point deadline)
{
    auto const left
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long>(0, static_cast<long>(left.count())));
}

// A child process; wait() bounds the wait with a deadline through a pidfd.
class Child {
public:
    Child() = default;
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child()
    {
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (pidfd_ >= 0)
            close(pidfd_);
    }

    // stdout_fd and stderr_fd become the child's 1 and 2 (-1 keeps ours), extra_fd its 3
    // (-1: none), stdin_fd its 0 (-1: /dev/null); closed_in_child closes 0, 1 or 2.
    bool start(std::vector<std::string> const& program_argv, int stdout_fd, int stderr_fd,
        int extra_fd = -1, int stdin_fd = -1)
    {
        std::vector<std::string> const argv = through_emulator(program_argv);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdin_fd == closed_in_child)
            posix_spawn_file_actions_addclose(&actions, 0);
        else if (stdin_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (stdout_fd == closed_in_child)
            posix_spawn_file_actions_addclose(&actions, 1);
        else if (stdout_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
        if (stderr_fd == closed_in_child)
            posix_spawn_file_actions_addclose(&actions, 2);
        else if (stderr_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
        if (extra_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
        std::vector<char*> args;
        for (auto const& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        reaped_ = false;
        status_ = -1;
        if (pidfd_ >= 0)
            close(pidfd_);
        pidfd_ = -1;
        int const error
            = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(error);
            pid_ = -1;
            return false;
        }
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        return pidfd_ >= 0;
    }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !reaped_; }
    // Whether it has exited, reaped or not.
    bool ended() const
    {
        pollfd p { pidfd_, POLLIN, 0 };
        return !running() || poll(&p, 1, 0) == 1;
    }
    void signal(int number) const
    {
        if (running())
            kill(pid_, number);
    }

    // The wait status, or -1 when the deadline passed (the child is then killed).
    int wait(Clock::time_point deadline)
    {
        if (!running())
            return status_;
        pollfd p { pidfd_, POLLIN, 0 };
        if (poll(&p, 1, poll_timeout(deadline)) != 1) {
            ADD_FAILURE() << "child " << pid_ << " still running at its deadline; killed";
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            reaped_ = true;
            status_ = -1;
            return status_;
        }
        waitpid(pid_, &status_, 0);
        reaped_ = true;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// The exit status in a wait status; -1 when the process did not exit normally, and for the
// -1 of a wait that reached its deadline.
inline int exit_code(int wait_status)
{
    return wait_status != -1 && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// Reads fd up to the end of a line; returns the line without its newline, or nothing at end
// of file or at the deadline. Byte by byte, so that what follows stays unread.
inline std::optional<std::string> read_line(int fd, Clock::time_point deadline)
{
    std::string line;
    for (;;) {
        pollfd p { fd, POLLIN, 0 };
        char byte = 0;
        if (poll(&p, 1, poll_timeout(deadline)) != 1 || read(fd, &byte, 1) != 1)
            return std::nullopt;
        if (byte == '\n')
            return line;
        line += byte;
    }
}

// Starts a peer whose first line on standard output is the path of its port; returns that
// path, or an empty string after reporting a failure.
inline std::string start_peer(
    Child& peer, std::vector<std::string> const& argv, Clock::duration limit = peer_deadline)
{
    Pipe out;
    if (!peer.start(argv, out.write_end, -1))
        return {};
    out.close_write();
    std::optional<std::string> const line = read_line(out.read_end, Clock::now() + limit);
    if (!line)
        ADD_FAILURE() << argv[0] << " printed no port path";
    return line.value_or("");
}

struct Result {
    std::string out;
    std::string err;
    int status = -1; // the exit status, or -1 when the program did not exit normally
};

// After a poll of { standard output, standard error }: appends what each ready pipe holds,
// and marks a pipe closed at its end. Returns whether standard output grew.
inline bool take_ready(
    pollfd const (&ready)[2], bool& out_open, bool& err_open, std::string& out, std::string& err)
{
    bool grew = false;
    for (int i = 0; i < 2; ++i) {
        if (ready[i].revents == 0)
            continue;
        char buffer[4096];
        ssize_t const count = read(ready[i].fd, buffer, sizeof buffer);
        if (count <= 0) {
            (i == 0 ? out_open : err_open) = false;
            continue;
        }
        (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(count));
        grew = grew || i == 0;
    }
    return grew;
}

// Waits for a program to end; returns its exit status, or -1 after reporting why there is
// none.
inline int finish_program(Child& program, std::string const& path, Clock::time_point deadline)
{
    int const status = program.wait(deadline);
    if (status != -1 && !WIFEXITED(status))
        ADD_FAILURE() << std::filesystem::path(path).filename().string() << " ended by signal "
                      << WTERMSIG(status);
    return exit_code(status);
}

// Runs argv to its end, reading standard output and standard error as they come so that
// neither pipe fills; on_output sees standard output as it grows. extra_fd becomes the
// program's 3, as in Child::start. on_start runs once the program has started.
inline Result run_program(std::vector<std::string> const& argv, Clock::time_point deadline,
    std::function<void(std::string const&, Child&)> const& on_output = {}, int extra_fd = -1,
    std::function<void(Child&)> const& on_start = {})
{
    Pipe out;
    Pipe err;
    Child program;
    Result result;
    if (!program.start(argv, out.write_end, err.write_end, extra_fd))
        return result;
    out.close_write();
    err.close_write();
    if (on_start)
        on_start(program);
    for (bool out_open = true, err_open = true; out_open || err_open;) {
        pollfd p[2] = { { out_open ? out.read_end : -1, POLLIN, 0 },
            { err_open ? err.read_end : -1, POLLIN, 0 } };
        if (poll(p, 2, poll_timeout(deadline)) <= 0)
            break;
        if (take_ready(p, out_open, err_open, result.out, result.err) && on_output)
            on_output(result.out, program);
    }
    result.status = finish_program(program, argv[0], deadline);
    return result;
}

// Reads fd until end of file or the deadline; closed, if given, tells which came first.
inline std::string read_until_closed(int fd, Clock::time_point deadline, bool* closed = nullptr)
{
    std::string text;
    for (;;) {
        pollfd p { fd, POLLIN, 0 };
        char buffer[4096];
        ssize_t const count
            = poll(&p, 1, poll_timeout(deadline)) == 1 ? read(fd, buffer, sizeof buffer) : -1;
        if (count <= 0) {
            if (closed != nullptr)
                *closed = count == 0;
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

// Makes the pipe the smallest the kernel makes, one page of whatever size the system's pages
// are; returns its capacity in bytes, or -1.
inline int shrink_pipe(int fd)
{
    return fcntl(fd, F_SETPIPE_SZ, 1); // rounded up to a page
}

// Leaves room in the pipe for `room` bytes (fewer than its smallest capacity) by filling the
// rest with '#'. A program whose standard output it is then writes its first `room` bytes and
// sleeps in the write of the line that does not fit, until the pipe is read: held there
// however slowly anything else runs. Returns the number of filler bytes, which the reader
// takes out of the output.
inline std::size_t hold_output(Pipe& out, std::size_t room)
{
    int const capacity = shrink_pipe(out.read_end);
    EXPECT_GT(capacity, 0) << "cannot shrink the pipe: " << std::strerror(errno);
    std::size_t const size = static_cast<std::size_t>(std::max(capacity, 0));
    EXPECT_LT(room, size) << "more room than the pipe holds";
    std::size_t const filler = size - std::min(room, size);
    std::string const fill(filler, '#');
    EXPECT_EQ(write(out.write_end, fill.data(), fill.size()), static_cast<ssize_t>(filler));
    return filler;
}

// Runs argv to its end with its standard output held after `room` bytes (see hold_output)
// until while_held returns; then reads the rest of its output.
inline Result run_held(std::vector<std::string> const& argv, Clock::time_point deadline,
    std::size_t room, std::function<void()> const& while_held)
{
    Pipe out;
    Pipe err;
    Child program;
    Result result;
    std::size_t const filler = hold_output(out, room);
    if (!program.start(argv, out.write_end, err.write_end))
        return result;
    out.close_write();
    err.close_write();
    while_held();
    std::string const raw = read_until_closed(out.read_end, deadline);
    // Standard error stays far below a pipe's size: it cannot hold the program up meanwhile.
    result.err = read_until_closed(err.read_end, deadline);
    EXPECT_EQ(raw.substr(0, filler), std::string(filler, '#'));
    result.out = raw.substr(std::min(filler, raw.size()));
    result.status = finish_program(program, argv[0], deadline);
    return result;
}

// strace's path from PATH, or an empty string. Tests that read its trace skip without it,
// unless REQUIRE_STRACE is set, as in CI: then this fails the test.
inline std::string find_strace()
{
    char const* const path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string const candidate = dir + "/strace";
        if (access(candidate.c_str(), X_OK) == 0) {
            // LeakSanitizer cannot stop a traced program's threads: it would fail every run
            // that ends by itself. Leaks are not what traces look for.
            char const* const asan = std::getenv("ASAN_OPTIONS");
            std::string const options = asan != nullptr ? asan : "";
            if (options.find("detect_leaks") == std::string::npos)
                setenv("ASAN_OPTIONS",
                    (options + (options.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
            return candidate;
        }
    }
    EXPECT_EQ(std::getenv("REQUIRE_STRACE"), nullptr)
        << "strace is not installed, and REQUIRE_STRACE is set";
    return {};
}

inline constexpr char strace_missing[]
    = "strace is not installed: this test reads its trace (scripts/install-deps.sh strace)";
// Under an emulator strace traces the emulator, whose calls are not the program's one for one.
inline constexpr char traced_emulator[] = "strace would trace the emulator, not the program";

} // namespace e2e

// Declares std::string const name, strace's path, or skips the calling test where the program
// cannot be traced: under an emulator, or without strace (unless REQUIRE_STRACE is set).
#define TRACE_OR_SKIP(name)                                                                        \
    if (emulator_words[0] != nullptr) {                                                            \
        GTEST_SKIP() << e2e::traced_emulator;                                                      \
    }                                                                                              \
    std::string const name = e2e::find_strace();                                                   \
    if ((name).empty()) {                                                                          \
        GTEST_SKIP() << e2e::strace_missing;                                                       \
    }                                                                                              \
    static_assert(true)

namespace e2e {

// The time that a traced line of nanosleep or clock_nanosleep asks to sleep, or nothing for
// another line. "-e trace=/nanosleep" traces both calls, whichever the C library makes.
inline std::optional<std::chrono::nanoseconds> requested_sleep(std::string const& line)
{
    static std::regex const call(
        R"re(^(?:clock_)?nanosleep\(.*?\{tv_sec=(\d+), tv_nsec=(\d+)\})re");
    std::smatch match;
    if (!std::regex_search(line, match, call))
        return std::nullopt;
    return std::chrono::seconds(std::stoll(match[1]))
        + std::chrono::nanoseconds(std::stoll(match[2]));
}

// Runs argv under strace (its options first) to its end; the trace goes to trace_path.
inline Result run_traced(std::string const& strace, std::vector<std::string> const& options,
    std::string const& trace_path, std::vector<std::string> const& argv, Clock::time_point deadline)
{
    std::vector<std::string> command { strace, "-o", trace_path };
    command.insert(command.end(), options.begin(), options.end());
    command.push_back("--");
    command.insert(command.end(), argv.begin(), argv.end());
    return run_program(command, deadline);
}

// Runs argv under strace with its standard input and output closed, as a careless daemon
// starts a program, and returns what went wrong with its writes, one line each: a write to
// descriptor 0 or 1 that does not go to /dev/null, any failed write, or no write to 1 at all.
// A shell closes the two descriptors and executes the program in its own process, so that
// neither strace nor the test's spawn holds them. result gets the program's run.
inline std::vector<std::string> check_writes_with_closed_output(std::string const& strace,
    std::string const& trace_path, std::vector<std::string> const& argv, Result& result,
    Clock::time_point deadline)
{
    std::vector<std::string> command { "/bin/sh", "-c", "exec 0<&- 1>&- \"$@\"", "sh" };
    command.insert(command.end(), argv.begin(), argv.end());
    result
        = run_traced(strace, { "-y", "-e", "trace=execve,write" }, trace_path, command, deadline);
    std::ifstream in(trace_path);
    std::vector<std::string> writes; // those of the program, after the shell's exec
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("execve(", 0) == 0)
            writes.clear();
        else if (line.rfind("write(", 0) == 0)
            writes.push_back(line);
    }
    static std::regex const call(R"re(^write\((\d+)(?:<([^>]*)>)?, .* += (-?\d+))re");
    std::vector<std::string> problems;
    bool output_written = false;
    for (std::string const& line : writes) {
        std::smatch match;
        if (!std::regex_search(line, match, call)) {
            problems.push_back("unread: " + line);
            continue;
        }
        output_written = output_written || match[1] == "1";
        if ((match[1] == "0" || match[1] == "1") && match[2] != "/dev/null")
            problems.push_back("not to /dev/null: " + line);
        else if (match[3] == "-1")
            problems.push_back("failed: " + line);
    }
    if (!output_written)
        problems.push_back("nothing written to descriptor 1");
    return problems;
}

// Words that run the program under test inside another, split at spaces from E2E_WRAPPER:
// CI runs it under valgrind so. Peers never run inside it.
inline std::vector<std::string> const& wrapper_words()
{
    static std::vector<std::string> const words = [] {
        char const* const text = std::getenv("E2E_WRAPPER");
        std::istringstream in(text != nullptr ? text : "");
        std::vector<std::string> list;
        for (std::string word; in >> word;)
            list.push_back(word);
        return list;
    }();
    return words;
}

// argv with the wrapper's words, if any, in front.
inline std::vector<std::string> through_wrapper(std::vector<std::string> const& argv)
{
    std::vector<std::string> command = wrapper_words();
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

} // namespace e2e
