// SPDX-License-Identifier: MIT
// Child processes for the tests that run built programs, the one way they start one: pipes, a
// child waited for with a deadline through a pidfd, the remaining time of a deadline as a poll
// timeout, and reads of a child's output that a deadline bounds.
#pragma once

#include "emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace e2e {

using Clock = std::chrono::steady_clock;

// What a test allows past the longest that a program or a peer may rightly take (its own time
// limits, which each program's tests add from its header) before it calls the run hung: on
// two loaded cores, under valgrind, the sanitizers or qemu-user, a program starts and ends
// many times slower than alone. It bounds a hang; it measures nothing.
inline constexpr std::chrono::seconds hang_margin { 30 };
// A run or a peer that waits for no time limit of a program's: uciexport, --help, a peer's
// start and end.
inline constexpr auto run_deadline = hang_margin;
inline constexpr auto peer_deadline = hang_margin;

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

} // namespace e2e
