// SPDX-License-Identifier: MIT
// The simulated controller for a test: one scenario on a pty that a link points at, started
// and ended with deadlines, and its record of the commands it received.
#pragma once

#include "child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace e2e {

class Controller {
public:
    // Starts sim_controller (at sim_path) aiming link at its pty; ready() tells whether it
    // said so in time.
    Controller(char const* sim_path, char const* link, char const* scenario)
    {
        if (!child_.start({ sim_path, link, scenario }, out_.write_end, -1, -1, in_.read_end))
            return;
        out_.close_write();
        in_.close_read();
        ready_ = read_line(out_.read_end, Clock::now() + peer_deadline) == "ready";
    }
    Controller(Controller const&) = delete;
    Controller& operator=(Controller const&) = delete;

    bool ready() const { return ready_; }

    // Ends the controller; returns its record of the commands it received.
    std::string record()
    {
        in_.close_write();
        auto const deadline = Clock::now() + peer_deadline;
        bool closed = false;
        std::string const text = read_until_closed(out_.read_end, deadline, &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(exit_code(child_.wait(deadline)), 0);
        return text;
    }

private:
    Pipe in_; // its standard input: closing it ends the controller
    Pipe out_;
    Child child_; // killed, if still running, before the pipes close
    bool ready_ = false;
};

} // namespace e2e
