// SPDX-License-Identifier: MIT
// Another program's hold on a line: a process that takes the line's lock as a terminal
// program would, and who waits for it, as /proc/locks shows.
#pragma once

#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace e2e {

// Forked, so that it is no ancestor of the programs the test starts: to them it is another
// program. It holds the lock from held() until release() or its end.
class LineHolder {
public:
    explicit LineHolder(std::string const& path)
    {
        pid_ = fork();
        if (pid_ != 0)
            return;
        // Only async-signal-safe calls between fork and _exit. Every descriptor but its two
        // pipe ends goes, lest it hold a pipe of the test open (its own release pipe too).
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != ready_.write_end && fd != release_.read_end)
                (void)close(fd);
        int const fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        char const mark = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'h' : 'x';
        (void)!write(ready_.write_end, &mark, 1);
        char ignored = 0;
        while (read(release_.read_end, &ignored, 1) > 0) { }
        _exit(0);
    }
    LineHolder(LineHolder const&) = delete;
    LineHolder& operator=(LineHolder const&) = delete;
    ~LineHolder() { release(); }

    pid_t pid() const { return pid_; }

    // Whether the lock is held, waiting for it up to the deadline.
    bool held(Clock::time_point deadline) const
    {
        pollfd p { ready_.read_end, POLLIN, 0 };
        char mark = 0;
        return poll(&p, 1, poll_timeout(deadline)) == 1 && read(ready_.read_end, &mark, 1) == 1
            && mark == 'h';
    }

    // Lets the lock go: the holder ends.
    void release()
    {
        release_.close_write();
        if (pid_ > 0)
            (void)waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    Pipe ready_;
    Pipe release_;
    pid_t pid_ = -1;
};

// The processes that /proc/locks shows waiting for a flock(2) lock ("1: -> FLOCK ...").
inline std::vector<pid_t> lock_waiters()
{
    std::vector<pid_t> waiters;
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string number;
        std::string arrow;
        std::string type;
        std::string mode;
        std::string access;
        pid_t pid = 0;
        if (words >> number >> arrow >> type >> mode >> access >> pid && arrow == "->"
            && type == "FLOCK")
            waiters.push_back(pid);
    }
    return waiters;
}

// Waits until every one of pids waits for a lock, up to the deadline; false if not by then.
inline bool await_lock_waiters(std::vector<pid_t> const& pids, Clock::time_point deadline)
{
    for (;;) {
        std::vector<pid_t> const waiting = lock_waiters();
        if (std::all_of(pids.begin(), pids.end(), [&](pid_t pid) {
                return std::find(waiting.begin(), waiting.end(), pid) != waiting.end();
            }))
            return true;
        if (Clock::now() >= deadline)
            return false;
        (void)poll(nullptr, 0, 1); // /proc/locks tells no one when it changes
    }
}

} // namespace e2e
