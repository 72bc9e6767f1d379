// SPDX-License-Identifier: MIT
// Another program's hold on a line, as the board's programs take it: a flock on the device,
// as flock-based terminal programs do, or a lock file in the lock folder, as microcom and
// minicom do; and the events by which the test sees a waiter try its turn.
#pragma once

#include "child.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

// The lock folder the programs' test builds use.
inline std::string const lock_folder = LOCK_DIR;

// LCK..<name> for the device at path, name the last part of its resolved path: the one file
// every caller of the device writes, by whatever name it was given.
inline std::string lock_file_for(std::string const& path)
{
    return lock_folder + "/LCK.." + std::filesystem::canonical(path).filename().string();
}

// The same file's name in the lock folder.
inline std::string lock_file_name(std::string const& path)
{
    return std::filesystem::path(lock_file_for(path)).filename().string();
}

// The LCK.. files in the lock folder, by name.
inline std::vector<std::string> lock_files_left()
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(lock_folder))
        if (entry.path().filename().string().rfind("LCK..", 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

enum class HoldBy { Flock, LockFile };

// Forked, so that it is no ancestor of the programs the test starts and hands them nothing: to
// them it is another program. It holds the line from held() until release() or its end; a lock
// file it holds names its process number as microcom writes it ("%4d\n"), and goes with it.
class LineHolder {
public:
    explicit LineHolder(std::string const& path, HoldBy how = HoldBy::Flock)
        : lock_file_(how == HoldBy::LockFile ? lock_file_for(path) : "")
    {
        pid_ = fork();
        if (pid_ != 0)
            return;
        // Only async-signal-safe calls between fork and _exit. Every descriptor but its two
        // pipe ends goes, lest it hold a pipe of the test open (its own release pipe too).
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != ready_.write_end && fd != release_.read_end)
                (void)close(fd);
        bool held = false;
        if (how == HoldBy::Flock) {
            int const fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            held = fd >= 0 && flock(fd, LOCK_EX) == 0;
        } else {
            int const fd = open(lock_file_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            // "%4d\n", formatted by hand: no stdio between fork and _exit.
            std::array<char, 16> digits {};
            std::size_t length = 0;
            for (int n = getpid(); n > 0; n /= 10)
                digits[length++] = static_cast<char>('0' + n % 10);
            std::array<char, 16> number {};
            std::size_t at = 0;
            for (std::size_t pad = length; pad < 4; ++pad)
                number[at++] = ' ';
            while (length > 0)
                number[at++] = digits[--length];
            number[at++] = '\n';
            held = fd >= 0 && write(fd, number.data(), at) == static_cast<ssize_t>(at);
        }
        char const mark = held ? 'h' : 'x';
        (void)!write(ready_.write_end, &mark, 1);
        char ignored = 0;
        while (read(release_.read_end, &ignored, 1) > 0) { }
        if (held && how == HoldBy::LockFile)
            (void)unlink(lock_file_.c_str());
        _exit(0);
    }
    LineHolder(LineHolder const&) = delete;
    LineHolder& operator=(LineHolder const&) = delete;
    ~LineHolder() { release(); }

    pid_t pid() const { return pid_; }

    // Whether the line is held, waiting for it up to the deadline.
    bool held(Clock::time_point deadline) const
    {
        pollfd p { ready_.read_end, POLLIN, 0 };
        char mark = 0;
        return poll(&p, 1, poll_timeout(deadline)) == 1 && read(ready_.read_end, &mark, 1) == 1
            && mark == 'h';
    }

    // Lets the line go: the holder ends, its lock file with it.
    void release()
    {
        release_.close_write();
        if (pid_ > 0)
            (void)waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::string lock_file_;
    Pipe ready_;
    Pipe release_;
    pid_t pid_ = -1;
};

// What happens in the lock folder from its making on: a waiter shows itself by opening the
// lock file of the line's holder to read its number (IN_OPEN), or by creating its own for a
// try while only a flock holds the line (IN_CREATE).
class LockFolderWatch {
public:
    LockFolderWatch()
        : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        EXPECT_GE(inotify_add_watch(fd_, lock_folder.c_str(), IN_OPEN | IN_CREATE), 0);
    }
    LockFolderWatch(LockFolderWatch const&) = delete;
    LockFolderWatch& operator=(LockFolderWatch const&) = delete;
    ~LockFolderWatch() { (void)close(fd_); }

    // Waits until count events of mask on the file name have come, counting from the watch's
    // making, up to the deadline; false if not by then.
    bool await(std::string const& name, std::uint32_t mask, int count, Clock::time_point deadline)
    {
        int seen = 0;
        while (seen < count) {
            pollfd p { fd_, POLLIN, 0 };
            alignas(inotify_event) std::array<char, 4096> events {};
            ssize_t const got = poll(&p, 1, poll_timeout(deadline)) == 1
                ? read(fd_, events.data(), events.size())
                : -1;
            if (got <= 0)
                return false;
            for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
                inotify_event const* const event
                    = reinterpret_cast<inotify_event const*>(events.data() + at);
                if ((event->mask & mask) != 0 && event->len > 0 && name == event->name)
                    ++seen;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return true;
    }

    // A waiter's first try against a holder's lock file.
    bool await_waiters(std::string const& lock_file, int count, Clock::time_point deadline)
    {
        return await(
            std::filesystem::path(lock_file).filename().string(), IN_OPEN, count, deadline);
    }

private:
    int fd_;
};

} // namespace e2e
