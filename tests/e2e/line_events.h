// SPDX-License-Identifier: MIT
// What the line tests order their runs by besides the lock folder: a program that strace stops
// or signals on a chosen call, seen in its trace; a program left running in the background with
// the descriptors it is handed; and the lock files' texts and the other names of a port.
#pragma once

#include "child.h"
#include "files.h"
#include "line_holder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace e2e {

// The folder of device nodes whose names the programs' test builds look up, with its
// serial/by-id and serial/by-path.
inline std::string const device_folder = DEVICE_DIR;

// A lock file's text as the programs and minicom write it: "%10d\n".
inline std::string lock_text(long pid)
{
    std::array<char, 32> text {};
    std::snprintf(text.data(), text.size(), "%10ld\n", pid);
    return text.data();
}

// A lock file left by a process that is gone: the highest number there can be names none.
inline std::string dead_process_text()
{
    std::ifstream max("/proc/sys/kernel/pid_max");
    long pid = 0;
    max >> pid;
    return lock_text(pid);
}

// strace's command that runs argv, sending signal (a name, as SIGSTOP) as the when'th call of
// each of calls (comma-separated) enters; with path, only calls on that file count. The trace,
// of those calls or of traced, goes to trace_path, made beforehand so that it can be watched
// from the start.
inline std::vector<std::string> signalled_on(std::string const& strace,
    std::string const& trace_path, std::string const& path, std::string const& calls,
    std::string const& signal, int when, std::vector<std::string> const& argv,
    std::string const& traced = "")
{
    EXPECT_TRUE(test_files::write_file(trace_path, ""));
    std::vector<std::string> command { strace, "-o", trace_path };
    if (!path.empty()) {
        command.push_back("-P");
        command.push_back(path);
    }
    command.insert(command.end(),
        { "-e", "trace=" + (traced.empty() ? calls : traced), "-e",
            "inject=" + calls + ":signal=" + signal + ":when=" + std::to_string(when), "--" });
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// strace's line once the signal has stopped its tracee.
inline constexpr char stopped_line[] = "--- stopped by SIGSTOP ---";

// Waits until a line of the trace at path holds text; strace writes each line as its call
// returns.
inline bool await_trace(
    std::string const& path, std::string const& text, Clock::time_point deadline)
{
    int const watch = inotify_init1(IN_CLOEXEC);
    bool const watched = watch >= 0 && inotify_add_watch(watch, path.c_str(), IN_MODIFY) >= 0;
    EXPECT_TRUE(watched) << "cannot watch " << path;
    bool found = false;
    while (watched) {
        found = test_files::file_text(path).find(text) != std::string::npos;
        pollfd p { watch, POLLIN, 0 };
        alignas(inotify_event) std::array<char, 4096> events {};
        if (found || poll(&p, 1, poll_timeout(deadline)) != 1
            || read(watch, events.data(), events.size()) <= 0)
            break;
    }
    if (watch >= 0)
        (void)close(watch);
    return found;
}

// The process that strace started, its child: the program it traces; -1 if none.
inline pid_t tracee_of(pid_t tracer)
{
    DIR* const proc = opendir("/proc");
    pid_t found = -1;
    while (dirent const* const entry = proc != nullptr ? readdir(proc) : nullptr) {
        std::string const stat
            = test_files::read_file(std::string("/proc/") + entry->d_name + "/stat").value_or("");
        std::size_t const paren = stat.rfind(')');
        long parent = 0;
        // "pid (comm) state ppid ..."
        if (paren != std::string::npos
            && std::sscanf(stat.c_str() + paren + 1, " %*c %ld", &parent) == 1
            && parent == tracer) {
            found = static_cast<pid_t>(std::atol(entry->d_name));
            break;
        }
    }
    if (proc != nullptr)
        (void)closedir(proc);
    return found;
}

// Lets a program that strace stopped go on.
inline void resume_tracee(Child const& tracer)
{
    pid_t const tracee = tracee_of(tracer.pid());
    ASSERT_GT(tracee, 0) << "strace " << tracer.pid() << " traces nothing";
    ASSERT_EQ(kill(tracee, SIGCONT), 0);
}

// A program started in the background, its standard output and standard error on pipes read
// at its end; handed, as its 3, a descriptor of the test's (-1: none).
class Background {
public:
    explicit Background(std::vector<std::string> const& argv, int extra_fd = -1)
        : started_(child_.start(argv, out_.write_end, err_.write_end, extra_fd))
    {
        out_.close_write();
        err_.close_write();
    }

    bool started() const { return started_; }
    Child const& child() const { return child_; }

    // Its standard output up to its end.
    std::string output(Clock::time_point deadline)
    {
        return read_until_closed(out_.read_end, deadline);
    }
    // Its standard error up to its end; what it writes there stays far below a pipe's size.
    std::string errors(Clock::time_point deadline)
    {
        return read_until_closed(err_.read_end, deadline);
    }
    // Its wait status, -1 at the deadline.
    int wait(Clock::time_point deadline) { return child_.wait(deadline); }

private:
    Pipe out_;
    Pipe err_;
    Child child_; // killed, if still running, before its pipes close
    bool started_;
};

// Another name of a port for the length of a scope: a link in the device folder (or one of
// its serial/ folders) to the port's node, as udev makes them.
class PortName {
public:
    PortName(std::string const& subfolder, std::string const& name, std::string const& port)
        : path_(device_folder + subfolder + "/" + name)
    {
        (void)unlink(path_.c_str());
        EXPECT_EQ(symlink(port.c_str(), path_.c_str()), 0) << path_;
    }
    PortName(PortName const&) = delete;
    PortName& operator=(PortName const&) = delete;
    ~PortName() { (void)unlink(path_.c_str()); }

    std::string const& path() const { return path_; }

private:
    std::string path_;
};

// The path of LCK..<name> in the lock folder.
inline std::string lock_file_named(std::string const& name)
{
    return lock_folder + "/LCK.." + name;
}

} // namespace e2e
