// SPDX-License-Identifier: MIT
// What tempquery's end-to-end tests share: its build whose device is a build-tree link, run with
// deadlines made from its own limits, in the foreground or the background; the simulated
// controller on a pty that the link points at; the reports, records and lock files the tests
// expect; and the fixture that clears the link.
#pragma once

#include "controller.h"
#include "controller_device.h"
#include "line_holder.h"
#include "run.h"
#include "tempquery/time_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tempquery_e2e {

using Clock = std::chrono::steady_clock;

// The longest a query may rightly take: its whole wait for a turn on the line, then one phase
// of an exchange (the command's write or the reply) that runs out its limit and so ends it.
inline constexpr auto tempquery_longest_run
    = std::chrono::milliseconds(turn_wait_ms) + std::chrono::seconds(controller_timeout_seconds);
inline constexpr auto run_limit = tempquery_longest_run + e2e::hang_margin;
inline constexpr auto ready_limit = e2e::peer_deadline;

inline std::vector<std::string> tempquery_argv()
{
    return e2e::through_wrapper({ TEMPQUERY_PATH });
}

inline e2e::Result run_tempquery()
{
    return e2e::run_program(tempquery_argv(), Clock::now() + run_limit);
}

// The simulated controller, playing one scenario on a pty that the device link points at.
class Controller : public e2e::Controller {
public:
    explicit Controller(char const* scenario)
        : e2e::Controller(SIM_CONTROLLER_PATH, controller_device, scenario)
    {
    }
};

inline std::string const one_command = "received \"\\rtemp\\r\" echo off 9600\n";
inline std::string const ports = "Port 1: up\nPort 2: up\nPort 3: up\nPort 4: up\n";

// Whatever a test left at the device path.
inline void remove_controller_device()
{
    (void)unlink(controller_device);
    (void)rmdir(controller_device);
}

class Tempquery : public ::testing::Test {
protected:
    void SetUp() override { remove_controller_device(); }
    void TearDown() override { remove_controller_device(); }
};

// The numbered controller's report to its command number n.
inline std::string numbered_report(int n)
{
    std::string const k = std::to_string(n);
    return ports + "Readings " + k + "\nT1 T2 T3\n-- -- --\n" + k + ".01 " + k + ".02 " + k
        + ".03\n";
}

inline std::string commands(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += one_command;
    return text;
}

// The controller line's lock files still in the lock folder, where the other tests' lines
// have theirs: LCK..<the pty> and LCK..<the link's own name>. While the link points at it.
inline std::vector<std::string> line_lock_files()
{
    std::string const own_name
        = "LCK.." + std::filesystem::path(controller_device).filename().string();
    std::string const pty_name = e2e::lock_file_name(controller_device);
    std::vector<std::string> names;
    for (std::string const& name : e2e::lock_files_left())
        if (name == own_name || name == pty_name)
            names.push_back(name);
    return names;
}

// tempquery started in the background, its standard output on a pipe read at its end.
class Background {
public:
    explicit Background(std::vector<std::string> const& argv)
        : started_(child_.start(argv, out_.write_end, -1))
    {
        out_.close_write();
    }

    bool started() const { return started_; }
    void signal(int number) const { child_.signal(number); }

    // Stops it; true once it has stopped.
    bool stop()
    {
        child_.signal(SIGSTOP);
        siginfo_t info {};
        int const waited
            = waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WSTOPPED | WEXITED | WNOWAIT);
        return waited == 0 && info.si_code == CLD_STOPPED;
    }
    void resume() const { child_.signal(SIGCONT); }

    // Its standard output up to its end, then its wait status.
    std::string output(Clock::time_point deadline)
    {
        return e2e::read_until_closed(out_.read_end, deadline);
    }
    int wait(Clock::time_point deadline) { return child_.wait(deadline); }

private:
    e2e::Pipe out_;
    e2e::Child child_; // killed, if still running, before its pipe closes
    bool started_;
};

} // namespace tempquery_e2e
