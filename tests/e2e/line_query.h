// SPDX-License-Identifier: MIT
// tempquery's test build in the line tests: its command, the simulated controller behind its
// device link, the reports and the record the numbered scenarios give, and its lock files.
#pragma once

#include "controller.h"
#include "controller_device.h"
#include "line_events.h"
#include "line_holder.h"
#include "run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace e2e {

inline std::vector<std::string> query_argv()
{
    return through_wrapper({ TEMPQUERY_PATH });
}

// The simulated controller, playing one scenario on a pty that the device link points at.
class QueryController : public Controller {
public:
    explicit QueryController(char const* scenario)
        : Controller(SIM_CONTROLLER_PATH, controller_device, scenario)
    {
    }
};

// The controller's record of count commands, each sent with the line set by stty.
inline std::string query_commands(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "received \"\\rtemp\\r\" echo off 9600\n";
    return text;
}

// The numbered controller's report to its command number n.
inline std::string numbered_report(int n)
{
    std::string const k = std::to_string(n);
    return "Port 1: up\nPort 2: up\nPort 3: up\nPort 4: up\nReadings " + k
        + "\nT1 T2 T3\n-- -- --\n" + k + ".01 " + k + ".02 " + k + ".03\n";
}

// The lock file under the device link's own name; the other is lock_file_for(controller_device).
inline std::string link_lock_file()
{
    return lock_file_named(std::filesystem::path(controller_device).filename().string());
}

// The controller line's lock files still in the lock folder, by name: LCK..<the pty> and
// LCK..<the link's own name>. While the link points at the pty.
inline std::vector<std::string> query_lock_files()
{
    std::string const own_name = std::filesystem::path(link_lock_file()).filename().string();
    std::string const pty_name = lock_file_name(controller_device);
    std::vector<std::string> names;
    for (std::string const& name : lock_files_left())
        if (name == own_name || name == pty_name)
            names.push_back(name);
    return names;
}

// Whatever a test left at the device path.
inline void remove_controller_device()
{
    (void)unlink(controller_device);
    (void)rmdir(controller_device);
}

} // namespace e2e
